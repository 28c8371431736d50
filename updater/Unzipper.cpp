// The unpacker over minizip's unzip interface.
#include "updater/Unzipper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <minizip/unzip.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace zipper {

namespace {

// Entries are decompressed and written in chunks of this size through one buffer.
constexpr std::size_t k_chunk = 8192;
// Bit 0 of an entry's flag marks it encrypted; minizip here has no decryption.
constexpr unsigned long k_encrypted_flag = 1;
// "Version made by" high byte 3: external attributes hold a Unix st_mode in the top 16 bits.
constexpr unsigned long k_made_on_unix = 3;
// The only compression methods minizip unpacks here. Debian's minizip has no
// bzip2 and hands such an entry out as its packed bytes, unchecked.
constexpr std::uint16_t k_stored = 0;
constexpr std::uint16_t k_deflated = 8;
// A central-directory header's fixed part, before its name, extra field and comment.
constexpr std::uint64_t k_central_header = 46;

const char* method_name(unsigned method) {
  switch (method) {
    case 1: return "shrunk";
    case 6: return "imploded";
    case 9: return "deflate64";
    case 12: return "bzip2";
    case 14: return "LZMA";
    case 93: return "Zstandard";
    case 95: return "xz";
    case 96: return "JPEG";
    case 97: return "WavPack";
    case 98: return "PPMd";
    case 99: return "AES-encrypted";
    default: return nullptr;
  }
}

std::string hex32(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%08x", value);
  return text;
}

std::string separators_to_slash(std::string path) {
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return path;
}

void create_parent_folders(const std::string& path) {
  std::size_t end = path.find_last_of('/');
  if (end == std::string::npos || end == 0) return;
  // Throws std::filesystem::filesystem_error; existing levels are accepted.
  std::filesystem::create_directories(path.substr(0, end));
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// minizip never finds an end record at offset 0, so it refuses the 22-byte
// archive every zip tool writes for no entries; that one is recognised here.
bool is_bare_empty_archive(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  unsigned char record[23];
  std::size_t n = std::fread(record, 1, sizeof record, file);
  std::fclose(file);
  static const unsigned char k_empty[22] = {'P', 'K', 5, 6};
  return n == 22 && std::memcmp(record, k_empty, 22) == 0;
}

}  // namespace

class Unzipper::Impl {
 public:
  explicit Impl(unzFile zip) : zip_(zip), buffer_(k_chunk) {}
  ~Impl() { close(); }

  void close() {
    if (zip_ != nullptr) {
      unzClose(zip_);
      zip_ = nullptr;
    }
  }

  std::size_t count_entries() {
    std::size_t count = 0;
    for_each_entry([&](const ZipEntry&) { ++count; });
    return count;
  }

  // Visits the entries in central-directory order. A walk ends at the end of
  // the list, at an entry without a name or at a damaged header. With `whole`
  // the walk must cover the end record's count exactly: a list that ends
  // early, or a further header right after the last counted one, throws, so no
  // entry is silently left out.
  template <typename Action>
  void for_each_entry(Action action, bool whole = false) {
    if (zip_ == nullptr) return;
    std::uint64_t walked = 0;
    std::uint64_t after_last = 0;  // where a header after the current one would start
    int step = unzGoToFirstFile(zip_);
    while (step == UNZ_OK) {
      ZipEntry entry = entry_info();
      if (!entry.valid()) break;
      after_last = unzGetOffset64(zip_) + header_size_;
      action(entry);
      ++walked;
      step = unzGoToNextFile(zip_);
    }
    if (!whole) return;
    const std::uint64_t listed = listed_entries();
    if (step != UNZ_END_OF_LIST_OF_FILE && walked != listed) {
      throw damaged_archive("Error, the entry list ends after " + std::to_string(walked) + " entries");
    }
    // minizip stops at the end record's count; a header that reads whole
    // after it means the central directory holds more than was counted.
    if (step == UNZ_END_OF_LIST_OF_FILE && walked > 0) {
      const bool more = unzSetOffset64(zip_, after_last) == UNZ_OK;
      unzGoToFirstFile(zip_);
      if (more) {
        throw damaged_archive("Error, the central directory holds more entries than the " + std::to_string(listed) +
                              " its end record counts");
      }
    }
  }

