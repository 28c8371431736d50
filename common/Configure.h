// The values kept between runs (the remembered login and the update program's
// version) and their file "cfg.xml", shared by the client and the update program.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "common/singleton.h"

// The file lives in the data folder under "lumo/Student/Configure/cfg.xml". It
// is written whole, atomically (a temporary file in the same folder renamed
// over it) and readable by the owner only, because the client and the update
// program write it without a lock: a reader sees the old file or the new one,
// never half of one.
//
// The password is never stored in the clear. `pwd` holds the password's digest
// (password_digest of its ANSI text: the 32 lower-case hex digits the web
// service and the classroom login take), and only while remember is set;
// otherwise it is written empty. A `pwd` from an older file that is not such a
// digest is taken as a clear password and replaced by its digest at the next
// save. An older clear password of exactly 32 lower-case hex digits cannot be
// told from a digest and is taken as one (the pupil then has to retype it).
//
// The login window: when remember() is set and remembered_digest() is not empty,
// show a masked placeholder and sign in with remembered_digest() until the pupil
// edits the password box; on success call set_login_digest() with that digest,
// or set_login() with the typed password once the box was edited.
//
// Every member may be called from any thread: one lock guards the values and
// serialises this process's reads and writes of the file. Failures come back as
// false and are never logged; the values in memory stay and the next write
// tries again.
class Configure : public singleton<Configure> {
 public:
  // Runs load(). The programs use instance(); tests may make their own.
  Configure();

  // Reads the four values from the file. True when the file was read
  // completely; otherwise writes the file from the values now held (those read
  // before the damage, defaults for the rest) and returns whether that worked.
  bool load();

  // Writes the four values; true when the file was replaced.
  bool save();

  // Stores the login values and saves. `password` is what the pupil typed; only
  // its digest is kept, and only when `remember` is set.
  bool set_login(bool remember, const std::u16string& name, const std::u16string& password);

  // As set_login when the pupil signed in with the remembered digest without
  // retyping. A `digest` that is not 32 lower-case hex digits is not kept.
  bool set_login_digest(bool remember, const std::u16string& name, const std::string& digest);

  // Reloads the file (so a version written by the other program is seen) and
  // returns the update program's version; empty when none is recorded.
  std::u16string get_version();

  // Stores the update program's version and saves.
  bool set_version(const std::u16string& version);

  bool remember() const;
  std::u16string name() const;

  // The stored `pwd` as it stands: a digest when password_is_digest(), else an
  // older file's clear value (until the next save) or empty.
  std::u16string pwd() const;
  bool password_is_digest() const;

  // What to sign in with while the password box is untouched: the stored
  // digest, or the digest of an older file's clear value. Empty when remember is
  // off or nothing is stored.
  std::string remembered_digest() const;

  // The file's full path in the settings folder, which is made when missing
  // (user_folders::make_config_folder). Empty when no folder of the user's
  // own can be had.
  static std::u16string file_path();

  // Whether `value` has the form of a stored digest.
  static bool is_digest(std::u16string_view value);

 private:
  bool load_locked();
  bool save_locked();

  mutable std::mutex mutex_;
  bool remember_ = false;
  std::u16string name_;
  std::u16string pwd_;
  std::u16string version_;
};
