// Builds a control tree from a skin file of our XML vocabulary.
#pragma once

#include <string>

class CPaintManagerUI;
class CControlUI;

namespace skin_loader {

// A new control of the vocabulary's element name ("Button", "VerticalLayout",
// ...); null for an unknown name. Caller owns it.
CControlUI* create_control(const std::u16string& element);

// Reads `path` and gives the manager its window attributes ("size",
// "caption"), fonts and root control. On failure returns false, leaves the
// manager unchanged and puts the reason into `error`.
bool load(const std::u16string& path, CPaintManagerUI& manager, std::string* error = nullptr);

}  // namespace skin_loader