  std::uint64_t listed_entries() {
    unz_global_info64 info{};
    return unzGetGlobalInfo64(zip_, &info) == UNZ_OK ? info.number_entry : 0;
  }

  ZipEntry entry_info() {
    unz_file_info64 info{};
    if (unzGetCurrentFileInfo64(zip_, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) {
      throw std::runtime_error("Error, couln't get the current entry info");
    }
    // The name buffer is sized from the header, so long names are read whole.
    std::vector<char> name(info.size_filename + 1, '\0');
    if (unzGetCurrentFileInfo64(zip_, &info, name.data(), static_cast<uLong>(name.size()), nullptr, 0, nullptr, 0) !=
        UNZ_OK) {
      throw std::runtime_error("Error, couln't get the current entry info");
    }
    ZipEntry entry;
    entry.name = std::string(name.data());
    entry.compressed_size = info.compressed_size;
    entry.uncompressed_size = info.uncompressed_size;
    entry.dos_date = static_cast<std::uint32_t>(info.dosDate);
    entry.second = static_cast<std::int32_t>(info.tmu_date.tm_sec);
    entry.minute = static_cast<std::int32_t>(info.tmu_date.tm_min);
    entry.hour = static_cast<std::int32_t>(info.tmu_date.tm_hour);
    entry.day = static_cast<std::int32_t>(info.tmu_date.tm_mday);
    entry.month = static_cast<std::int32_t>(info.tmu_date.tm_mon);
    entry.year = static_cast<std::int32_t>(info.tmu_date.tm_year);
    entry.timestamp = std::to_string(entry.year) + "-" + std::to_string(entry.month) + "-" +
                      std::to_string(entry.day) + " " + std::to_string(entry.hour) + ":" +
                      std::to_string(entry.minute) + ":" + std::to_string(entry.second);
    if ((info.version >> 8) == k_made_on_unix) {
      const std::uint32_t type = (info.external_fa >> 16) & S_IFMT;
      entry.mode = (info.external_fa >> 16) & 07777;
      entry.special = type != 0 && type != S_IFREG && type != S_IFDIR;
    }
    entry.method = static_cast<std::uint16_t>(info.compression_method);
    entry.crc = static_cast<std::uint32_t>(info.crc);
    encrypted_ = (info.flag & k_encrypted_flag) != 0;
    header_size_ = k_central_header + info.size_filename + info.size_file_extra + info.size_file_comment;
    return entry;
  }

  // Writes the current entry to `path`. False when the file could not be
  // opened or written (the entry is skipped, the rest still goes in); throws
  // for archive faults.
  bool extract_entry_to_file(const std::string& path, const ZipEntry& entry, std::uint32_t mode) {
    create_parent_folders(path);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      last_errno_ = errno;
      return false;
    }
    int copied;
    try {
      copied = copy_entry_to_stream(fd, entry);
    } catch (const damaged_archive&) {
      // Bytes known to be wrong are not left behind as the entry.
      ::close(fd);
      ::unlink(path.c_str());
      throw;
    } catch (...) {
      ::close(fd);
      throw;
    }
    if (copied != 0) last_errno_ = errno;
    if (::close(fd) != 0 && copied == 0) {
      // A full disk may show only when the data is flushed.
      last_errno_ = errno;
      copied = -1;
    }
    set_file_date(path, entry.dos_date);
    if (mode & 0777) {
      // Set-id bits from a package are never kept.
      ::chmod(path.c_str(), mode & 0777);
    }
    if (copied != 0) return false;
    int closed = unzCloseCurrentFile(zip_);
    if (closed != UNZ_OK) {
      throw std::runtime_error("Error " + zip_error_text(closed) + " closing internal file '" + entry.name +
                               "' in zip");
    }
    return true;
  }

