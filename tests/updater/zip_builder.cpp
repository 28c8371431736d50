// Zip archives for the tests, written through minizip.
#include "tests/updater/zip_builder.h"

#include <minizip/zip.h>
#include <zlib.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <tuple>

namespace test_support {

namespace {

// "Version made by": host 3 (Unix) in the high byte, 2.0 in the low byte.
constexpr uLong k_made_on_unix = (3u << 8) | 20u;
// The high byte is 0, the DOS host, so write_zip pairs this value with attributes that carry no
// Unix mode.
constexpr uLong k_made_on_dos = 20u;

// In a 32-bit size or offset field this value means that the real number stands in a zip64 extra
// field or in the zip64 end record.
constexpr std::uint32_t k_all_ones = 0xFFFFFFFFu;

// Appends the low 16 bits, low byte first as zip demands, whatever the host's byte order: 0x0102
// becomes the bytes 02 01. Higher bits are dropped silently.
void put16(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 2; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}
void put32(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}
void put64(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

std::uint32_t crc_of(const std::string& content) {
  return static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size())));
}

// Sets the method field of every local and central header named `name`.
bool relabel_method(const std::string& path, const std::string& name, std::uint16_t method) {
  // The whole archive is patched in memory. The inner scope closes the input stream before the
  // same path is reopened with trunc, which empties it.
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  auto read16 = [&](std::size_t at) {
    // The casts to unsigned char keep bytes from 0x80 up from sign-extending where char is signed.
    // The bytes 2C 01 give 0x2C | 0x100 = 300.
    return static_cast<std::size_t>(static_cast<unsigned char>(bytes[at]) |
                                    (static_cast<unsigned char>(bytes[at + 1]) << 8));
  };
  int changed = 0;
  // Local header: method at 8, name length at 26, name at 30; central: 10, 28, 46.
  for (const auto& [signature, method_at, length_at, name_at] :
       {std::tuple<std::string, std::size_t, std::size_t, std::size_t>{std::string("PK\x03\x04", 4), 8, 26, 30},
        {std::string("PK\x01\x02", 4), 10, 28, 46}}) {
    for (std::size_t at = bytes.find(signature); at != std::string::npos; at = bytes.find(signature, at + 4)) {
      // The bounds test comes first: once the fixed part of the header fits, the method and length
      // fields can be read. The explicit length test also rules out a longer name of which only a
      // prefix would match.
      if (at + name_at > bytes.size() || bytes.compare(at + name_at, read16(at + length_at), name) != 0 ||
          read16(at + length_at) != name.size()) {
        continue;
      }
      bytes[at + method_at] = static_cast<char>(method & 0xFF);
      bytes[at + method_at + 1] = static_cast<char>(method >> 8);
      ++changed;
    }
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  // One local and one central header make 2. An absent name gives 0 and two entries of the same
  // name give 4, so both report false although the file has been rewritten by then.
  return changed == 2 && static_cast<bool>(out);
}

}  // namespace

raw_entry stored_entry(const std::string& name, const std::string& content) {
  return {name, content, 0, crc_of(content), content.size()};
}

