// The question page: the shipped template with the question's HTML in place
// of its placeholder, written for the browser into a folder of its own inside
// the private temporary folder, so the page can read nothing else kept there.
#pragma once

#include <string>

// Where the page is read from and written to.
struct question_page_files {
  std::string template_path;      // "template.html" beside the program
  std::string picture_path;       // "skin/html/background.png" beside the program
  std::string page_path;          // "fenmo.html" in the question page's folder
  std::string picture_copy_path;  // "lumobackgroundimage.png" beside the page
};

// The placeholder in the template that the question replaces (first one only).
constexpr const char* k_question_placeholder = "LUMO_PLACE_HOLDER";

// The question page's own folder, "question/" in the private temporary
// folder, with a trailing "/"; created with mode 0700 when missing. Empty
// when the temporary folder is refused, or the name is a link, not a folder,
// someone else's or cannot be made. Any thread.
std::string question_page_folder();

// The program's files; the page paths are empty when the page's folder is refused.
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
