// One running copy per user: the named-mutex stand-in, an exclusive flock on
// "<name>.lock" in the private runtime folder.
#pragma once

#include <string>

namespace single_instance {

enum class result {
  acquired,        // this process holds the lock until it ends
  held_elsewhere,  // another process holds it
  unavailable,     // no runtime folder or the lock file cannot be opened
};

// Takes the lock named `name` (a plain file name, no separators) and keeps it
// for the rest of the process; the descriptor is closed on exec so programs we
// start do not inherit it. A second call for a name already held here returns
// acquired. UI thread, at start-up.
result acquire(const std::string& name);

}  // namespace single_instance
