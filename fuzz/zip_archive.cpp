// The update package's bytes as the update program unpacks them: the archive
// structure (central directory, local headers, sizes, CRC, compression, zip64,
// entry count) read by the real Unzipper, with strict writes as the
// installation uses it, into a fresh folder. Nothing may appear outside it,
// no link or set-id file below it, and a refused archive leaves it empty.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include "updater/Unzipper.h"
#include "fuzz/fuzz_folder.h"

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
  fs::remove_all(root);
  return 0;
}
