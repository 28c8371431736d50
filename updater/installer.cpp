// Free space, ending the client and the staged install.
#include "updater/installer.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/UtilsEx.h"

namespace fs = std::filesystem;

namespace installer {

namespace {

// How often the wait for the ended client looks again.
constexpr std::chrono::milliseconds k_poll{20};

std::string canonical_or_self(const std::string& path) {
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(path, ec);
  return ec ? path : resolved.string();
}

std::vector<pid_t> client_processes(const std::string& install_folder) {
  std::vector<pid_t> found;
  const std::string client = canonical_or_self(client_program(install_folder));
  const std::string deleted = client + " (deleted)";
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  const uid_t me = ::getuid();
  const pid_t self = ::getpid();
  while (dirent* item = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(item->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == self) continue;
    std::string base = std::string("/proc/") + item->d_name;
    struct stat info {};
    if (::stat(base.c_str(), &info) != 0 || info.st_uid != me) continue;
    char target[4096];
    ssize_t n = ::readlink((base + "/exe").c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    std::string exe(target, static_cast<std::size_t>(n));
    // A client whose file was replaced under it shows the old path marked deleted.
    if (exe == client || exe == deleted) found.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return found;
}

// Every regular file and folder below `root`, relative to it, folders before their contents.
void list_tree(const fs::path& root, std::vector<fs::path>& folders, std::vector<fs::path>& files) {
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    fs::path relative = it->path().lexically_relative(root);
    if (it->is_directory() && !it->is_symlink()) {
      folders.push_back(relative);
    } else {
      files.push_back(relative);
    }
  }
}

class staging_folder {
 public:
  explicit staging_folder(const std::string& install_folder, const char* kind) {
    std::string pattern = join_path(install_folder, std::string(".update-") + kind + "-XXXXXX");
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) {
      throw std::runtime_error("cannot make a staging folder in " + install_folder);
    }
    path_ = buffer.data();
  }
  ~staging_folder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Moves the staged tree over the installation; on a failure puts back what
// was moved and rethrows.
void move_into_place(const fs::path& staged, const fs::path& install, const fs::path& backup) {
  std::vector<fs::path> folders, files;
  list_tree(staged, folders, files);

  // Shapes are checked first so a file never meets a folder half-way through.
  for (const fs::path& folder : folders) {
    std::error_code ec;
    // A folder the pupil linked elsewhere still counts as a folder.
    fs::file_status status = fs::status(install / folder, ec);
    if (fs::exists(status) && !fs::is_directory(status)) {
      throw std::runtime_error("a file is in the way of folder " + folder.string());
    }
  }
  for (const fs::path& file : files) {
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(install / file, ec))) {
      throw std::runtime_error("a folder is in the way of file " + file.string());
    }
  }

  struct moved {
    fs::path relative;
    bool had_old;
  };
  std::vector<moved> done;
  std::vector<fs::path> made;  // folders this install added, parents first
  try {
    for (const fs::path& folder : folders) {
      if (fs::create_directory(install / folder)) made.push_back(folder);
    }
    for (const fs::path& file : files) {
      fs::path target = install / file;
      std::error_code ec;
      bool had_old = fs::exists(fs::symlink_status(target, ec));
      if (had_old) {
        fs::create_directories((backup / file).parent_path());
        fs::rename(target, backup / file);
      }
      try {
        fs::rename(staged / file, target);
      } catch (...) {
        if (had_old) fs::rename(backup / file, target);
        throw;
      }
      done.push_back({file, had_old});
    }
  } catch (...) {
    for (auto it = done.rbegin(); it != done.rend(); ++it) {
      std::error_code ec;
      fs::path target = install / it->relative;
      if (it->had_old) {
        fs::rename(backup / it->relative, target, ec);
      } else {
        fs::remove(target, ec);
      }
    }
    for (auto it = made.rbegin(); it != made.rend(); ++it) {
      std::error_code ec;
      fs::remove(install / *it, ec);
    }
    throw;
  }
}

}  // namespace

std::optional<disk_space> query_disk_space(const std::string& folder) {
  struct statvfs info {};
  if (::statvfs(folder.c_str(), &info) != 0) return std::nullopt;
  disk_space space;
  const auto unit = static_cast<std::int64_t>(info.f_frsize);
  space.available = static_cast<std::int64_t>(info.f_bavail) * unit;
  space.total = static_cast<std::int64_t>(info.f_blocks) * unit;
  space.free = static_cast<std::int64_t>(info.f_bfree) * unit;
  return space;
}

bool has_room(const disk_space& space) { return space.available / (1 << 20) >= k_min_free_mib; }

std::string client_program(const std::string& install_folder) { return join_path(install_folder, "student"); }

int end_client(const std::string& install_folder) {
  int signalled = 0;
  for (pid_t pid : client_processes(install_folder)) {
    if (::kill(pid, SIGKILL) == 0) ++signalled;
  }
  return signalled;
}

bool wait_client_gone(const std::string& install_folder, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!client_processes(install_folder).empty()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(k_poll);
  }
  return true;
}

void install_package(const std::string& package, const std::string& install_folder,
                     const zipper::progress_callback& progress, const std::function<void()>& before_move) {
  staging_folder staging(install_folder, "staging");
  {
    zipper::Unzipper unzipper(package);
    unzipper.set_strict_writes(true);
    unzipper.extract(staging.path(), {}, progress);
    unzipper.close();
  }
  if (before_move) before_move();
  staging_folder backup(install_folder, "backup");
  move_into_place(staging.path(), install_folder, backup.path());
}

int progress_value(float fraction) { return static_cast<int>(fraction * 100.0f); }

std::u16string progress_text(float fraction) {
  char text[32];
  std::snprintf(text, sizeof text, "(%.1f%%)", static_cast<double>(fraction * 100.0f));
  return utf8_to_wide(text);
}

}  // namespace installer
