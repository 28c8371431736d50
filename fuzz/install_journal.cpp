// The install journal as recovery reads it at every start, and what recovery
// and undo then do to a real folder. Input: one byte n, then n layout bytes
// (which files of the journal exist in the installation, the staging folder
// and the backup), then the journal's text.
// - Any text is refused or read into paths that stay inside the
//   installation, and what is read writes back to a text that reads the same.
// - recover() over an installation built from the journal never touches
//   anything outside it; an unreadable journal leaves the installation as it
//   was; an undone or finished install leaves no journal, staging or backup;
//   an undo that failed keeps its journal and backup; an undo puts back every
//   file the backup held, and a finish leaves the installed files alone.
// - commit() of a staging folder made from the journal's paths, cut off by a
//   failure after any number of moves, leaves the installation as it was.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "common/install_journal.h"
#include "fuzz/fuzz_folder.h"

namespace fs = std::filesystem;

namespace {

std::string g_folder;

bool contained(const std::string& path) {
  if (path.empty() || path[0] == '/') return false;
  std::stringstream parts(path);
  std::string part;
  while (std::getline(parts, part, '/')) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  return path.back() != '/';
}

// The journal as written back, its paths unescaped as recovery reads them.
struct journal_lines {
  std::string staging, backup;
  std::vector<std::string> folders;
  std::vector<std::pair<bool, std::string>> files;  // had_old, path
};

// "%XX" back to its byte; the text was written by the journal, so every escape is whole.
std::string unescaped(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

journal_lines lines_of(const std::string& written) {
  journal_lines j;
  std::istringstream lines(written);
  for (std::string line; std::getline(lines, line);) {
    std::string path;
    if (line.rfind("folder ", 0) == 0) j.folders.push_back(unescaped(path = line.substr(7)));
    if (line.rfind("file ", 0) == 0) j.files.emplace_back(line[5] == '1', unescaped(path = line.substr(7)));
    if (line.rfind("staging ", 0) == 0) j.staging = unescaped(path = line.substr(8));
    if (line.rfind("backup ", 0) == 0) j.backup = unescaped(path = line.substr(7));
    // Escapes only hide "%", CR and LF, never a separator or a dot.
    if (!path.empty() && !contained(path)) std::abort();
  }
  return j;
}

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write(const fs::path& path, const std::string& bytes) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

bool exists_no_follow(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(path, ec));
}

// Every entry below `root` with its content, "<folder>" for folders; names in `skip` left out.
std::map<std::string, std::string> snapshot(const fs::path& root, const std::set<std::string>& skip = {}) {
  std::map<std::string, std::string> tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string relative = it->path().lexically_relative(root).generic_string();
    if (skip.count(relative) != 0) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    tree[relative] = it->is_symlink() ? "<link>" : it->is_directory() ? "<folder>" : read(it->path());
  }
  return tree;
}

// Paths the detailed checks can reason about: each named once, none inside
// another file, none on the installation's own names or the pupil's file.
bool plain_paths(const journal_lines& j) {
  std::set<std::string> seen;
  for (const auto& [had_old, path] : j.files) {
    if (!seen.insert(path).second) return false;
    if (path.rfind(".update", 0) == 0 || path.rfind("user-notes.txt", 0) == 0) return false;
  }
  for (const std::string& folder : j.folders) {
    if (folder.rfind(".update", 0) == 0 || folder.rfind("user-notes.txt", 0) == 0) return false;
  }
  for (const std::string& a : seen) {
    for (const std::string& b : seen) {
      if (b.size() > a.size() && b.compare(0, a.size(), a) == 0 && b[a.size()] == '/') return false;
    }
  }
  for (const std::string& folder : j.folders) {
    if (seen.count(folder) != 0) return false;
  }
  return true;
}

void check_outside(const fs::path& root) {
  for (const auto& entry : fs::directory_iterator(root)) {
    const std::string name = entry.path().filename().string();
    if (name != "install" && name != "outside") std::abort();
  }
  if (snapshot(root / "outside") != std::map<std::string, std::string>{{"keep", "keep"}}) std::abort();
}

void fresh_tree(const fs::path& root) {
  fs::remove_all(root);
  fs::create_directories(root / "install");
  write(root / "outside" / "keep", "keep");
  write(root / "install" / "user-notes.txt", "kept");
}

