// Installing a package over the installation folder: free space, ending the
// client, and an unpack that reaches the installation only when complete.
// No window here; the update window drives these from its threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "updater/Unzipper.h"

namespace installer {

struct disk_space {
  std::int64_t available = 0;  // bytes the calling user may use
  std::int64_t total = 0;
  std::int64_t free = 0;
};

// The installation needs this much room, in whole MiB available to the user.
constexpr std::int64_t k_min_free_mib = 50;

// The file system holding `folder`; nothing when it cannot be asked. Any thread.
std::optional<disk_space> query_disk_space(const std::string& folder);
// True when `space` has at least k_min_free_mib whole MiB available.
bool has_room(const disk_space& space);

// The client program of an installation: "<folder>/student".
std::string client_program(const std::string& install_folder);
// Sends SIGKILL to every process of this user whose executable is the
// installation's client; returns how many were signalled. Any thread.
int end_client(const std::string& install_folder);
// Waits until no such process is left, at most `limit`. False on time-out.
bool wait_client_gone(const std::string& install_folder, std::chrono::milliseconds limit);

// Unpacks `package` into a fresh staging folder inside `install_folder`,
// calls `before_move` once every entry is written, then moves the files into
// place, undoing the moves already made if one fails. Files the package does
// not hold are left alone. Throws std::exception with the reason on any
// failure; the installation is then as it was. Runs on the unpack thread;
// `progress` is called there before each entry.
void install_package(const std::string& package, const std::string& install_folder,
                     const zipper::progress_callback& progress, const std::function<void()>& before_move);

// The progress bar value (0..100) and label text "(37.5%)" for a fraction of 1.
int progress_value(float fraction);
std::u16string progress_text(float fraction);

}  // namespace installer