  // Writes the entry's unpacked bytes to `fd` and checks them against the
  // entry's CRC-32 and size: minizip checks neither for every method nor for
  // an entry that ends short.
  int copy_entry_to_stream(int fd, const ZipEntry& entry) {
    int opened = encrypted_ ? UNZ_PARAMERROR : unzOpenCurrentFile(zip_);
    if (opened != UNZ_OK) {
      throw std::runtime_error("Error " + zip_error_text(opened) + " opening internal file '" + entry.name +
                               "' in zip");
    }
    uLong crc = crc32(0L, Z_NULL, 0);
    std::uint64_t size = 0;
    while (true) {
      int n = unzReadCurrentFile(zip_, buffer_.data(), static_cast<unsigned>(buffer_.size()));
      if (n == 0) break;
      if (n < 0) {
        // Damaged data: nothing of this read is written and the whole extract ends.
        throw std::runtime_error("Error " + zip_error_text(n) + " reading internal file '" + entry.name +
                                 "' in zip");
      }
      crc = crc32(crc, reinterpret_cast<const Bytef*>(buffer_.data()), static_cast<uInt>(n));
      size += static_cast<std::uint64_t>(n);
      if (!write_all(fd, buffer_.data(), static_cast<std::size_t>(n))) return -1;
    }
    if (size != entry.uncompressed_size || static_cast<std::uint32_t>(crc) != entry.crc) {
      throw damaged_archive("Error, entry '" + entry.name + "' unpacks to " + std::to_string(size) +
                            " bytes with CRC-32 " + hex32(static_cast<std::uint32_t>(crc)) + ", the archive says " +
                            std::to_string(entry.uncompressed_size) + " bytes with CRC-32 " + hex32(entry.crc));
    }
    return 0;
  }

 private:
  unzFile zip_;
  std::vector<char> buffer_;
  bool encrypted_ = false;
  std::uint64_t header_size_ = 0;  // the current entry's central-directory header

