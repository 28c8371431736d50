// Where both programs keep the user's settings and logs.
//
// With APPDATA set (tests point it at a temporary folder; it stands for the
// roaming folder of the original system) everything stays in one tree below
// it, as the data folder always had it: lumo/Student/Configure/cfg.xml and
// lumo/Student/log/. Otherwise the XDG base directories split them:
//   settings  $XDG_CONFIG_HOME/lumo/cfg.xml  (else ~/.config/lumo/)
//   logs      $XDG_STATE_HOME/lumo/log/      (else ~/.local/state/lumo/log/)
//   data      $XDG_DATA_HOME/lumo/Student/   (make_appdata_folder: updates,
//             their journals, crash dumps)
// Without HOME or the variable a folder falls back to its old place in the
// data folder.
#pragma once

#include <string>
#include <vector>

namespace user_folders {

// The settings folder with a trailing "/", every missing level made (the
// lumo level 0700: cfg.xml holds the password's digest). Empty when no
// folder of the user's own can be had.
std::u16string make_config_folder();

// The log folder with a trailing "/", every missing level made. Empty as above.
std::u16string make_log_folder();

// Moves what earlier versions kept in the data folder, cfg.xml (and whatever
// else is in lumo/Student/Configure/) and the logs (lumo/Student/log/), into
// the folders above, and removes the emptied old folders. Each entry moves
// with one rename or, across file systems, as a complete copy linked into
// place before the original is removed: an entry is never half there, and
// none is lost. A name the new folder already holds is left in the old one.
// Nothing happens with APPDATA set or when nothing is left to move, so only
// the first start after an upgrade moves anything. Returns lines for the log.
// Start-up, before logging starts.
std::vector<std::string> move_old_layout();

}  // namespace user_folders
