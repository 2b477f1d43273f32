// A child process made by fork() has only the thread that called fork(): state owned by
// the parent's other threads (the event thread, a lock one of them held) is dead there.
// Handlers registered here give such state a fresh start in the child.
#pragma once

namespace platform {

// Runs `handler` in every child process, on its only thread, right after fork() returns
// there and before the child goes on; handlers run in the order they were registered.
// A handler must only reset or replace state, never wait for another thread.
void RunInForkedChildren(void (*handler)());

}  // namespace platform