 public:
  int last_errno_ = 0;  // why the last write failed
};

Unzipper::Unzipper(const std::string& archive_path) : archive_name_(archive_path) {
  unzFile zip = unzOpen64(archive_path.c_str());
  if (zip == nullptr && !is_bare_empty_archive(archive_path)) throw std::runtime_error("Error loading zip file!");
  impl_ = std::make_shared<Impl>(zip);
  open_ = true;
}

Unzipper::~Unzipper() { close(); }

void Unzipper::close() {
  if (!open_) return;
  impl_->close();
  open_ = false;
}

std::size_t Unzipper::count_entries() { return open_ ? impl_->count_entries() : 0; }

std::uint64_t Unzipper::unpacked_size() {
  std::uint64_t total = 0;
  constexpr std::uint64_t most = ~std::uint64_t{0};
  // Saturates: zip64 sizes can add up past 64 bits.
  if (open_) {
    impl_->for_each_entry([&](const ZipEntry& entry) {
      total = entry.uncompressed_size > most - total ? most : total + entry.uncompressed_size;
    });
  }
  return total;
}

bool Unzipper::extract(const std::string& destination, const std::map<std::string, std::string>& alternative_names,
                       const progress_callback& progress) {
  if (!open_) throw std::runtime_error("Error loading zip file!");
  // Every name is checked before the first file is written, so a hostile
  // package touches nothing.
  impl_->for_each_entry(
      [&](const ZipEntry& entry) {
        auto alternative = alternative_names.find(entry.name);
        const std::string& name = alternative != alternative_names.end() ? alternative->second : entry.name;
        if (!entry_name_is_contained(name)) {
          throw refused_entry("Error, entry name '" + name + "' leaves the destination");
        }
        // Written as a plain file a link would become its target's text; made
        // as a link it could lead later entries out of the destination.
        if (entry.special) throw refused_entry("Error, entry '" + entry.name + "' is a link or special file");
        if (entry.method != k_stored && entry.method != k_deflated) {
          const char* known = method_name(entry.method);
          throw damaged_archive("Error, entry '" + entry.name + "' uses compression method " +
                                std::to_string(entry.method) + (known ? std::string(" (") + known + ")" : "") +
                                "; only stored (0) and deflated (8) entries are unpacked");
        }
      },
      strict_writes_);

  const float total = static_cast<float>(impl_->count_entries());
  float done = 0.0f;
  impl_->for_each_entry([&](const ZipEntry& entry) {
    auto alternative = alternative_names.find(entry.name);
    std::string name = separators_to_slash(alternative != alternative_names.end() ? alternative->second : entry.name);
    std::string path = destination.empty() ? name : destination + "/" + name;
    done += 1.0f;
    if (progress) progress(done / total);
    if (!name.empty() && name.back() == '/') {
      // A folder entry: a folder is what it asks for, and there is no file to write.
      std::filesystem::create_directories(path);
      return;
    }
    const std::uint32_t archive_mode = entry.mode & 0777;
    const std::uint32_t mode = mode_chooser_ ? mode_chooser_(name, archive_mode) : archive_mode;
    impl_->last_errno_ = 0;
    if (!impl_->extract_entry_to_file(path, entry, mode) && strict_writes_) {
      throw std::system_error(impl_->last_errno_ != 0 ? impl_->last_errno_ : EIO, std::generic_category(),
                              "Error writing '" + path + "'");
    }
  });
  return true;
}

std::string zip_error_text(int code) {
  const char* name = nullptr;
  switch (code) {
    case UNZ_OK: name = "UNZ_OK"; break;
    case UNZ_END_OF_LIST_OF_FILE: name = "UNZ_END_OF_LIST_OF_FILE"; break;
    case UNZ_ERRNO: name = "UNZ_ERRNO"; break;
    case UNZ_PARAMERROR: name = "UNZ_PARAMERROR"; break;
    case UNZ_BADZIPFILE: name = "UNZ_BADZIPFILE"; break;
    case UNZ_INTERNALERROR: name = "UNZ_INTERNALERROR"; break;
    case UNZ_CRCERROR: name = "UNZ_CRCERROR"; break;
    // zlib's, passed on by minizip while inflating.
    case Z_STREAM_ERROR: name = "Z_STREAM_ERROR"; break;
    case Z_DATA_ERROR: name = "Z_DATA_ERROR"; break;
    case Z_MEM_ERROR: name = "Z_MEM_ERROR"; break;
    case Z_BUF_ERROR: name = "Z_BUF_ERROR"; break;
    case Z_VERSION_ERROR: name = "Z_VERSION_ERROR"; break;
    default: break;
  }
  return name != nullptr ? std::to_string(code) + " (" + name + ")" : std::to_string(code);
}

void set_file_date(const std::string& path, std::uint32_t dos_date) {
  std::uint32_t date = dos_date >> 16;
  std::uint32_t time = dos_date & 0xFFFF;
  std::tm local{};
  local.tm_year = static_cast<int>((date >> 9) & 0x7F) + 80;
  local.tm_mon = static_cast<int>((date >> 5) & 0x0F) - 1;
  local.tm_mday = static_cast<int>(date & 0x1F);
  local.tm_hour = static_cast<int>((time >> 11) & 0x1F);
  local.tm_min = static_cast<int>((time >> 5) & 0x3F);
  local.tm_sec = static_cast<int>((time & 0x1F) * 2);
  local.tm_isdst = -1;
  std::time_t when = std::mktime(&local);
  if (when == static_cast<std::time_t>(-1)) return;
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = when;
  times[1].tv_nsec = 0;
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

bool entry_name_is_contained(const std::string& name) {
  if (name.empty()) return true;
  if (name[0] == '/' || name[0] == '\\') return false;
  // "C:..." names a drive on the system the package was made for.
  if (name.size() >= 2 && name[1] == ':') return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string::npos) end = name.size();
    if (name.compare(start, end - start, "..") == 0 && end - start == 2) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace zipper
