// Puts the crash handler in place during static initialisation and the
// previous handlers back at exit; linked into each program as an object file
// so the linker cannot drop it as an unreferenced archive member.
#include "common/crash_handler.h"

namespace {

struct static_crash_handler {
  static_crash_handler() { install_crash_handler(); }
  ~static_crash_handler() { restore_crash_handler(); }
  static_crash_handler(const static_crash_handler&) = delete;
  static_crash_handler& operator=(const static_crash_handler&) = delete;
};

const static_crash_handler g_static_crash_handler;

}  // namespace
