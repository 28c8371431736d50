// Installing a package over the installation folder: free space, ending the
// client, and an unpack that reaches the installation only when complete.
// No window here; the update window drives these from its threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/install_journal.h"
#include "updater/Unzipper.h"

namespace installer {

struct disk_space {
  std::int64_t available = 0;  // bytes the calling user may use
  std::int64_t total = 0;
  std::int64_t free = 0;
};

// Room asked beyond the package's unpacked size, in whole MiB: the journal,
// folders, and what other programs write meanwhile.
constexpr std::int64_t k_margin_mib = 50;

// The file system holding `folder`; nothing when it cannot be asked. Any thread.
std::optional<disk_space> query_disk_space(const std::string& folder);
// The bytes the package's entries take unpacked, from its central directory
// (at most the largest 64-bit value); 0 when it cannot be read as an archive
// (its verification fails later).
std::uint64_t unpacked_size(const std::string& package);
// True when the whole MiB available in `space` hold `unpacked` bytes (rounded
// up to whole MiB) plus the margin.
bool has_room(const disk_space& space, std::uint64_t unpacked = 0);

// Why an update failed, as the failure page says it.
enum class failure {
  digest,          // the package does not match the record's checksum
  not_a_package,   // not an archive, or a damaged one
  disk_full,       // the disk filled up while unpacking
  refused_entry,   // a name leaving the installation, a link, or no runnable programs
  client_running,  // the installation's client did not end
  cannot_write,    // the installation refused a file
  cannot_start,    // no thread for the unpack
  busy,            // another install of this installation is running
  journal_unreadable,  // an earlier install was cut off and its journal cannot be read
  restore_failed,      // an earlier install could not be wholly undone; its backup is kept
};
// A few words for the failure page.
std::u16string failure_text(failure why);

struct install_error : std::runtime_error {
  install_error(failure why, const std::string& what) : std::runtime_error(what), why(why) {}
  failure why;
};

// The programs of an installation: they must stay there and runnable.
extern const char* const k_programs[2];  // "student", "updater"

// The client program of an installation: "<folder>/student".
std::string client_program(const std::string& install_folder);
// Sends SIGKILL to every process of this user whose executable is the
// installation's client; returns how many were signalled. Any thread.
int end_client(const std::string& install_folder);
// Waits until no such process is left, at most `limit`. False on time-out.
bool wait_client_gone(const std::string& install_folder, std::chrono::milliseconds limit);

// Settles an install of `install_folder` that was cut off before this one
// (the caller holds the install lock) and throws install_error when that did
// not end cleanly: the backup and journal it kept must not be overwritten.
void settle_earlier_install(const std::string& install_folder);

// Unpacks `package` into a fresh staging folder inside `install_folder`,
// calls `before_move` once every entry is written, then moves the files into
// place through the install journal (install_journal::commit), so that even
// a killed process leaves the installation wholly old or wholly new for the
// next start to settle. An earlier install that was cut off is settled
// first (settle_earlier_install); nothing else happens when that fails.
// Files the package does not hold are left alone.
// A file the package holds without permission bits keeps those of the file
// it replaces, a new one gets 0644; "student" and "updater" always end
// executable, and a package that would leave either missing or not
// executable is refused before anything moves. Throws install_error on any
// failure (before_move may throw one too); the installation is then as it
// was. Runs on the unpack thread; `progress` is called there before each entry.
void install_package(const std::string& package, const std::string& install_folder,
                     const zipper::progress_callback& progress, const std::function<void()>& before_move,
                     const install_journal::checkpoint& check = {});

// The progress bar value (0..100) and label text "(37.5%)" for a fraction of 1.
int progress_value(float fraction);
std::u16string progress_text(float fraction);

}  // namespace installer
