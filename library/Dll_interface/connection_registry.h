// The live connections, by handle. A handle is an opaque number the registry hands out,
// never the same twice in a process (in a 32-bit build, not before 2^32 - 1 handles, and
// never one that is live), so a closed handle stays unknown even when a later
// connection takes over the memory of the closed one. A handle the host passes is only
// ever used after it has been found here, so a stale or made-up value is refused instead
// of being dereferenced, and the shared_ptr an export holds keeps the connection alive
// until the call ends even if another thread closes it meanwhile.
#pragma once

#include <cstdint>
#include <memory>

#include "Brivex_DLLInterface.h"

class CComManagement;

namespace dll {

using ConnectionPtr = std::shared_ptr<CComManagement>;

// Gives the connection a new handle (also kept with its host callbacks, which hand it
// back) and makes it live under it.
ComID RegisterConnection(const ConnectionPtr& connection);
// Null when the handle is null or not a live connection.
ConnectionPtr FindConnection(ComID id);

// Closing. The first close of a handle takes the connection out of use (FindConnection
// no longer finds it) and tears it down; a later close of the same handle, until the
// first has ended, is told so and may wait for it.
struct CloseTurn {
  ConnectionPtr connection;  // null when the handle is neither live nor being closed
  bool first = false;        // this caller tears it down, then calls EndClose
};
CloseTurn BeginClose(ComID id);
// The first close is done (from inside a callback: that callback has returned too): the
// handle is forgotten and the waiting closes go on.
void EndClose(ComID id);
// Returns once EndClose of that handle has been called (at once if it has).
void WaitClosed(ComID id);

// The next handle given is the one after `last`: for the tests of the count's wrap.
void SetLastHandleForTesting(uintptr_t last);

}  // namespace dll
