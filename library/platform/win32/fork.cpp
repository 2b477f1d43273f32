#include "platform/fork.h"

namespace platform {

// Windows has no fork(): a new process starts with fresh state, so there is nothing to
// hand over and no handler ever runs.
void RunInForkedChildren(void (*)()) {}

}  // namespace platform
