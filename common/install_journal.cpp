// The install journal: staged files moved into place with a record of every
// step, and the repair of an install that was cut off.
#include "common/install_journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glog/logging.h>

#include <algorithm>
#include <cstdint>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <exception>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

namespace install_journal {

const char* const k_journal_name = ".update-journal";
const char* const k_staging_prefix = ".update-staging-";
const char* const k_backup_prefix = ".update-backup-";

namespace {

namespace fs = std::filesystem;

// The journal is written here first and renamed over the journal, so a
// reader sees the old or the new one whole.
const char* const k_journal_temp = ".update-journal.new";
const char* const k_first_line = "lumo-install-journal 1";
// Flushes in flight at once (see flush_all).
constexpr std::size_t k_sync_threads = 8;
// Other programs' unwritten data up to which one flush of the whole file
// system is cheaper than one per file (measured with a 2,000-file package:
// about 0.8 s against 1.3 s with nothing else to write, 1.9 s against 1.6 s
// beside a writer of 1 GB).
constexpr std::uint64_t k_others_unwritten_limit = 32ull << 20;

struct journal {
  bool committed = false;
  std::string staging;  // folder names inside the installation
  std::string backup;
  std::vector<std::string> folders;  // folders the install adds, parents first
  struct file {
    std::string path;
    bool had_old = false;  // the installation had a file there, now in the backup
  };
  std::vector<file> files;  // in the order they are moved
};

std::system_error errno_error(const std::string& what) {
  return std::system_error(errno, std::generic_category(), what);
}

bool exists_no_follow(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// Paths go one to a line: "%", CR and LF are written as %XX.
std::string escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '%' || c == '\n' || c == '\r') {
      static const char* const k_hex = "0123456789ABCDEF";
      out += '%';
      out += k_hex[(static_cast<unsigned char>(c) >> 4) & 0xF];
      out += k_hex[static_cast<unsigned char>(c) & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool unescape(const std::string& text, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return false;
    int high = hex_value(text[i + 1]), low = hex_value(text[i + 2]);
    // A NUL would cut the path short where the system reads it.
    if (high < 0 || low < 0 || high * 16 + low == 0) return false;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return true;
}

// A path the journal may name: relative, below the installation, no empty,
// "." or ".." component. The journal lives in a folder the pupil can write,
// so it is not trusted to point elsewhere.
bool contained(const std::string& path) {
  if (path.empty() || path[0] == '/' || path.find('\0') != std::string::npos) return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

bool own_folder_name(const std::string& name, const char* prefix) {
  return name.size() > std::char_traits<char>::length(prefix) && name.rfind(prefix, 0) == 0 &&
         name.find('/') == std::string::npos && contained(name);
}

std::string to_text(const journal& j) {
  std::string text = std::string(k_first_line) + "\n";
  text += "staging " + escape(j.staging) + "\n";
  text += "backup " + escape(j.backup) + "\n";
  text += std::string("state ") + (j.committed ? "committed" : "moving") + "\n";
  if (!j.committed) {
    for (const std::string& folder : j.folders) text += "folder " + escape(folder) + "\n";
    for (const journal::file& f : j.files) text += std::string("file ") + (f.had_old ? "1 " : "0 ") + escape(f.path) + "\n";
  }
  text += "end\n";
  return text;
}

bool parse(const std::string& text, journal& j) {
  j = journal{};
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != k_first_line) return false;
  bool have_staging = false, have_backup = false, have_state = false, ended = false;
  while (std::getline(in, line)) {
    if (ended) return false;
    std::string value;
    if (line == "end") {
      ended = true;
    } else if (line.rfind("staging ", 0) == 0) {
      if (!unescape(line.substr(8), j.staging) || !own_folder_name(j.staging, k_staging_prefix)) return false;
      have_staging = true;
    } else if (line.rfind("backup ", 0) == 0) {
      if (!unescape(line.substr(7), j.backup) || !own_folder_name(j.backup, k_backup_prefix)) return false;
      have_backup = true;
    } else if (line == "state moving" || line == "state committed") {
      j.committed = line == "state committed";
      have_state = true;
    } else if (line.rfind("folder ", 0) == 0) {
      if (!unescape(line.substr(7), value) || !contained(value)) return false;
      j.folders.push_back(value);
    } else if (line.rfind("file 0 ", 0) == 0 || line.rfind("file 1 ", 0) == 0) {
      if (!unescape(line.substr(7), value) || !contained(value)) return false;
      j.files.push_back({value, line[5] == '1'});
    } else {
      return false;
    }
  }
  return ended && have_staging && have_backup && have_state;
}

void write_all(int fd, const std::string& text, const std::string& path) {
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw errno_error("cannot write " + path);
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

void sync_folder(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Flushes one file or folder the install wrote; throws when the system
// reports that its data did not reach the disk. A folder of the installation
// may be a link to one elsewhere: that one took the files.
void sync_path(const fs::path& path, bool folder) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (folder ? O_DIRECTORY : O_NOFOLLOW));
  if (fd < 0) {
    // A link staged as a link: its target is not ours to flush.
    if (!folder && errno == ELOOP) return;
    throw errno_error("cannot flush " + path.string());
  }
  if (::fsync(fd) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    throw errno_error("cannot flush " + path.string());
  }
  ::close(fd);
}

// Starts writing a file's bytes to the disk without waiting, so the flushes
// that follow find most of them written.
void start_writeback(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  ::close(fd);
}

struct flush_item {
  fs::path path;
  bool folder;
};

// Flushes from a few threads at once: the file system then commits many of
// them together instead of one commit per file (one after another, 2,000
// files took seconds).
void flush_all(const std::vector<flush_item>& items) {
  const std::size_t threads = std::min<std::size_t>(k_sync_threads, items.size());
  std::atomic<std::size_t> next{0};
  std::mutex lock;
  std::exception_ptr failed;
  auto work = [&] {
    for (std::size_t i = next++; i < items.size(); i = next++) {
      try {
        sync_path(items[i].path, items[i].folder);
      } catch (...) {
        std::lock_guard<std::mutex> hold(lock);
        if (!failed) failed = std::current_exception();
        next = items.size();
      }
    }
  };
  std::vector<std::thread> pool;
  try {
    for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(work);
  } catch (const std::system_error&) {
    // Fewer threads only make it slower.
  }
  work();
  for (std::thread& t : pool) t.join();
  if (failed) std::rethrow_exception(failed);
}

// Bytes the whole system has not yet written to its disks ("Dirty" and
// "Writeback" of /proc/meminfo); nothing when that cannot be read.
std::optional<std::uint64_t> unwritten_bytes() {
  std::ifstream in("/proc/meminfo");
  if (!in) return std::nullopt;
  std::uint64_t total = 0;
  int found = 0;
  std::string name;
  std::uint64_t kib = 0;
  std::string unit;
  while (in >> name >> kib) {
    std::getline(in, unit);
    if (name == "Dirty:" || name == "Writeback:") {
      total += kib * 1024;
      ++found;
    }
  }
  if (found != 2) return std::nullopt;
  return total;
}

// Makes `items` durable, `own_bytes` being what this install left unwritten.
// When little else is unwritten, one syncfs of the installation's file system
// is cheaper than a flush per file; otherwise only the install's own files
// and folders are flushed, so it does not wait for other programs' data.
void make_durable(const fs::path& install, const std::vector<flush_item>& items, std::uint64_t own_bytes) {
  const std::optional<std::uint64_t> unwritten = unwritten_bytes();
  if (unwritten && *unwritten <= own_bytes + k_others_unwritten_limit) {
    int fd = ::open(install.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw errno_error("cannot flush " + install.string());
    if (::syncfs(fd) == 0) {
      ::close(fd);
      return;
    }
    ::close(fd);
    // A failure of the whole file system's flush may be another program's
    // file: the install's own flushes tell.
  }
  std::vector<flush_item> files, folders;
  for (const flush_item& item : items) (item.folder ? folders : files).push_back(item);
  for (const flush_item& file : files) start_writeback(file.path);
  flush_all(files);
  flush_all(folders);
}

void write_journal(const fs::path& install, const journal& j) {
  const fs::path temp = install / k_journal_temp;
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw errno_error("cannot write " + temp.string());
  try {
    write_all(fd, to_text(j), temp.string());
    if (::fsync(fd) != 0) throw errno_error("cannot write " + temp.string());
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) throw errno_error("cannot write " + temp.string());
  fs::rename(temp, install / k_journal_name);
  sync_folder(install);
}

bool read_journal(const fs::path& install, journal& j) {
  std::ifstream in(install / k_journal_name, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  return parse(text.str(), j);
}

void remove_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) LOG(ERROR) << "无法删除 " << path.string() << ": " << ec.message();
}

// The end of a committed install, also when an earlier run was cut off in it.
void finish(const fs::path& install, const journal& j, const checkpoint& check) {
  remove_tree(install / j.backup);
  if (check) check("cleaned", j.files.size());
  remove_tree(install / j.staging);
  std::error_code ec;
  fs::remove(install / k_journal_name, ec);
}

// Puts back what the moves of `j` changed, in reverse. A file already moved
// in is recognised by its absence from the staging folder. False when a file
// could not be put back: its backup and the journal then stay.
bool undo(const fs::path& install, const journal& j) {
  const fs::path staging = install / j.staging;
  const fs::path backup = install / j.backup;
  bool all_back = true;
  for (auto it = j.files.rbegin(); it != j.files.rend(); ++it) {
    const fs::path target = install / it->path;
    std::error_code ec;
    if (it->had_old) {
      if (exists_no_follow(backup / it->path)) {
        fs::rename(backup / it->path, target, ec);
        if (ec) {
          LOG(ERROR) << "无法恢复 " << target.string() << ": " << ec.message();
          all_back = false;
        }
      }
    } else if (!exists_no_follow(staging / it->path) && exists_no_follow(target)) {
      fs::remove(target, ec);
      if (ec) LOG(ERROR) << "无法删除 " << target.string() << ": " << ec.message();
    }
  }
  for (auto it = j.folders.rbegin(); it != j.folders.rend(); ++it) {
    std::error_code ec;
    // Only an empty folder: one filled since stays, and a file of that name is not the install's.
    if (fs::is_directory(fs::symlink_status(install / *it, ec))) fs::remove(install / *it, ec);
  }
  remove_tree(staging);
  if (!all_back) {
    LOG(ERROR) << "更新未能完全撤销，旧文件的备份保留在 " << backup.string();
    return false;
  }
  remove_tree(backup);
  std::error_code ec;
  fs::remove(install / k_journal_name, ec);
  return true;
}

bool is_leftover(const std::string& name) {
  return own_folder_name(name, k_staging_prefix) || own_folder_name(name, k_backup_prefix) || name == k_journal_temp;
}

}  // namespace

install_lock::install_lock(const std::string& install_folder) {
  fd_ = ::open(install_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

install_lock::~install_lock() {
  if (fd_ >= 0) ::close(fd_);
}

std::string make_staging_folder(const std::string& install_folder) {
  std::string pattern = (fs::path(install_folder) / (std::string(k_staging_prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) throw errno_error("cannot make a staging folder in " + install_folder);
  return pattern;
}

void commit(const std::string& install_folder, const std::string& staging_folder, const checkpoint& check) {
  const fs::path install(install_folder);
  const fs::path staged(staging_folder);

  std::vector<std::string> folders, files;
  for (auto it = fs::recursive_directory_iterator(staged); it != fs::recursive_directory_iterator(); ++it) {
    std::string relative = it->path().lexically_relative(staged).generic_string();
    if (it->is_directory() && !it->is_symlink()) {
      folders.push_back(relative);
    } else {
      files.push_back(relative);
    }
  }
  // The install's own names at the top would replace its journal or backup.
  for (const std::vector<std::string>* list : {&folders, &files}) {
    for (const std::string& path : *list) {
      const std::string top = path.substr(0, path.find('/'));
      if (top == k_journal_name || is_leftover(top)) throw shape_conflict("the install's own name " + top + " is staged");
    }
  }
  // A fixed order: parents before their contents, and the same run on every machine.
  std::sort(folders.begin(), folders.end());
  std::sort(files.begin(), files.end());

  // Shapes are checked first so a file never meets a folder half-way through.
  journal j;
  for (const std::string& folder : folders) {
    std::error_code ec;
    // A folder the pupil linked elsewhere still counts as a folder.
    fs::file_status status = fs::status(install / folder, ec);
    if (!fs::exists(status)) {
      j.folders.push_back(folder);
    } else if (!fs::is_directory(status)) {
      throw shape_conflict("a file is in the way of folder " + folder);
    }
  }
  for (const std::string& file : files) {
    std::error_code ec;
    fs::file_status status = fs::symlink_status(install / file, ec);
    if (fs::is_directory(status)) throw shape_conflict("a folder is in the way of file " + file);
    j.files.push_back({file, fs::exists(status)});
  }

  std::string backup = (install / (std::string(k_backup_prefix) + "XXXXXX")).string();
  if (::mkdtemp(backup.data()) == nullptr) throw errno_error("cannot make a backup folder in " + install_folder);
  j.staging = staged.filename().string();
  j.backup = fs::path(backup).filename().string();

  try {
    // The staged files reach the disk before the journal that relies on them:
    // their bytes, the folders that name them, and the installation, which
    // names the staging and backup folders.
    std::vector<flush_item> staged_items;
    std::uint64_t staged_bytes = 0;
    for (const std::string& file : files) {
      staged_items.push_back({staged / file, false});
      std::error_code ec;
      if (fs::is_regular_file(fs::symlink_status(staged / file, ec))) {
        const std::uintmax_t size = fs::file_size(staged / file, ec);
        if (!ec) staged_bytes += size;
      }
    }
    for (const std::string& folder : folders) staged_items.push_back({staged / folder, true});
    staged_items.push_back({staged, true});
    staged_items.push_back({install, true});
    make_durable(install, staged_items, staged_bytes);
    write_journal(install, j);
  } catch (...) {
    remove_tree(backup);
    throw;
  }
  if (check) check("journal", 0);

  try {
    for (const std::string& folder : j.folders) fs::create_directory(install / folder);
    std::size_t moved = 0;
    for (const journal::file& f : j.files) {
      if (f.had_old) {
        fs::create_directories((install / j.backup / f.path).parent_path());
        fs::rename(install / f.path, install / j.backup / f.path);
      }
      fs::rename(staged / f.path, install / f.path);
      if (check) check("moved", ++moved);
    }
    // Every move is on the disk before the journal says the install is done:
    // after that, recovery removes the staging folder and the backup.
    std::vector<std::string> receiving{""};
    for (const std::string& folder : j.folders) {
      receiving.push_back(folder);
      receiving.push_back(fs::path(folder).parent_path().generic_string());
    }
    for (const journal::file& f : j.files) receiving.push_back(fs::path(f.path).parent_path().generic_string());
    std::sort(receiving.begin(), receiving.end());
    receiving.erase(std::unique(receiving.begin(), receiving.end()), receiving.end());
    std::vector<flush_item> receiving_items;
    for (const std::string& folder : receiving) receiving_items.push_back({install / folder, true});
    make_durable(install, receiving_items, 0);
    journal done = j;
    done.committed = true;
    write_journal(install, done);
  } catch (...) {
    undo(install, j);
    throw;
  }
  if (check) check("committed", j.files.size());
  finish(install, j, check);
}

recovery recover_locked(const std::string& install_folder) {
  const fs::path install(install_folder);
  recovery result = recovery::nothing;
  std::string kept_backup;
  if (exists_no_follow(install / k_journal_name)) {
    journal j;
    if (!read_journal(install, j)) {
      LOG(ERROR) << "无法读取更新记录 " << (install / k_journal_name).string() << "，安装目录保持原样";
      return recovery::unreadable;
    }
    if (j.committed) {
      LOG(INFO) << "完成上次中断的更新 " << install_folder;
      finish(install, j, {});
      result = recovery::finished;
    } else {
      LOG(INFO) << "撤销上次中断的更新 " << install_folder;
      if (undo(install, j)) {
        result = recovery::undone;
      } else {
        result = recovery::restore_failed;
        kept_backup = j.backup;
      }
    }
  }
  std::error_code ec;
  for (fs::directory_iterator it(install, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_leftover(name) || name == kept_backup) continue;
    LOG(INFO) << "删除上次更新留下的 " << it->path().string();
    remove_tree(it->path());
    if (result == recovery::nothing) result = recovery::cleaned;
  }
  return result;
}

std::optional<std::string> reread_journal(const std::string& text) {
  journal j;
  if (!parse(text, j)) return std::nullopt;
  return to_text(j);
}

recovery recover(const std::string& install_folder) {
  // Most starts find nothing: one listing, no lock, nothing written (the
  // installation may not even be writable for this user).
  bool found = false;
  std::error_code ec;
  for (fs::directory_iterator it(install_folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name == k_journal_name || is_leftover(name)) {
      found = true;
      break;
    }
  }
  if (!found) return recovery::nothing;
  install_lock lock(install_folder);
  if (!lock.held()) {
    LOG(INFO) << "另一个更新正在进行，跳过恢复 " << install_folder;
    return recovery::busy;
  }
  return recover_locked(install_folder);
}

}  // namespace install_journal
