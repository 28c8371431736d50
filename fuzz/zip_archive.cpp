// The update package's bytes as the update program unpacks them: the archive
// structure (central directory, local headers, sizes, CRC, compression, zip64
// records, entry count) read by the real Unzipper, with strict writes as the
// installation uses it, into a fresh folder. Nothing may appear outside it,
// no link or set-id file below it, and a refused archive leaves it empty. An
// archive that unpacks must have been written to the byte: every file matches
// its entry's CRC-32 and size as read back through minizip, and no entry was
// packed with a method other than stored or deflated. The unpacked-size sum
// the free-space check uses never wraps.
#include <minizip/unzip.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "fuzz/fuzz_folder.h"
#include "updater/Unzipper.h"
#include "updater/installer.h"

namespace fs = std::filesystem;

namespace {

std::string g_folder;

void check_below(const fs::path& root, const fs::path& dest) {
  for (const auto& entry : fs::directory_iterator(root)) {
    if (entry.path() != dest && entry.path() != root / "in.zip") std::abort();
  }
  for (const auto& entry : fs::recursive_directory_iterator(dest)) {
    const fs::file_status status = entry.symlink_status();
    if (fs::is_symlink(status)) std::abort();
    if ((status.permissions() & (fs::perms::set_uid | fs::perms::set_gid)) != fs::perms::none) std::abort();
  }
}

struct expected_file {
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
};

// What an unpack must have written, read independently of the Unzipper: the
// last entry of each path wins, as it overwrites the ones before.
std::map<std::string, expected_file> expected_files(const fs::path& archive, const fs::path& dest, bool& odd_method,
                                                    std::uint64_t& size_sum) {
  std::map<std::string, expected_file> files;
  unzFile zip = unzOpen64(archive.c_str());
  if (zip == nullptr) return files;
  constexpr std::uint64_t most = ~std::uint64_t{0};
  for (int step = unzGoToFirstFile(zip); step == UNZ_OK; step = unzGoToNextFile(zip)) {
    unz_file_info64 info{};
    if (unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) break;
    std::vector<char> name(info.size_filename + 1, '\0');
    if (unzGetCurrentFileInfo64(zip, &info, name.data(), static_cast<uLong>(name.size()), nullptr, 0, nullptr, 0) !=
        UNZ_OK) {
      break;
    }
    std::string text(name.data());
    if (text.empty()) break;
    size_sum = info.uncompressed_size > most - size_sum ? most : size_sum + info.uncompressed_size;
    if (info.compression_method != 0 && info.compression_method != 8) odd_method = true;
    for (char& c : text) {
      if (c == '\\') c = '/';
    }
    if (text.back() == '/') continue;  // a folder
    files[(dest / text).lexically_normal().string()] = {static_cast<std::uint32_t>(info.crc),
                                                        info.uncompressed_size};
  }
  unzClose(zip);
  return files;
}

void check_written(const std::map<std::string, expected_file>& files) {
  for (const auto& [path, expected] : files) {
    std::ifstream in(path, std::ios::binary);
    if (!in) std::abort();
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
    if (bytes.size() != expected.size || crc != expected.crc) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_folder = fuzz_support::private_folder("fuzz_archive");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path root = g_folder + "/root";
  const fs::path dest = root / "dest";
  const fs::path archive = root / "in.zip";
  fs::remove_all(root);
  fs::create_directories(dest);
  {
    std::ofstream out(archive, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) std::abort();
  }

  // The sum the free-space check asks room for: the saturated total of the
  // stated sizes, and never room for more bytes than are available.
  bool odd_method = false;
  std::uint64_t size_sum = 0;
  const std::map<std::string, expected_file> files = expected_files(archive, dest, odd_method, size_sum);
  const std::uint64_t unpacked = installer::unpacked_size(archive);
  installer::disk_space space;
  space.available = space.total = space.free = std::int64_t{1} << 62;
  if (installer::has_room(space, unpacked) && unpacked > (std::uint64_t{1} << 62)) std::abort();

  try {
    zipper::Unzipper counting(archive);
    (void)counting.count_entries();
  } catch (const std::exception&) {
  }

  bool threw = false;
  float last_progress = 0.0f;
  try {
    zipper::Unzipper unzipper(archive);
    unzipper.set_strict_writes(true);
    unzipper.extract(dest, {}, [&](float share) {
      if (!(share > last_progress && share <= 1.0f)) std::abort();
      last_progress = share;
    });
  } catch (const std::exception&) {
    threw = true;
  }
  check_below(root, dest);
  // A refusal before anything is written: an archive that cannot even be
  // opened or listed writes nothing.
  if (threw && last_progress == 0.0f && !fs::is_empty(dest)) std::abort();
  if (!threw) {
    if (odd_method) std::abort();
    // Both walks read the same central directory, so their sums agree.
    if (unpacked != size_sum) std::abort();
    check_written(files);
  }
  fs::remove_all(root);
  return 0;
}
