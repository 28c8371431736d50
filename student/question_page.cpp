// Building the question page from the template.
#include "student/question_page.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/UtilsEx.h"

namespace {

// A regular file only: a folder of that name is no template.
bool read_whole(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info;
  bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  out.clear();
  char buffer[65536];
  while (ok) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ok;
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// A file beside `path` with `bytes`, for a rename or link into place; empty on failure.
std::string write_aside(const std::string& path, const std::string& bytes) {
  std::string temp = path + ".XXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return {};
  bool ok = write_all(fd, bytes.data(), bytes.size());
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    ::unlink(temp.c_str());
    return {};
  }
  return temp;
}

// The browser may read the page at any time: it sees the old page or the new one.
bool replace_file(const std::string& path, const std::string& bytes) {
  std::string temp = write_aside(path, bytes);
  if (temp.empty()) return false;
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

// Linked into place only when whole, so a failed copy is tried again next time.
void copy_unless_present(const std::string& from, const std::string& to) {
  if (::access(to.c_str(), F_OK) == 0) return;
  std::string bytes;
  if (!read_whole(from, bytes)) return;
  std::string temp = write_aside(to, bytes);
  if (temp.empty()) return;
  // link, unlike rename, never replaces a copy made meanwhile.
  ::link(temp.c_str(), to.c_str());
  ::unlink(temp.c_str());
}

}  // namespace

std::string question_page_folder() {
  std::string temp = temp_folder();
  if (temp.empty()) return {};
  std::string folder = join_path(temp, "question");
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return {};
  struct stat st{};
  // lstat: a link planted at this name must not lead the page elsewhere.
  if (::lstat(folder.c_str(), &st) != 0) return {};
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return {};
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) return {};
  return folder + "/";
}

question_page_files default_question_page_files() {
  question_page_files files;
  std::string program = module_folder();
  files.template_path = join_path(program, "template.html");
  files.picture_path = join_path(program, "skin/html/background.png");
  std::string folder = question_page_folder();
  if (!folder.empty()) {
    files.page_path = join_path(folder, "fenmo.html");
    files.picture_copy_path = join_path(folder, "lumobackgroundimage.png");
  }
  return files;
}

bool build_question_page(const std::string& question) {
  return build_question_page(question, default_question_page_files());
}

bool build_question_page(const std::string& question, const question_page_files& files) {
  if (files.page_path.empty()) return false;
  std::string page;
  if (!read_whole(files.template_path, page)) return false;
  std::string::size_type at = page.find(k_question_placeholder);
  if (at != std::string::npos) page.replace(at, std::strlen(k_question_placeholder), question);
  if (!replace_file(files.page_path, ansi_to_utf8(page))) return false;
  if (!files.picture_copy_path.empty()) copy_unless_present(files.picture_path, files.picture_copy_path);
  return true;
}
