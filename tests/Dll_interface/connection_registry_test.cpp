// The registry's handle count where it wraps. A 32-bit build's count wraps after
// 2^32 - 1 handles; the count is set near the end of uintptr_t's range, so that the same
// cases run on 64-bit too.
#include "Dll_interface/connection_registry.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "Commanagement/Commanagement.h"

namespace {

uintptr_t KeyOf(ComID id) {
  return reinterpret_cast<uintptr_t>(id);
}

// Connections made live under a handle (never opened), taken out again at the end.
struct Registered {
  std::vector<ComID> handles;
  std::vector<dll::ConnectionPtr> connections;
  ComID Add() {
    connections.push_back(std::make_shared<CComManagement>(InitialTestCapture{8, 0, 2, 5, 0, 0}));
    handles.push_back(dll::RegisterConnection(connections.back()));
    return handles.back();
  }
  ~Registered() {
    for (ComID handle : handles) {
      if (dll::BeginClose(handle).first) dll::EndClose(handle);
    }
  }
};

TEST(ConnectionRegistry, TheHandleCountWrapsPastNullAndPastLiveHandles) {
  Registered registered;
  dll::SetLastHandleForTesting(0);
  const ComID first = registered.Add();
  ASSERT_EQ(KeyOf(first), 1u);
  const dll::ConnectionPtr first_connection = registered.connections.back();

  // Each case's connection stays live for the cases after it.
  const struct {
    const char* what;
    uintptr_t last;
    uintptr_t expected;
  } cases[] = {
      {"the count's last value is a handle too", UINTPTR_MAX - 1, UINTPTR_MAX},
      {"past 0 (null) and handle 1, live", UINTPTR_MAX, 2},
      {"past handles 1 and 2, both live", 0, 3},
  };
  for (const auto& c : cases) {
    dll::SetLastHandleForTesting(c.last);
    const ComID handle = registered.Add();
    EXPECT_EQ(KeyOf(handle), c.expected) << c.what;
    EXPECT_EQ(dll::FindConnection(handle).get(), registered.connections.back().get()) << c.what;
  }
  // The first connection still has its handle to itself.
  EXPECT_EQ(dll::FindConnection(first).get(), first_connection.get());
}

}  // namespace