raw_entry deflated_entry(const std::string& name, const std::string& content) {
  z_stream stream{};
  // Negative window bits ask zlib for a bare deflate stream, without its own header and checksum;
  // that is the form zip's method 8 holds.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  // deflateBound gives the worst-case size, so the single deflate call with Z_FINISH has room to
  // reach Z_STREAM_END. The string is cut to the bytes really produced afterwards.
  std::string packed(deflateBound(&stream, content.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  stream.avail_in = static_cast<uInt>(content.size());
  stream.next_out = reinterpret_cast<Bytef*>(packed.data());
  stream.avail_out = static_cast<uInt>(packed.size());
  const int done = deflate(&stream, Z_FINISH);
  packed.resize(stream.total_out);
  deflateEnd(&stream);
  // Tested only after deflateEnd, so that the stream's memory is released on the failing path too.
  if (done != Z_STREAM_END) throw std::runtime_error("deflate");
  return {name, packed, 8, crc_of(content), content.size()};
}

// One pass over the entries fills two buffers: local headers with data go to out, directory
// headers to central. The directory is appended afterwards, when its offset and size are known.
// Entry values are written as given, with no check against the data.
std::string raw_zip(const std::vector<raw_entry>& entries, const raw_layout& layout) {
  constexpr std::uint32_t k_dos_date = 0x5A8B6C2A;
  std::string out, central;
  for (const raw_entry& e : entries) {
    const std::uint64_t offset = out.size();
    // 45 stands for version 4.5 of the format, the first with zip64; 20 stands for 2.0. Either
    // zip64 flag raises the number in both of the entry's headers.
    const std::uint16_t needed = e.zip64 || e.zip64_central ? 45 : 20;
    // Local header.
    put32(out, 0x04034b50);
    put16(out, needed);
    put16(out, 0);
    put16(out, e.method);
    put32(out, k_dos_date);
    put32(out, e.crc);
    put32(out, e.zip64 ? k_all_ones : e.data.size());
    put32(out, e.zip64 ? k_all_ones : e.unpacked_size);
    put16(out, e.name.size());
    // The extra field takes 20 bytes: 2 for the tag, 2 for the length and 16 for two 64-bit sizes.
    put16(out, e.zip64 ? 20 : 0);
    out += e.name;
    if (e.zip64) {
      put16(out, 0x0001);
      put16(out, 16);
      // Unpacked size first, then packed: the reverse of the order of the 32-bit fields above.
      put64(out, e.unpacked_size);
      put64(out, e.data.size());
    }
    out += e.data;
    // Central-directory header: made on Unix, a 0644 file.
    const bool wide = e.zip64_central;
    put32(central, 0x02014b50);
    put16(central, (3u << 8) | needed);
    put16(central, needed);
    put16(central, 0);
    put16(central, e.method);
    put32(central, k_dos_date);
    put32(central, e.crc);
    put32(central, wide ? k_all_ones : e.data.size());
    put32(central, wide ? k_all_ones : e.unpacked_size);
    put16(central, e.name.size());
    // Here the extra field is 4 + 24 = 28 bytes, since the local header's offset joins the two
    // sizes.
    put16(central, wide ? 28 : 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, static_cast<std::uint32_t>(0100644) << 16);
    put32(central, wide ? k_all_ones : offset);
    central += e.name;
    if (wide) {
      put16(central, 0x0001);
      put16(central, 24);
      put64(central, e.unpacked_size);
      put64(central, e.data.size());
      put64(central, offset);
    }
  }
  const std::uint64_t central_offset = out.size();
  // A counted of 0 or more replaces the true count, so an archive of 2 entries can claim 5. Only
  // the end records change; the directory still holds what was passed in.
  const std::uint64_t count = layout.counted >= 0 ? static_cast<std::uint64_t>(layout.counted) : entries.size();
  out += central;
  if (layout.zip64_end) {
    const std::uint64_t record_offset = out.size();
    put32(out, 0x06064b50);
    put64(out, 44);  // the record's size after this field
    put16(out, (3u << 8) | 45);
    put16(out, 45);
    put32(out, 0);
    put32(out, 0);
    put64(out, count);
    put64(out, count);
    put64(out, central.size());
    put64(out, central_offset);
    // Locator.
    put32(out, 0x07064b50);
    put32(out, 0);
    put64(out, record_offset);
    put32(out, 1);
  }
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, layout.zip64_end ? 0xFFFF : count);
  put16(out, layout.zip64_end ? 0xFFFF : count);
  put32(out, layout.zip64_end ? k_all_ones : central.size());
  put32(out, layout.zip64_end ? k_all_ones : central_offset);
  put16(out, 0);
  return out;
}

bool write_zip(const std::string& path, const std::vector<zip_item>& items) {
  zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  if (zip == nullptr) return false;
  bool ok = true;
  for (const zip_item& item : items) {
    zip_fileinfo info{};
    info.dosDate = item.dos_date;
    // A mode without file-type bits becomes a regular file: 0644 turns into 0100644, while 0120777
    // stays as it is. The mode belongs in the upper 16 bits of the attributes.
    const uLong unix_mode = (item.mode & 0170000) != 0 ? item.mode : 0100000 | item.mode;
    info.external_fa = item.mode != 0 ? (unix_mode << 16) : 0;
    // A trailing slash marks a directory: type 040000 is added to a Unix mode, or the DOS
    // directory bit 0x10 is set when there is no mode.
    if (!item.name.empty() && item.name.back() == '/') {
      info.external_fa = item.mode != 0 ? (static_cast<uLong>(040000 | item.mode) << 16) : 0x10;
    }
    // In raw mode minizip takes the size and CRC from the caller at close instead of computing
    // them, which is how a false CRC gets in. The data must then be written as stored.
    bool raw = item.wrong_crc;
    int method = (item.stored || raw || item.bzip2_label) ? 0 : Z_DEFLATED;
    int opened = zipOpenNewFileInZip4_64(zip, item.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, method,
                                         Z_DEFAULT_COMPRESSION, raw ? 1 : 0, -MAX_WBITS, DEF_MEM_LEVEL,
                                         Z_DEFAULT_STRATEGY, nullptr, 0,
                                         item.mode != 0 ? k_made_on_unix : k_made_on_dos,
                                         item.encrypted_flag ? 1 : 0, 0);
    if (opened != ZIP_OK) {
      ok = false;
      break;
    }
    if (!item.content.empty() &&
        zipWriteInFileInZip(zip, item.content.data(), static_cast<unsigned>(item.content.size())) != ZIP_OK) {
      ok = false;
    }
    if (raw) {
      uLong crc = crc32(0, reinterpret_cast<const Bytef*>(item.content.data()),
                        static_cast<uInt>(item.content.size()));
      // Flipping all 32 bits guarantees a value different from the right one.
      if (item.wrong_crc) crc ^= 0xFFFFFFFFu;
      ok = zipCloseFileInZipRaw64(zip, item.content.size(), crc) == ZIP_OK && ok;
    } else {
      ok = zipCloseFileInZip(zip) == ZIP_OK && ok;
    }
    if (!ok) break;
  }
  // Closed after a failed entry too, because zipClose also releases the handle. The relabelling
  // below needs the finished file on disk.
  ok = zipClose(zip, nullptr) == ZIP_OK && ok;
  // minizip here writes no bzip2 entry: a stored one gets the method number afterwards.
  for (const zip_item& item : items) {
    if (ok && item.bzip2_label) ok = relabel_method(path, item.name, Z_BZIP2ED);
  }
  return ok;
}

}  // namespace test_support
