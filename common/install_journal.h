// Moving an unpacked update into the installation so that a crash at any
// moment leaves it wholly old or wholly new: a journal inside the installation
// records the moves, and every start of either program finishes or undoes an
// install that was cut off. No Qt here: the client calls recover() before its
// windows exist.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace install_journal {

// Names inside the installation folder.
extern const char* const k_journal_name;   // ".update-journal"
extern const char* const k_staging_prefix;  // ".update-staging-"
extern const char* const k_backup_prefix;   // ".update-backup-"

// The installation's install lock: an advisory lock on the folder itself, so
// a client starting while the update program installs leaves the install
// alone. Released when the object goes or the process dies.
class install_lock {
 public:
  explicit install_lock(const std::string& install_folder);
  ~install_lock();
  install_lock(const install_lock&) = delete;
  install_lock& operator=(const install_lock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A fresh empty staging folder in the installation, its full path.
// Throws std::system_error when it cannot be made.
std::string make_staging_folder(const std::string& install_folder);

// Called at fixed points of commit(): "journal" once the journal is written
// and nothing has moved, "moved" after each file (count = files moved so far),
// "committed" once the install can no longer be undone, "cleaned" when the
// backup is gone but the staging folder not yet. Tests stop the process there.
using checkpoint = std::function<void(const char* point, std::size_t count)>;

// Thrown by commit() when a file or folder of the installation is in the way
// of the staged tree's shape (nothing has moved then).
struct shape_conflict : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Moves every file of `staging_folder` (made by make_staging_folder) into
// `install_folder`, replacing files of the same relative path and adding the
// folders they need; files the staging folder lacks are left alone. On a
// failure the moves made are undone through the journal and the exception
// passes on. Either way the staging folder, the backup and the journal are
// gone afterwards, except a backup whose files could not be put back (logged
// with its path; the journal stays, so the next start tries again). The
// caller holds the install lock.
void commit(const std::string& install_folder, const std::string& staging_folder, const checkpoint& check = {});

enum class recovery {
  nothing,         // no journal and no leftovers
  cleaned,         // only staging or backup folders of earlier runs were removed
  finished,        // an install past its commit point was completed
  undone,          // an install cut off before its commit point was undone
  restore_failed,  // undone except files that could not be put back; the backup stays
  busy,            // another process holds the install lock: nothing touched
  unreadable,      // a journal that cannot be read: nothing touched
};

// At the start of either program: finishes or undoes an install of
// `install_folder` that was cut off, then removes staging and backup folders
// of earlier runs. Logs what it did. Cheap when there is nothing to do (one
// listing of the folder); takes the install lock itself.
recovery recover(const std::string& install_folder);

// The same with the install lock already held by the caller.
recovery recover_locked(const std::string& install_folder);

// A journal's text read and written back: nothing when it is not a journal
// recovery would act on (the file lives where the pupil can write, so every
// path in it must stay inside the installation). For the fuzz harness.
std::optional<std::string> reread_journal(const std::string& text);

}  // namespace install_journal
