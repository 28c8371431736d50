// Reading, repairing and atomically writing "cfg.xml".
#include "common/Configure.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "common/UtilsEx.h"
#include "common/file_md5.h"
#include "common/user_folders.h"
#include "common/xml_document.h"

namespace {

// The integer's leading-digits reading (blanks, a sign, digits; no digits is
// 0), only as far as telling whether it is above 0.
bool positive_integer(std::u16string_view text) {
  // The value is never accumulated, so a number of any length cannot overflow. " +07x" gives true
  // because a nonzero digit comes before the x; "-3", "0" and "" give false.
  std::size_t i = 0;
  while (i < text.size() && (text[i] == u' ' || (text[i] >= u'\t' && text[i] <= u'\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
  bool nonzero = false;
  for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) nonzero = nonzero || text[i] != u'0';
  return nonzero && !negative;
}

// Widens byte by byte with no decoding, which is right only for ASCII such as hex digits. Other
// bytes do not become hex digits, so is_digest still refuses them afterwards.
std::u16string ascii_to_wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

}  // namespace

Configure::Configure() { load(); }

std::u16string Configure::file_path() {
  std::u16string folder = user_folders::make_config_folder();
  // No data folder of the user's own: no file at all, rather than one in the
  // working folder.
  if (folder.empty()) return {};
  if (folder.back() != u'/') folder += u'/';
  return folder + u"cfg.xml";
}

bool Configure::is_digest(std::u16string_view value) {
  if (value.size() != 32) return false;
  for (char16_t c : value) {
    if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'))) return false;
  }
  return true;
}

bool Configure::load() {
  std::lock_guard<std::mutex> lock(mutex_);
  return load_locked();
}

bool Configure::save() {
  std::lock_guard<std::mutex> lock(mutex_);
  return save_locked();
}

// The caller must hold mutex_, which is not recursive: code already under the lock calls the
// _locked forms, as the fallback to save_locked does here.
bool Configure::load_locked() {
  xml_document doc;
  if (doc.load_file(file_path()) && doc.parse_text() && doc.next_element(u"lumo") && doc.enter_element() &&
      doc.next_element(u"login")) {
    // Assigned before the updater element is looked for, so a file that ends after login keeps its
    // login when it is rewritten below.
    remember_ = positive_integer(doc.get_attribute(u"remember"));
    name_ = doc.get_attribute(u"name");
    pwd_ = doc.get_attribute(u"pwd");
    if (doc.next_element(u"updater")) {
      version_ = doc.get_attribute(u"version");
      return true;
    }
  }
  // Missing, empty or damaged: replace it with a complete file.
  return save_locked();
}

bool Configure::save_locked() {
  // Done before the document is built, and on the members themselves, so memory matches what is
  // written. A value already in digest form is left alone; otherwise each save would hash the
  // previous hash.
  if (!remember_) {
    pwd_.clear();
  } else if (!pwd_.empty() && !is_digest(pwd_)) {
    pwd_ = ascii_to_wide(password_digest(wide_to_ansi(pwd_)));
  }

  xml_document doc;
  doc.add_element(u"lumo");
  doc.enter_element();
  doc.add_element(u"login");
  doc.set_attribute(u"remember", remember_ ? u"1" : u"0");
  doc.set_attribute(u"name", name_);
  doc.set_attribute(u"pwd", pwd_);
  doc.add_element(u"updater");
  doc.set_attribute(u"version", version_);

  // A private temporary file in the same folder, renamed over the old one, so
  // that the other program never reads a half-written file.
  const std::string target = wide_to_utf8(file_path());
  if (target.empty()) return false;
  // mkstemp fills in the X's with a unique name, so two programs saving at once never share a
  // temporary file.
  std::string temp = target + ".XXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return false;
  // The data is flushed before the rename, so that a crash cannot leave the final name on
  // unwritten contents.
  bool ok = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0 && doc.save_file(utf8_to_wide(temp)) && ::fsync(fd) == 0;
  // close comes first in the condition so that it runs even when an earlier step failed.
  ok = ::close(fd) == 0 && ok;
  ok = ok && std::rename(temp.c_str(), target.c_str()) == 0;
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

bool Configure::set_login(bool remember, const std::u16string& name, const std::u16string& password) {
  std::lock_guard<std::mutex> lock(mutex_);
  remember_ = remember;
  name_ = name;
  pwd_.clear();
  // Hashed here rather than left to save_locked, which would take a typed password of 32
  // lower-case hex digits for a digest and write it in the clear.
  if (remember && !password.empty()) pwd_ = ascii_to_wide(password_digest(wide_to_ansi(password)));
  return save_locked();
}

bool Configure::set_login_digest(bool remember, const std::u16string& name, const std::string& digest) {
  std::lock_guard<std::mutex> lock(mutex_);
  remember_ = remember;
  name_ = name;
  std::u16string wide = ascii_to_wide(digest);
  // A malformed digest must become empty here, or save_locked would hash it as if it were a clear
  // password.
  pwd_ = remember && is_digest(wide) ? wide : std::u16string();
  return save_locked();
}

std::u16string Configure::get_version() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Refreshes the login values too, and writes the file when it is missing or damaged.
  load_locked();
  return version_;
}

bool Configure::set_version(const std::u16string& version) {
  std::lock_guard<std::mutex> lock(mutex_);
  version_ = version;
  return save_locked();
}

bool Configure::remember() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return remember_;
}

std::u16string Configure::name() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return name_;
}

std::u16string Configure::pwd() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pwd_;
}

bool Configure::password_is_digest() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return is_digest(pwd_);
}

std::string Configure::remembered_digest() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!remember_ || pwd_.empty()) return {};
  // Narrowing loses nothing, since is_digest admits only ASCII characters.
  if (is_digest(pwd_)) return std::string(pwd_.begin(), pwd_.end());
  return password_digest(wide_to_ansi(pwd_));
}
