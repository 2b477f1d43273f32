// Opening connections until the process runs out of descriptors: the open that fails
// says so in its own message, with the system's text, instead of blaming the module.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Brivex_DLLInterface.h"
#include "Dll_interface/host_api.h"
#include "Dll_interface/live_host.h"
#include "support/sim_fixture.h"

namespace {

void OnData(void*, const RegisterImage*, ComID) {}
void OnEvent(void*, int32_t, ComID) {}

TEST(DescriptorLimit, TheOpenThatRunsOutSaysTooManyOpenFiles) {
  auto sim = brivex::test::StartSimulatorOnFreeLoopback();
  ASSERT_TRUE(sim);
  const std::vector<int32_t> ip = exports_test::AddressValues(sim->Address());
  // The library's loop and log exist before the limit comes down.
  ComID first = nullptr;
  ASSERT_TRUE(
      _Brivex_OpenConnection_MAINPORT(ip.data(), &OnData, nullptr, &OnEvent, nullptr, &first))
      << LastError();
  _Brivex_CloseConnection(&first);

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowest_free = dup(0);
  ASSERT_GE(lowest_free, 0);
  close(lowest_free);
  // Room for a few connections: each takes one descriptor here and one in the module,
  // which runs in this process too.
  constexpr int kRoom = 24;
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free + kRoom);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::vector<ComID> ids(kRoom, nullptr);
  int opened = 0;
  std::string refusal;
  for (ComID& id : ids) {
    if (!_Brivex_OpenConnection_MAINPORT(ip.data(), &OnData, nullptr, &OnEvent, nullptr, &id)) {
      refusal = LastError();
      break;
    }
    ++opened;
  }
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  for (ComID& id : ids) _Brivex_CloseConnection(&id);

  EXPECT_GE(opened, 4);
  EXPECT_NE(refusal.find("Too many open files"), std::string::npos) << refusal;
  EXPECT_EQ(refusal.find("Initial Test failed"), std::string::npos) << refusal;
}

}  // namespace
