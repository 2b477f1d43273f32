#include "Dll_interface/connection_registry.h"

#include <mutex>
#include <unordered_map>

namespace dll {
namespace {

struct Registry {
  std::mutex lock;
  std::unordered_map<ComID, ConnectionPtr> live;
};

// Never destroyed: a connection the host did not close must not be torn down by static
// destruction at exit, while the event thread may still be running its callbacks.
Registry& TheRegistry() {
  static Registry* registry = new Registry;
  return *registry;
}

}  // namespace

void RegisterConnection(const ConnectionPtr& connection) {
  Registry& registry = TheRegistry();
  std::lock_guard guard(registry.lock);
  registry.live[HandleOf(connection)] = connection;
}

ConnectionPtr FindConnection(ComID id) {
  if (id == nullptr) return nullptr;
  Registry& registry = TheRegistry();
  std::lock_guard guard(registry.lock);
  auto found = registry.live.find(id);
  return found == registry.live.end() ? nullptr : found->second;
}

ConnectionPtr UnregisterConnection(ComID id) {
  if (id == nullptr) return nullptr;
  Registry& registry = TheRegistry();
  std::lock_guard guard(registry.lock);
  auto found = registry.live.find(id);
  if (found == registry.live.end()) return nullptr;
  ConnectionPtr connection = std::move(found->second);
  registry.live.erase(found);
  return connection;
}

}  // namespace dll
