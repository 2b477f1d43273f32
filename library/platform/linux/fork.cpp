#include "platform/fork.h"

#include <pthread.h>

namespace platform {

void RunInForkedChildren(void (*handler)()) {
  // Fails only for lack of memory at load; a library that cannot register keeps working
  // in the parent, as before.
  ::pthread_atfork(nullptr, nullptr, handler);
}

}  // namespace platform
