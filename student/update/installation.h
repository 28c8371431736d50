// Whether the client may update its own installation, or whether updates come
// from the system's package manager.
#pragma once

#include <string>

// A package installs this file beside the programs: its installation is the
// package manager's to change, whoever runs the client (root included).
inline constexpr const char* k_package_marker = "packaged";

// True when `folder` holds an installation this user updates in place: the
// folder is the effective user's own, writable for it, and carries no package
// marker. Otherwise false, with the reason in `why`.
bool installation_updatable(const std::string& folder, std::string* why = nullptr);
