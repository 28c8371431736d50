// Text conversions between UTF-16, the ANSI code page and UTF-8, the data and
// program folders, and small path helpers; shared by both programs.
#pragma once

#include <string>

// Conversions stop at an embedded NUL, return an empty text for an empty or
// unconvertible input, and never log. A character the target code page cannot
// hold becomes "?". Any thread.
std::string wide_to_ansi(const std::u16string& text);
std::u16string ansi_to_wide(const std::string& text);
std::string wide_to_utf8(const std::u16string& text);
std::u16string utf8_to_wide(const std::string& text);
std::string utf8_to_ansi(const std::string& text);
std::string ansi_to_utf8(const std::string& text);

// The data folder (APPDATA, else $XDG_DATA_HOME, else $HOME/.local/share, else
// "appdata/" in the private runtime folder, else a private folder made for this
// process) joined with `relative`, in which "\" counts as "/"; a trailing
// separator is kept. Creates the last level only when missing and never
// reports whether that worked. A missing XDG data folder itself is created
// (mode 0700), as a fresh account may have none yet. Empty when no folder of
// the user's own can be had: nothing is then written anywhere.
std::u16string make_appdata_folder(const std::u16string& relative);

// Empty while APPDATA, XDG_DATA_HOME or HOME names the data folder; otherwise a
// line saying which fallback make_appdata_folder takes, for start-up to log.
std::string appdata_fallback();

// The private per-user temporary folder with a trailing "/" (created 0700);
// empty when it is refused (a link, or someone else's: see platform/folders.h).
std::string temp_folder();

// The folder of the running executable, without a trailing "/".
std::string module_folder();

// `first` + "/" + `second`, dropping one separator ("/" or "\") at the end of
// `first` and one at the start of `second`.
std::string join_path(const std::string& first, const std::string& second);

// The path with every "\" turned into "/"; any length.
std::string to_native_separators(const std::string& path);

// The part after the last "/" or "\"; the whole text when there is none; empty for null.
std::string file_name_of(const char* path);

// printf-style debugger line (at most 1023 bytes) to standard error when the
// debugger log setting is on; otherwise nothing. Never to the log files.
void debug_print(const char* format, ...) __attribute__((format(printf, 1, 2)));
