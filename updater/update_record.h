// The version record the client passes after "-i", and the updater's command line.
#pragma once

#include <optional>
#include <string>
#include <vector>

// The members of the record the updater uses, as UTF-8 text.
struct update_record {
  std::vector<std::string> pictures;  // data.discription[i].pic, in order
  std::string download_url;           // data.downloadurl
  std::string checksum;               // data.checksum, unchanged
  std::string version_name;           // data.versionname
};

// Nothing when `utf8_text` is not JSON. A member that is missing or not of the
// expected shape reads as empty text; an element of discription without a
// text pic still counts, with an empty address. Any thread.
std::optional<update_record> read_update_record(const std::string& utf8_text);

enum class updater_mode { version_report, update, wrong_argument };

// What the command line asks for: the first two characters, case-sensitive.
updater_mode mode_of(const std::u16string& command_line);

// The program's arguments joined by one blank, as the single command-line
// text the start-up reads (the program name is not part of it). The client
// passes the record in UTF-8, whatever its code page.
std::u16string command_line_text(int argc, char** argv);
