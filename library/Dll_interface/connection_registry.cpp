#include "Dll_interface/connection_registry.h"

#include <cstdint>
#include <unordered_map>

#include "Commanagement/Commanagement.h"
#include "platform/fork.h"
#include "platform/thread_annotations.h"

namespace dll {
namespace {

struct Entry {
  ConnectionPtr connection;
  bool closing = false;  // a close has begun; no longer handed to the exports
};

struct Registry {
  platform::Mutex lock;
  platform::CondVar closed;  // an entry has gone
  // The last handle given. 64 bits do not wrap within a process's life, so no handle
  // is ever given twice there. The 32 bits of a 32-bit build do, after 2^32 - 1 handles:
  // the count then goes on past 0 (null means no connection) and past every handle still
  // live, so a live connection never shares its handle.
  uintptr_t last_handle GUARDED_BY(lock) = 0;
  std::unordered_map<uintptr_t, Entry> live GUARDED_BY(lock);
};

static_assert(sizeof(uintptr_t) == sizeof(ComID), "a handle fills the pointer-sized ComID");

Registry*& RegistrySlot() {
  static Registry* registry = nullptr;
  return registry;
}

// In a child after fork() the parent's connections are not the child's: their threads
// and their event loop stayed in the parent. The child starts with an empty registry, so
// their handles are refused like any stale handle, and their objects are left alone
// (never destroyed, so nothing the parent still uses, its sockets included, is touched).
// Handles go on from the last one given, so none is given twice in the child either.
// Unlocked: the child runs alone, and the inherited lock may have been held at the fork.
void StartAfreshInForkedChild() NO_THREAD_SAFETY_ANALYSIS {
  Registry* inherited = RegistrySlot();
  if (inherited == nullptr) return;
  auto* fresh = new Registry;
  fresh->last_handle = inherited->last_handle;
  RegistrySlot() = fresh;
}

// Never destroyed: a connection the host did not close must not be torn down by static
// destruction at exit, while the event thread may still be running its callbacks.
Registry& TheRegistry() {
  static const bool created = [] {
    RegistrySlot() = new Registry;
    platform::RunInForkedChildren(&StartAfreshInForkedChild);
    return true;
  }();
  (void)created;
  return *RegistrySlot();
}

uintptr_t KeyOf(ComID id) {
  return reinterpret_cast<uintptr_t>(id);
}

}  // namespace

ComID RegisterConnection(const ConnectionPtr& connection) {
  Registry& registry = TheRegistry();
  platform::MutexLock guard(registry.lock);
  // At most one step more than there are live handles.
  uintptr_t key = ++registry.last_handle;
  while (key == 0 || registry.live.count(key) != 0) key = ++registry.last_handle;
  // The handle is an opaque number, never an address: nothing ever dereferences it.
  const ComID handle = reinterpret_cast<ComID>(key);
  connection->Host().SetHandle(handle);
  registry.live[key] = Entry{connection, false};
  return handle;
}

ConnectionPtr FindConnection(ComID id) {
  if (id == nullptr) return nullptr;
  Registry& registry = TheRegistry();
  platform::MutexLock guard(registry.lock);
  auto found = registry.live.find(KeyOf(id));
  if (found == registry.live.end() || found->second.closing) return nullptr;
  return found->second.connection;
}

CloseTurn BeginClose(ComID id) {
  if (id == nullptr) return {};
  Registry& registry = TheRegistry();
  platform::MutexLock guard(registry.lock);
  auto found = registry.live.find(KeyOf(id));
  if (found == registry.live.end()) return {};
  const bool first = !found->second.closing;
  found->second.closing = true;
  return {found->second.connection, first};
}

void EndClose(ComID id) {
  Registry& registry = TheRegistry();
  ConnectionPtr connection;  // let go outside the lock: it may be the last owner
  {
    platform::MutexLock guard(registry.lock);
    auto found = registry.live.find(KeyOf(id));
    if (found == registry.live.end()) return;
    connection = std::move(found->second.connection);
    registry.live.erase(found);
  }
  registry.closed.notify_all();
}

void SetLastHandleForTesting(uintptr_t last) {
  Registry& registry = TheRegistry();
  platform::MutexLock guard(registry.lock);
  registry.last_handle = last;
}

void WaitClosed(ComID id) {
  Registry& registry = TheRegistry();
  platform::MutexLock guard(registry.lock);
  while (registry.live.count(KeyOf(id)) != 0) registry.closed.wait(guard);
}

}  // namespace dll
