// Free space, ending the client and the staged install.
#include "updater/installer.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "common/UtilsEx.h"

namespace fs = std::filesystem;

namespace installer {

namespace {

// How often the wait for the ended client looks again.
constexpr std::chrono::milliseconds k_poll{20};

// Resolves links in whatever part of the path exists, so a client file that is missing right now
// still gets a comparable path. On an error the path comes back as given.
std::string canonical_or_self(const std::string& path) {
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(path, ec);
  return ec ? path : resolved.string();
}

// Takes a snapshot by comparing the executable link of each process in /proc with the resolved
// client path. The kernel reports that link resolved, so an install folder reached through a
// symlink would never match unresolved.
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
    // Names in /proc that are not wholly a positive number, such as "self" or "meminfo", are not
    // processes.
    if (pid <= 0 || *end != '\0' || pid == self) continue;
    std::string base = std::string("/proc/") + item->d_name;
    struct stat info {};
    // A process can exit between the directory read and this call; it is then skipped like one of
    // another user.
    if (::stat(base.c_str(), &info) != 0 || info.st_uid != me) continue;
    char target[4096];
    // readlink adds no terminator, so the string below is built from the returned length.
    ssize_t n = ::readlink((base + "/exe").c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    std::string exe(target, static_cast<std::size_t>(n));
    // A client whose file was replaced under it shows the old path marked deleted.
    if (exe == client || exe == deleted) found.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return found;
}

// The mode a written file gets (see install_package).
std::uint32_t mode_for(const fs::path& install, const std::string& name, std::uint32_t archive_mode) {
  // Normalizing turns "./student" into "student", so the comparison with the program names below
  // still matches.
  const std::string relative = fs::path(name).lexically_normal().generic_string();
  std::uint32_t mode = archive_mode & 0777;
  if (mode == 0) {
    struct stat old {};
    // With no recorded bits, a file replacing one of mode 0640 gets 0640, and one with no regular
    // file to replace gets 0644.
    mode = ::stat((install / relative).c_str(), &old) == 0 && S_ISREG(old.st_mode) ? (old.st_mode & 0777) : 0644;
  }
  for (const char* program : k_programs) {
    // The execute bits are added to whatever was chosen: a new "updater" without recorded bits
    // goes from 0644 to 0755.
    if (relative == program) mode |= 0111;
  }
  return mode;
}

// With `follow` false a symlink fails the regular-file test; with it true the link's target is
// judged. Only the owner's execute bit counts.
bool runnable(const fs::path& path, bool follow) {
  struct stat info {};
  int got = follow ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
  return got == 0 && S_ISREG(info.st_mode) && (info.st_mode & S_IXUSR) != 0;
}

// After the move each program is the staged one if the package holds it,
// else the installed one; both must be runnable files.
void check_programs(const fs::path& install, const fs::path& staged) {
  for (const char* program : k_programs) {
    std::error_code ec;
    // symlink_status does not follow links, so even a dangling link in staging counts as the
    // package's own program and is refused, instead of the installed one being checked in its
    // place.
    bool ok = fs::exists(fs::symlink_status(staged / program, ec)) ? runnable(staged / program, false)
                                                                   : runnable(install / program, true);
    if (!ok) {
      throw install_error(failure::refused_entry,
                          std::string("the package would leave ") + program + " missing or not executable");
    }
  }
}

// An exhausted user quota counts as a full disk too.
bool disk_is_full(int code) { return code == ENOSPC || code == EDQUOT; }

// Removes the staging folder when the install ends, however it ends.
struct staging_guard {
  std::string path;
  // The path stays empty until a staging folder exists, so an earlier failure removes nothing. The
  // error_code overload keeps a failed removal from throwing out of the destructor.
  ~staging_guard() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

}  // namespace

std::optional<disk_space> query_disk_space(const std::string& folder) {
  struct statvfs info {};
  if (::statvfs(folder.c_str(), &info) != 0) return std::nullopt;
  disk_space space;
  // statvfs counts its blocks in units of f_frsize, so each count is multiplied by it to get
  // bytes.
  const auto unit = static_cast<std::int64_t>(info.f_frsize);
  space.available = static_cast<std::int64_t>(info.f_bavail) * unit;
  space.total = static_cast<std::int64_t>(info.f_blocks) * unit;
  space.free = static_cast<std::int64_t>(info.f_bfree) * unit;
  return space;
}

std::uint64_t unpacked_size(const std::string& package) {
  try {
    zipper::Unzipper unzipper(package);
    return unzipper.unpacked_size();
  } catch (const std::exception&) {
    // With 0, has_room asks for the margin alone, so an unreadable package is not reported as a
    // lack of space.
    return 0;
  }
}

bool has_room(const disk_space& space, std::uint64_t unpacked) {
  constexpr std::uint64_t mib = 1 << 20;
  // Rounded up without overflow: a damaged package may state any size.
  const std::uint64_t needed_mib = unpacked / mib + (unpacked % mib != 0 ? 1 : 0) + k_margin_mib;
  // Available space is rounded down while the need is rounded up: 1 MiB plus one byte unpacked
  // needs 2 + 50 = 52 whole MiB. The sign is tested first because a negative value would become
  // huge when cast.
  return space.available >= 0 && static_cast<std::uint64_t>(space.available) / mib >= needed_mib;
}

const char* const k_programs[2] = {"student", "updater"};

std::u16string failure_text(failure why) {
  switch (why) {
    case failure::digest:
      return u"更新包校验失败";
    case failure::not_a_package:
      return u"更新包已损坏";
    case failure::disk_full:
      return u"磁盘空间不足";
    case failure::refused_entry:
      return u"更新包含有不允许的文件";
    case failure::client_running:
      return u"学生端仍在运行";
    case failure::cannot_write:
      return u"无法写入安装目录";
    case failure::cannot_start:
      return u"无法启动更新";
    case failure::busy:
      return u"另一个更新正在进行";
    case failure::journal_unreadable:
      return u"上次中断的更新记录无法读取";
    case failure::restore_failed:
      return u"上次中断的更新未能撤销，已保留备份";
  }
  return u"更新失败";
}

std::string client_program(const std::string& install_folder) { return join_path(install_folder, "student"); }

int end_client(const std::string& install_folder) {
  int signalled = 0;
  for (pid_t pid : client_processes(install_folder)) {
    // A process that ended since the scan makes kill fail and is not counted. Success means only
    // that the signal was sent, so wait_client_gone must confirm the exit.
    if (::kill(pid, SIGKILL) == 0) ++signalled;
  }
  return signalled;
}

bool wait_client_gone(const std::string& install_folder, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!client_processes(install_folder).empty()) {
    // The scan comes before the deadline test, so even a zero limit returns true when no client is
    // running.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(k_poll);
  }
  return true;
}

void settle_earlier_install(const std::string& install_folder) {
  using install_journal::recovery;
  switch (install_journal::recover_locked(install_folder)) {
    case recovery::nothing:
    case recovery::cleaned:
    case recovery::finished:
    case recovery::undone:
      return;
    case recovery::unreadable:
      throw install_error(failure::journal_unreadable,
                          "the journal of an earlier install of " + install_folder + " cannot be read; nothing installed");
    case recovery::restore_failed:
      throw install_error(failure::restore_failed, "an earlier install of " + install_folder +
                                                       " could not be wholly undone; its backup and journal stay");
    case recovery::busy:
      // Leaves the switch for the throw below, which also catches a value outside the listed ones.
      break;
  }
  throw install_error(failure::busy, "another install of " + install_folder + " is running");
}

void install_package(const std::string& package, const std::string& install_folder,
                     const zipper::progress_callback& progress, const std::function<void()>& before_move,
                     const install_journal::checkpoint& check) {
  // Declared before the staging guard and so destroyed after it: the staging folder is removed
  // while the lock is still held.
  install_journal::install_lock lock(install_folder);
  if (!lock.held()) throw install_error(failure::busy, "another install of " + install_folder + " is running");
  settle_earlier_install(install_folder);

  // Lives outside the try block because the staged files are needed until commit has moved them.
  staging_guard staging;
  try {
    staging.path = install_journal::make_staging_folder(install_folder);
    zipper::Unzipper unzipper(package);
    unzipper.set_strict_writes(true);
    const fs::path install(install_folder);
    unzipper.set_mode_chooser(
        [&](const std::string& name, std::uint32_t archive_mode) { return mode_for(install, name, archive_mode); });
    unzipper.extract(staging.path, {}, progress);
    unzipper.close();
  } catch (const install_error&) {
    // The handlers run from specific to general. install_error, refused_entry and system_error are
    // all runtime_errors, so the last handler would relabel them as a damaged package if it came
    // first.
    throw;
  } catch (const zipper::refused_entry& e) {
    throw install_error(failure::refused_entry, e.what());
  } catch (const std::system_error& e) {
    // Failed folder creation lands here as well, since filesystem_error derives from system_error.
    throw install_error(disk_is_full(e.code().value()) ? failure::disk_full : failure::cannot_write, e.what());
  } catch (const std::exception& e) {
    throw install_error(failure::not_a_package, e.what());
  }
  // Needs the complete staging folder, and must come before the move while a refusal still leaves
  // the installation untouched.
  check_programs(install_folder, staging.path);
  if (check) check("staged", 0);
  // Runs only for a package that passed the checks. An exception from it passes out unchanged,
  // with nothing moved yet.
  if (before_move) before_move();
  try {
    install_journal::commit(install_folder, staging.path, check);
  } catch (const install_journal::shape_conflict& e) {
    throw install_error(failure::refused_entry, e.what());
  } catch (const std::system_error& e) {
    throw install_error(disk_is_full(e.code().value()) ? failure::disk_full : failure::cannot_write, e.what());
  } catch (const std::exception& e) {
    // The archive has been read in full by now, so an unclassified error is blamed on the
    // installation rather than on the package.
    throw install_error(failure::cannot_write, e.what());
  }
}

// The cast drops the fraction: 0.375 gives 37 here, while progress_text shows "(37.5%)".
int progress_value(float fraction) { return static_cast<int>(fraction * 100.0f); }

std::u16string progress_text(float fraction) {
  char text[32];
  std::snprintf(text, sizeof text, "(%.1f%%)", static_cast<double>(fraction * 100.0f));
  return utf8_to_wide(text);
}

}  // namespace installer
