// Window handle, message parameter types and the message numbers every window shares.
#pragma once

#include <cstdint>

using UINT = unsigned int;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using UINT_PTR = std::uintptr_t;

// An opaque window handle: an id in the platform's handle registry, never a
// pointer to anything. Any thread may hold, copy and post to one.
struct window_handle_tag;
using HWND = window_handle_tag*;

constexpr UINT WM_MOVE = 0x0003;
constexpr UINT WM_SIZE = 0x0005;
constexpr UINT WM_ACTIVATE = 0x0006;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_NCLBUTTONDBLCLK = 0x00A3;
constexpr UINT WM_KEYDOWN = 0x0100;  // wParam the virtual key
constexpr WPARAM VK_RETURN = 0x0D;
constexpr WPARAM VK_ESCAPE = 0x1B;
constexpr UINT WM_TIMER = 0x0113;
constexpr UINT WM_SYSCOMMAND = 0x0112;
constexpr UINT WM_USER = 0x0400;

constexpr WPARAM SC_MINIMIZE = 0xF020;
constexpr WPARAM SC_MAXIMIZE = 0xF030;
constexpr WPARAM SC_RESTORE = 0xF120;

// Messages that cross the programs' modules (all posted).
constexpr UINT WM_CLASSROOM_LOGGED_IN = WM_USER + 5001;  // 6025
constexpr UINT WM_CLOCK_TICK = WM_USER + 5002;
constexpr UINT WM_PEN_CONNECTED = WM_USER + 5003;
constexpr UINT WM_PEN_DISCONNECTED = WM_USER + 5004;
constexpr UINT WM_POPUP_CLOSED = WM_USER + 5005;
constexpr UINT WM_GATHER_ANSWER = WM_USER + 5006;
constexpr UINT WM_CLASSROOM_LINK = WM_USER + 5007;  // wParam 0 link up, 1 link lost
constexpr UINT WM_CLASSROOM_CONNECT_FAILED = WM_USER + 5008;
constexpr UINT WM_QUESTION_PUSHED = WM_USER + 5009;
constexpr UINT WM_QUESTION_REPUSHED = WM_USER + 5010;
constexpr UINT WM_CLASS_ENDED = WM_USER + 5011;
constexpr UINT WM_FLOAT_SUBMIT = WM_USER + 5012;
constexpr UINT WM_FLOAT_CLEAN = WM_USER + 5013;
constexpr UINT WM_FLOAT_CLOSE = WM_USER + 5014;  // 6038
// A window's background work has a result (see student/background_work.h).
constexpr UINT WM_WORK_DONE = WM_USER + 5190;
constexpr UINT WM_DOWNLOAD_DONE = WM_USER + 9000;  // 10024; wParam task id, lParam 1 or 0
constexpr UINT WM_UNPACK_RESULT = WM_USER + 8889;  // 9913; lParam 1 or 0

static_assert(WM_CLASSROOM_LOGGED_IN == 6025 && WM_FLOAT_CLOSE == 6038);
static_assert(WM_DOWNLOAD_DONE == 10024 && WM_UNPACK_RESULT == 9913);
