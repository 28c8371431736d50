// The entry names of an update package as the unpacking turns them into paths.
// Each input line is one entry, "name" or "name<TAB>mode" (octal Unix mode as
// an archiver on Unix records it, e.g. 120777 for a link); a first byte "!"
// asks for strict writes, as the installation does. The archive is written
// with minizip and unpacked by the real Unzipper into a fresh folder: nothing
// may appear or change outside it, a refused name must leave it empty, and a
// strict unpack that returns must have written every file entry.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "tests/updater/zip_builder.h"
#include "updater/Unzipper.h"
#include "fuzz/fuzz_folder.h"

namespace fs = std::filesystem;

namespace {

// Enough entries for every collision of names; few enough to stay fast.
constexpr std::size_t k_max_entries = 64;
const std::string k_kept = "kept outside";

std::string g_folder;

std::string slashes(std::string name) {
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  return name;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The file type the archive records for the entry, as zip_builder writes it.
std::uint32_t recorded_type(const test_support::zip_item& item) {
  if (item.mode == 0) return 0;
  const bool folder = !item.name.empty() && item.name.back() == '/';
  if (folder) return (040000 | item.mode) & S_IFMT;
  return (item.mode & S_IFMT) != 0 ? item.mode & S_IFMT : S_IFREG;
}

bool is_special(const test_support::zip_item& item) {
  const std::uint32_t type = recorded_type(item);
  return type != 0 && type != S_IFREG && type != S_IFDIR;
}

// A name the check lets through must stay below the folder it is joined to.
void check_containment(const std::string& name) {
  if (!zipper::entry_name_is_contained(name)) return;
  const fs::path base = "/base/dest";
  const std::string joined = (base / slashes(name)).lexically_normal().generic_string();
  if (joined != "/base/dest" && joined.rfind("/base/dest/", 0) != 0) std::abort();
}

std::vector<test_support::zip_item> entries_of(std::string_view text) {
  std::vector<test_support::zip_item> items;
  std::size_t start = 0;
  while (start <= text.size() && items.size() < k_max_entries) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    test_support::zip_item item;
    const std::size_t tab = line.find('\t');
    if (tab != std::string_view::npos) {
      std::uint32_t mode = 0;
      for (std::size_t i = tab + 1; i < line.size() && i < tab + 7 && line[i] >= '0' && line[i] <= '7'; ++i) {
        mode = mode * 8 + static_cast<std::uint32_t>(line[i] - '0');
      }
      item.mode = mode & 0177777;
      line = line.substr(0, tab);
    }
    // The archive stores names as C strings.
    item.name = std::string(line.substr(0, line.find('\0')));
    item.content = "content of " + item.name;
    items.push_back(std::move(item));
  }
  return items;
}

// Everything in `root` other than the kept file and the destination is a write
// outside; links and set-id bits have no place below the destination.
void check_surroundings(const fs::path& root, const fs::path& dest) {
  for (const auto& entry : fs::directory_iterator(root)) {
    if (entry.path() == dest) continue;
    if (entry.path() != root / "kept" || read_all(entry.path()) != k_kept) std::abort();
  }
  for (const auto& entry : fs::recursive_directory_iterator(dest)) {
    const fs::file_status status = entry.symlink_status();
    if (fs::is_symlink(status)) std::abort();
    if ((status.permissions() & (fs::perms::set_uid | fs::perms::set_gid)) != fs::perms::none) std::abort();
  }
}

void run(std::string_view input) {
  const bool strict = !input.empty() && input[0] == '!';
  if (strict) input.remove_prefix(1);
  const std::vector<test_support::zip_item> items = entries_of(input);
  for (const auto& item : items) check_containment(item.name);

  const fs::path archive = g_folder + "/in.zip";
  if (!test_support::write_zip(archive, items)) return;
  const fs::path root = g_folder + "/root";
  const fs::path dest = root / "dest";
  fs::remove_all(root);
  fs::create_directories(dest);
  {
    std::ofstream kept(root / "kept", std::ios::binary);
    kept << k_kept;
  }

  // The unpacking reads entries up to the first one without a name.
  std::size_t walked = 0;
  bool refused = false;
  while (walked < items.size() && !items[walked].name.empty()) {
    const auto& item = items[walked++];
    if (!zipper::entry_name_is_contained(item.name) || is_special(item)) refused = true;
  }
  if (strict && walked < items.size()) refused = true;

  bool threw = false;
  float last_progress = 0.0f;
  try {
    zipper::Unzipper unzipper(archive);
    unzipper.set_strict_writes(strict);
    unzipper.extract(dest, {}, [&](float share) {
      if (!(share > last_progress && share <= 1.0f)) std::abort();
      last_progress = share;
    });
  } catch (const std::exception&) {
    threw = true;
  }
  if (refused && (!threw || !fs::is_empty(dest))) std::abort();
  check_surroundings(root, dest);

  if (strict && !threw) {
    // The last entry for a path is what the file must hold.
    std::map<std::string, const test_support::zip_item*> files;
    for (std::size_t i = 0; i < walked; ++i) {
      const auto& item = items[i];
      const std::string name = slashes(item.name);
      if (name.back() == '/') continue;  // a folder
      files[(dest / name).lexically_normal().string()] = &item;
    }
    for (const auto& [path, item] : files) {
      // A mode without read permission is kept; such a file cannot be read back.
      if (item->mode != 0 && (item->mode & 0400) == 0) continue;
      if (read_all(path) != item->content) std::abort();
    }
  }
  fs::remove_all(root);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_folder = fuzz_support::private_folder("fuzz_zip");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  run(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
