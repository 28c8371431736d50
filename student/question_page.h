// The question page: the shipped template with the question's HTML in place
// of its placeholder, written for the browser into the private temporary folder.
#pragma once

#include <string>

// Where the page is read from and written to.
struct question_page_files {
  std::string template_path;      // "template.html" beside the program
  std::string picture_path;       // "skin/html/background.png" beside the program
  std::string page_path;          // "fenmo.html" in the private temporary folder
  std::string picture_copy_path;  // "lumobackgroundimage.png" beside the page
};

// The placeholder in the template that the question replaces (first one only).
constexpr const char* k_question_placeholder = "LUMO_PLACE_HOLDER";

// The program's files; the page paths are empty when the private temporary
// folder is refused.
question_page_files default_question_page_files();

// Writes the page: the template read whole, its first placeholder replaced by
// `question` (ANSI code page; a template without one is written unchanged),
// converted to UTF-8, written over an earlier page in one step; then the
// background picture is copied beside it unless a copy is already there.
// True when the page was written; false (the earlier page left as it was)
// when the template cannot be read or the page cannot be written. A picture
// that cannot be copied leaves the page without its background. Never logs.
// Any thread, one at a time.
bool build_question_page(const std::string& question);
bool build_question_page(const std::string& question, const question_page_files& files);
