// Writes a text crash dump from fatal signals and uncaught exceptions using
// only async-signal-safe calls once a signal has arrived.
#include "common/crash_handler.h"

#include <cxxabi.h>
#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <typeinfo>

#include "common/UtilsEx.h"

namespace {

constexpr int k_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int k_signal_count = sizeof k_signals / sizeof k_signals[0];
constexpr size_t k_path_size = 4096;
constexpr int k_max_frames = 128;
// Enough for the handler, the unwinder and dladdr; SIGSTKSZ is far too small
// for backtrace() on some systems.
constexpr size_t k_alt_stack_size = 256 * 1024;
// Whatever blocks the dump (a lock held by the crashed thread inside the
// loader, a hung disk), the process is gone after this many seconds.
constexpr unsigned k_watchdog_seconds = 20;
constexpr char k_dump_relative[] = "lumo/Student/crashdump/";

// Everything the handler needs is prepared here at install time.
char g_folder[k_path_size];
size_t g_folder_root_len = 0;  // where the levels the handler may create begin
char g_exe[k_path_size];
std::atomic<long> g_utc_offset{0};

struct sigaction g_old_actions[k_signal_count];
std::terminate_handler g_old_terminate = nullptr;
stack_t g_old_stack;
bool g_own_stack = false;
std::atomic<bool> g_installed{false};
alignas(16) char g_alt_stack[k_alt_stack_size];

// 0 nobody is writing, 1 a thread is writing the dump, 2 the dump is written.
std::atomic<int> g_state{0};
std::atomic<pid_t> g_writer{0};
char g_reason[1024];

// Writes `v` in decimal through out.put, zero-padded to `width` digits;
// printf is not async-signal-safe.
template <typename Out>
void put_decimal(Out& out, long long v, int width) {
  char tmp[24];
  int n = 0;
  bool negative = v < 0;
  unsigned long long u = negative ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
  do {
    tmp[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (negative) out.put('-');
  for (int i = n; i < width; ++i) out.put('0');
  while (n > 0) out.put(tmp[--n]);
}

// A small buffered writer that formats numbers itself: printf is not
// async-signal-safe.
class dump_writer {
 public:
  explicit dump_writer(int fd) : fd_(fd) {}
  ~dump_writer() { flush(); }
  dump_writer(const dump_writer&) = delete;
  dump_writer& operator=(const dump_writer&) = delete;

  void put(char c) {
    if (len_ == sizeof buf_) flush();
    buf_[len_++] = c;
  }
  void text(const char* s) {
    while (*s != '\0') put(*s++);
  }
  void text(const char* s, size_t n) {
    for (size_t i = 0; i < n; ++i) put(s[i]);
  }
  void dec(long long v) { put_decimal(*this, v, 0); }
  // Zero-padded to `width` digits.
  void dec_padded(long long v, int width) { put_decimal(*this, v, width); }
  void hex(unsigned long long v, int digits = 16) {
    static const char k_digits[] = "0123456789abcdef";
    text("0x");
    for (int i = digits - 1; i >= 0; --i) put(k_digits[(v >> (i * 4)) & 0xF]);
  }
  void flush() {
    size_t done = 0;
    while (done < len_) {
      ssize_t n = ::write(fd_, buf_ + done, len_ - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    len_ = 0;
  }
  int fd() const { return fd_; }

 private:
  int fd_;
  char buf_[1024];
  size_t len_ = 0;
};

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
  }
}

// Copies at most `cap - 1` bytes of `src` to `dst` and terminates it; returns
// false when it did not fit.
bool copy_text(char* dst, size_t cap, const char* src) {
  size_t n = 0;
  for (; src[n] != '\0'; ++n) {
    if (n + 1 >= cap) {
      dst[n] = '\0';
      return false;
    }
    dst[n] = src[n];
  }
  dst[n] = '\0';
  return true;
}

// A fixed-size text builder for the dump path; same rules as dump_writer.
struct path_builder {
  char* out;
  size_t cap;
  size_t len = 0;
  bool ok = true;
  void put(char c) {
    if (len + 1 >= cap) {
      ok = false;
      return;
    }
    out[len++] = c;
    out[len] = '\0';
  }
  void text(const char* s) {
    while (*s != '\0') put(*s++);
  }
  void dec(long long v, int width) { put_decimal(*this, v, width); }
};

// "%s_%.4d-%.2d-%.2d_%d_%.2d_%.2d" + ".dmp": the dump name the crash report tools look for.
bool format_dump_path(char* out, size_t cap, const char* folder, const std::tm& t) {
  if (cap == 0) return false;
  out[0] = '\0';
  path_builder b{out, cap};
  b.text(folder);
  b.put('_');
  b.dec(t.tm_year + 1900LL, 4);
  b.put('-');
  b.dec(t.tm_mon + 1LL, 2);
  b.put('-');
  b.dec(t.tm_mday, 2);
  b.put('_');
  b.dec(t.tm_hour, 0);
  b.put('_');
  b.dec(t.tm_min, 2);
  b.put('_');
  b.dec(t.tm_sec, 2);
  b.text(".dmp");
  return b.ok;
}

long current_utc_offset() {
  time_t now = ::time(nullptr);
  struct tm local{};
  if (::localtime_r(&now, &local) == nullptr) return 0;
  return local.tm_gmtoff;
}

// The levels below the data folder ("lumo", "Student", "crashdump") may be
// missing when the crash comes before start-up made them.
void make_dump_folders() {
  char prefix[k_path_size];
  size_t len = ::strlen(g_folder);
  for (size_t i = g_folder_root_len; i < len; ++i) {
    if (g_folder[i] != '/') continue;
    ::memcpy(prefix, g_folder, i);
    prefix[i] = '\0';
    ::mkdir(prefix, 0755);
  }
}

void write_registers(dump_writer& w, const void* context) {
  w.text("registers:\n");
  if (context == nullptr) {
    w.text("  (not available: no signal context)\n");
    return;
  }
#if defined(__x86_64__)
  const auto* uc = static_cast<const ucontext_t*>(context);
  struct reg { const char* name; int index; };
  static const reg k_regs[] = {
      {"rip", REG_RIP}, {"rsp", REG_RSP}, {"rbp", REG_RBP}, {"rax", REG_RAX},
      {"rbx", REG_RBX}, {"rcx", REG_RCX}, {"rdx", REG_RDX}, {"rsi", REG_RSI},
      {"rdi", REG_RDI}, {"r8", REG_R8},   {"r9", REG_R9},   {"r10", REG_R10},
      {"r11", REG_R11}, {"r12", REG_R12}, {"r13", REG_R13}, {"r14", REG_R14},
      {"r15", REG_R15}, {"eflags", REG_EFL}, {"err", REG_ERR}, {"trapno", REG_TRAPNO},
      {"cr2", REG_CR2},
  };
  int column = 0;
  for (const auto& r : k_regs) {
    w.text("  ");
    w.text(r.name);
    for (size_t pad = ::strlen(r.name); pad < 6; ++pad) w.put(' ');
    w.hex(static_cast<unsigned long long>(uc->uc_mcontext.gregs[r.index]));
    if (++column % 3 == 0) w.put('\n');
  }
  if (column % 3 != 0) w.put('\n');
#elif defined(__aarch64__)
  const auto* uc = static_cast<const ucontext_t*>(context);
  for (int i = 0; i < 31; ++i) {
    w.text("  x");
    w.dec(i);
    w.text(i < 10 ? "    " : "   ");
    w.hex(uc->uc_mcontext.regs[i]);
    if (i % 3 == 2) w.put('\n');
  }
  w.text("\n  sp    ");
  w.hex(uc->uc_mcontext.sp);
  w.text("  pc    ");
  w.hex(uc->uc_mcontext.pc);
  w.text("  pstate ");
  w.hex(uc->uc_mcontext.pstate);
  w.put('\n');
#else
  w.text("  (not recorded on this architecture)\n");
#endif
}

// Appends a whole file (such as /proc/self/maps) as it is.
void write_file_contents(dump_writer& w, const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    w.text("  (cannot be read)\n");
    return;
  }
  char buf[1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    w.text(buf, static_cast<size_t>(n));
  }
  ::close(fd);
}

struct linux_dirent64 {
  unsigned long long d_ino;
  long long d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[1];
};

// Thread ids and names from /proc/self/task (getdents64: opendir allocates).
void write_threads(dump_writer& w) {
  w.text("threads:\n");
  int dir = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    w.text("  (cannot be read)\n");
    return;
  }
  alignas(8) char buf[4096];
  for (;;) {
    long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (n <= 0) break;
    for (long pos = 0; pos < n;) {
      const auto* entry = reinterpret_cast<const linux_dirent64*>(buf + pos);
      pos += entry->d_reclen;
      if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
      w.text("  ");
      w.text(entry->d_name);
      w.put(' ');
      char comm_path[64];
      path_builder p{comm_path, sizeof comm_path};
      p.text("/proc/self/task/");
      p.text(entry->d_name);
      p.text("/comm");
      int fd = p.ok ? ::open(comm_path, O_RDONLY | O_CLOEXEC) : -1;
      if (fd >= 0) {
        char name[64];
        ssize_t got = ::read(fd, name, sizeof name);
        ::close(fd);
        while (got > 0 && (name[got - 1] == '\n' || name[got - 1] == '\0')) --got;
        if (got > 0) w.text(name, static_cast<size_t>(got));
      }
      w.put('\n');
    }
  }
  ::close(dir);
}

// Writes the dump file; `info`/`context` are null for an uncaught exception,
// whose description is in g_reason then.
void write_dump(int sig, const siginfo_t* info, const void* context) {
  if (g_folder[0] == '\0') return;
  std::tm now = civil_time_of(static_cast<long long>(::time(nullptr)) + g_utc_offset.load());
  char path[k_path_size];
  if (!format_dump_path(path, sizeof path, g_folder, now)) return;
  make_dump_folders();
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;  // given up silently: the process still ends
  {
    dump_writer w(fd);
    w.text("lumo crash dump\nprogram: ");
    w.text(g_exe[0] != '\0' ? g_exe : "(unknown)");
    w.text("\npid: ");
    w.dec(::getpid());
    w.text("\nthread: ");
    w.dec(::gettid());
    w.text("\ntime: ");
    w.dec_padded(now.tm_year + 1900, 4);
    w.put('-');
    w.dec_padded(now.tm_mon + 1, 2);
    w.put('-');
    w.dec_padded(now.tm_mday, 2);
    w.put(' ');
    w.dec_padded(now.tm_hour, 2);
    w.put(':');
    w.dec_padded(now.tm_min, 2);
    w.put(':');
    w.dec_padded(now.tm_sec, 2);
    w.text(" local (UTC");
    long off = g_utc_offset.load();
    w.put(off < 0 ? '-' : '+');
    if (off < 0) off = -off;
    w.dec_padded(off / 3600, 2);
    w.put(':');
    w.dec_padded(off % 3600 / 60, 2);
    w.text(")\nreason: ");
    if (info != nullptr) {
      w.text("signal ");
      w.dec(sig);
      w.text(" (");
      w.text(signal_name(sig));
      w.text("), code ");
      w.dec(info->si_code);
      if (info->si_code <= 0) {
        w.text(", sent by pid ");
        w.dec(info->si_pid);
      } else {
        w.text(", fault address ");
        w.hex(reinterpret_cast<unsigned long long>(info->si_addr));
      }
    } else {
      w.text(g_reason);
    }
    w.put('\n');
    write_registers(w, context);

    w.text("backtrace:\n");
    void* frames[k_max_frames];
    int count = ::backtrace(frames, k_max_frames);
    w.flush();
    if (count > 0) {
      ::backtrace_symbols_fd(frames, count, fd);
    } else {
      w.text("  (empty)\n");
    }
    write_threads(w);
    w.text("memory map:\n");
    write_file_contents(w, "/proc/self/maps");
    w.text("end of dump\n");
  }
  ::close(fd);
}

// Returns true when this thread is the one to write the dump.
bool claim_dump() {
  int expected = 0;
  if (g_state.compare_exchange_strong(expected, 1)) {
    g_writer.store(::gettid());
    return true;
  }
  return false;
}

void on_signal(int sig, siginfo_t* info, void* context) {
  // A watchdog: SIGALRM's default action ends the process even if the dump hangs.
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGALRM, &dfl, nullptr);
  ::alarm(k_watchdog_seconds);

