// The process's wake-up clock: posts a message to a window when a deadline has come.
// Loops that run inside a host's message loop cannot wait on a timer handle themselves,
// so one library thread waits for all of them on a high-resolution waitable timer
// (about 1 ms) and wakes each loop with a message at its earliest deadline.
#pragma once

#include <windows.h>

#include <chrono>

namespace platform::win32 {

using Clock = std::chrono::steady_clock;

// Posts `message` to `window` once `when` has come (at once if it has already). One
// request per window: a new one replaces the one before.
void PostMessageAt(HWND window, UINT message, Clock::time_point when);
// Drops the window's request, if any; no message of it is posted afterwards.
void CancelMessageAt(HWND window);

}  // namespace platform::win32
