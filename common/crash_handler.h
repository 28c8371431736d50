// Crash dumps for both programs: a fatal signal or an uncaught exception leaves
// one dump file in the crash-dump folder, then the process ends.
//
// Each program gets the handler in place before main by linking the object
// library `lumo_crash_handler_install` directly (see common/CMakeLists.txt);
// that object installs it during static initialisation and restores the
// previous handlers at exit. Faults on any thread are caught; a stack overflow
// only on the installing (main) thread, the one with the alternate stack.
//
// The dump is text: program, pid, thread, local time, the reason (signal with
// code and fault address, or the uncaught exception's type and message), the
// registers, a backtrace (function names for exported symbols, otherwise
// module+offset, to be resolved offline against the memory map), the threads
// and /proc/self/maps. Nothing is logged: the dump is the only output. Two
// crashes within the same second overwrite one file.
#pragma once

#include <ctime>
#include <string>

// Computes the crash-dump folder from the data folder as it is now
// (make_appdata_folder of "lumo\Student\crashdump\"), then handles SIGSEGV,
// SIGBUS, SIGILL, SIGFPE and SIGABRT on an alternate stack of the calling
// thread (so a stack overflow there is caught) and replaces the terminate
// handler. Remembers what it replaced. A second call does nothing. Call from
// one thread before others start (static initialisation or the start of main).
void install_crash_handler();

// Puts back the signal actions, terminate handler and alternate stack that
// were in place before install_crash_handler; nothing when not installed.
// Runs by itself at exit for programs that link the installer object.
void restore_crash_handler();

// Whether the handler is installed now.
bool crash_handler_installed();

// The folder the handler writes into, with a trailing "/"; empty when not
// installed.
std::string crash_dump_folder();

// `folder` followed by "_YYYY-MM-DD_H_MM_SS.dmp" for the given local time
// (the hour is not zero-padded; `folder` should end with a separator). Empty
// when the result would exceed the handler's path limit (4095 bytes).
std::string crash_dump_path(const std::string& folder, const std::tm& local_time);

// Breaks seconds since the epoch down into calendar fields as UTC (year, month,
// day, hour, minute, second, weekday, day of the year), without locks or
// allocation: the handler adds the local offset captured at install to the
// current time and breaks it down with this.
std::tm civil_time_of(long long seconds_since_epoch);