  if (claim_dump()) {
    write_dump(sig, info, context);
    g_state.store(2);
  } else if (g_writer.load() != ::gettid()) {
    // Another thread is writing the dump: let it finish before the process
    // ends (bounded by the watchdog).
    while (g_state.load() == 1) {
      struct timespec pause{0, 10 * 1000 * 1000};
      ::nanosleep(&pause, nullptr);
    }
  }
  // End with the signal's default action so the parent sees how we died;
  // the signal stays blocked until this handler returns.
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
}

[[noreturn]] void on_terminate() {
  // Not in a signal handler: ordinary library calls are fine here.
  g_utc_offset.store(current_utc_offset());
  const char* type = nullptr;
  char* demangled = nullptr;
  const char* what = nullptr;
  std::exception_ptr current = std::current_exception();
  if (current) {
    if (const std::type_info* t = abi::__cxa_current_exception_type(); t != nullptr) {
      int status = 0;
      demangled = abi::__cxa_demangle(t->name(), nullptr, nullptr, &status);
      type = demangled != nullptr ? demangled : t->name();
    }
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
  }
  if (claim_dump()) {
    path_builder b{g_reason, sizeof g_reason};
    g_reason[0] = '\0';
    if (current) {
      b.text("uncaught exception ");
      b.text(type != nullptr ? type : "(unknown type)");
      if (what != nullptr) {
        b.text(": ");
        b.text(what);
      }
    } else {
      b.text("terminate called without an active exception");
    }
    write_dump(0, nullptr, nullptr);
    g_state.store(2);
  }
  std::free(demangled);
  std::abort();
}

}  // namespace