void recover_over_a_folder(const fs::path& root, const std::string& text, const std::vector<std::uint8_t>& layout,
                           const std::optional<journal_lines>& parsed) {
  const fs::path install = root / "install";
  auto bits = [&](std::size_t i) { return layout.empty() ? std::uint8_t{0} : layout[i % layout.size()]; };
  fresh_tree(root);
  const bool plain = parsed && plain_paths(*parsed);
  if (parsed) {
    for (std::size_t i = 0; i < parsed->files.size(); ++i) {
      const std::string& path = parsed->files[i].second;
      const std::uint8_t b = bits(i);
      std::error_code ec;
      if (b & 1) {
        if (b & 8) {
          fs::create_directories(install / path, ec);
        } else {
          write(install / path, "new:" + path);
        }
      }
      if (b & 2) write(install / parsed->staging / path, "new:" + path);
      if (b & 4) write(install / parsed->backup / path, "old:" + path);
    }
    for (std::size_t i = 0; i < parsed->folders.size(); ++i) {
      std::error_code ec;
      if (bits(i + 3) & 16) fs::create_directories(install / parsed->folders[i], ec);
    }
  }
  if (bits(0) & 32) write(install / ".update-staging-left" / "x", "x");
  write(install / ".update-journal", text);
  const auto before = snapshot(install);

  using install_journal::recovery;
  const recovery result = install_journal::recover(install.string());
  check_outside(root);
  if (result == recovery::busy || result == recovery::nothing || result == recovery::cleaned) std::abort();
  if ((result == recovery::unreadable) != !parsed) std::abort();
  if (result == recovery::unreadable) {
    if (snapshot(install) != before) std::abort();
    return;
  }
  const fs::path backup = install / parsed->backup;
  if (result == recovery::restore_failed) {
    // What could not be put back stays for the next start.
    if (!fs::is_directory(backup)) std::abort();
    if (plain && read(install / ".update-journal") != text) std::abort();
  } else {
    for (const auto& entry : fs::directory_iterator(install)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(".update-staging-", 0) == 0 || name.rfind(".update-backup-", 0) == 0 ||
          name == ".update-journal" || name == ".update-journal.new") {
        std::abort();
      }
    }
  }
  if (!plain) return;
  if (read(install / "user-notes.txt") != "kept") std::abort();
  for (const auto& [had_old, path] : parsed->files) {
    const auto was = before.find(path);
    if (result == recovery::finished) {
      // A finish removes what the install left, never what it installed.
      if (was == before.end()) {
        if (exists_no_follow(install / path)) std::abort();
      } else if (was->second != "<folder>" && (!is_file(install / path) || read(install / path) != was->second)) {
        std::abort();
      }
    } else if (result == recovery::undone) {
      const auto old = before.find(parsed->backup + "/" + path);
      if (had_old && old != before.end() && old->second != "<folder>") {
        if (!is_file(install / path) || read(install / path) != old->second) std::abort();
      }
      const bool staged = before.count(parsed->staging + "/" + path) != 0;
      if (!had_old && !staged && is_file(install / path)) std::abort();
    }
  }
}

// A commit of files named like the journal's, cut off after `cut` moves.
void commit_cut_off(const fs::path& root, const journal_lines& j, const std::vector<std::uint8_t>& layout) {
  const fs::path install = root / "install";
  auto bits = [&](std::size_t i) { return layout.empty() ? std::uint8_t{0} : layout[i % layout.size()]; };
  fresh_tree(root);
  const std::string staging = install_journal::make_staging_folder(install.string());
  const std::string staging_name = fs::path(staging).filename().string();
  std::size_t staged = 0;
  for (std::size_t i = 0; i < j.files.size(); ++i) {
    const std::string& path = j.files[i].second;
    if (bits(i) & 1) write(install / path, "old:" + path);
    if (bits(i) & 2) {
      write(fs::path(staging) / path, "new:" + path);
      ++staged;
    }
  }
  const auto before = snapshot(install, {staging_name});
  // 1 to `staged` cuts after that many moves; staged + 1 lets the commit end.
  const std::size_t cut = 1 + (layout.empty() ? staged : layout.back() % (staged + 1));
  bool failed = false;
  try {
    install_journal::commit(install.string(), staging, [&](const char* point, std::size_t count) {
      if (std::string(point) == "moved" && count == cut) throw std::runtime_error("cut off");
    });
  } catch (const std::exception&) {
    failed = true;
  }
  check_outside(root);
  std::error_code ec;
  fs::remove_all(staging, ec);
  const auto after = snapshot(install);
  if (failed) {
    if (after != before) std::abort();
    return;
  }
  // Whole: every staged file in place, everything else as it was.
  for (const auto& [relative, content] : before) {
    if (content != "<folder>" && after.count(relative) == 0) std::abort();
  }
  for (const auto& [had_old, path] : j.files) {
    (void)had_old;
    if (is_file(install / path) && read(install / path) != "new:" + path && read(install / path) != "old:" + path) {
      std::abort();
    }
  }
  for (const auto& [relative, content] : after) {
    if (relative.rfind(".update-", 0) == 0) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Every commit syncs the file system it writes to; in memory that costs nothing.
  std::error_code ec;
  if (std::getenv("TMPDIR") == nullptr && fs::is_directory("/dev/shm", ec)) ::setenv("TMPDIR", "/dev/shm", 0);
  g_folder = fuzz_support::private_folder("fuzz_journal");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> layout;
  std::size_t at = 0;
  if (size > 0) {
    const std::size_t n = data[0] % 17;
    at = 1;
    for (; at < size && layout.size() < n; ++at) layout.push_back(data[at]);
  }
  const std::string text(reinterpret_cast<const char*>(data) + at, size - at);

  const std::optional<std::string> written = install_journal::reread_journal(text);
  std::optional<journal_lines> parsed;
  if (written) {
    if (install_journal::reread_journal(*written) != written) std::abort();
    parsed = lines_of(*written);
    // Too many files only slow the run down; the paths are what is fuzzed.
    if (parsed->files.size() + parsed->folders.size() > 64) return 0;
  }

  const fs::path root = g_folder + "/root";
  recover_over_a_folder(root, text, layout, parsed);
  if (parsed && plain_paths(*parsed)) commit_cut_off(root, *parsed, layout);
  fs::remove_all(root);
  return 0;
}