std::tm civil_time_of(long long seconds) {
  // Days from civil, inverted (the proleptic Gregorian calendar).
  long long days = seconds / 86400;
  long long rem = seconds % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  std::tm t{};
  t.tm_hour = static_cast<int>(rem / 3600);
  t.tm_min = static_cast<int>(rem % 3600 / 60);
  t.tm_sec = static_cast<int>(rem % 60);
  t.tm_wday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  long long z = days + 719468;
  long long era = (z >= 0 ? z : z - 146096) / 146097;
  long long doe = z - era * 146097;
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long y = yoe + era * 400;
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long long mp = (5 * doy + 2) / 153;
  long long d = doy - (153 * mp + 2) / 5 + 1;
  long long m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  t.tm_year = static_cast<int>(y - 1900);
  t.tm_mon = static_cast<int>(m - 1);
  t.tm_mday = static_cast<int>(d);
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  static const int k_days_before[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  t.tm_yday = k_days_before[m - 1] + static_cast<int>(d) - 1 + (leap && m > 2 ? 1 : 0);
  return t;
}

std::string crash_dump_path(const std::string& folder, const std::tm& local_time) {
  char path[k_path_size];
  if (!format_dump_path(path, sizeof path, folder.c_str(), local_time)) return {};
  return path;
}

void install_crash_handler() {
  if (g_installed.load()) return;

  std::string folder = wide_to_utf8(make_appdata_folder(u"lumo\\Student\\crashdump\\"));
  if (!copy_text(g_folder, sizeof g_folder, folder.c_str())) g_folder[0] = '\0';
  size_t len = ::strlen(g_folder);
  size_t rel = sizeof k_dump_relative - 1;
  g_folder_root_len = len >= rel && ::strcmp(g_folder + len - rel, k_dump_relative) == 0 ? len - rel : (len > 0 ? len - 1 : 0);
  ssize_t n = ::readlink("/proc/self/exe", g_exe, sizeof g_exe - 1);
  g_exe[n > 0 ? n : 0] = '\0';
  g_utc_offset.store(current_utc_offset());

  // backtrace() loads the unwinder on first use, which allocates: do it now.
  void* warm[4];
  ::backtrace(warm, 4);

  stack_t ss{};
  g_own_stack = false;
  if (::sigaltstack(nullptr, &g_old_stack) == 0 && (g_old_stack.ss_flags & SS_DISABLE) != 0) {
    ss.ss_sp = g_alt_stack;
    ss.ss_size = sizeof g_alt_stack;
    ss.ss_flags = 0;
    g_own_stack = ::sigaltstack(&ss, nullptr) == 0;
  }

  struct sigaction sa{};
  sa.sa_sigaction = on_signal;
  ::sigemptyset(&sa.sa_mask);
  // A second fault inside the handler then kills the process instead of recursing.
  for (int s : k_signals) ::sigaddset(&sa.sa_mask, s);
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  for (int i = 0; i < k_signal_count; ++i) ::sigaction(k_signals[i], &sa, &g_old_actions[i]);
  g_old_terminate = std::set_terminate(on_terminate);
  g_state.store(0);
  g_installed.store(true);
}

void restore_crash_handler() {
  if (!g_installed.load()) return;
  for (int i = 0; i < k_signal_count; ++i) ::sigaction(k_signals[i], &g_old_actions[i], nullptr);
  std::set_terminate(g_old_terminate);
  if (g_own_stack) {
    stack_t current{};
    // Only take the stack away when it is still ours and not in use.
    if (::sigaltstack(nullptr, &current) == 0 && current.ss_sp == g_alt_stack && (current.ss_flags & SS_ONSTACK) == 0) {
      stack_t off{};
      off.ss_flags = SS_DISABLE;
      ::sigaltstack(&off, nullptr);
    }
    g_own_stack = false;
  }
  g_installed.store(false);
}

bool crash_handler_installed() { return g_installed.load(); }

std::string crash_dump_folder() { return g_installed.load() ? std::string(g_folder) : std::string(); }
