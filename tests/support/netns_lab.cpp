/*
 * Moves a helper thread into a new network namespace, runs the test body there and waits for it to
 * end. The setup helpers run the ip tool through a shell, whose process inherits the calling
 * thread's namespace, so they belong inside the body.
 */
#include "support/netns_lab.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace brivex::test {

bool RunInNetworkNamespace(const std::function<void()>& body, std::string* why) {
  bool entered = false;
  std::string reason;
  // A thread of its own: the namespace belongs to that thread only, never to the test's.
  std::thread lab([&] {
    if (unshare(CLONE_NEWNET) != 0) {
      reason = std::string("cannot create a network namespace: ") + std::strerror(errno);
      return;
    }
    // Set before the body runs: the result tells whether the namespace was entered, not whether
    // the body's checks passed.
    entered = true;
    body();
  });
  lab.join();
  if (why != nullptr) *why = reason;
  return entered;
}

void RunNetworkLab(const std::function<void()>& body) {
  std::string why;
  if (RunInNetworkNamespace(body, &why)) return;
  const char* ci = std::getenv("CI");
  // FAIL() returns from the function, so the skip below is not reached.
  if (ci != nullptr && *ci != '\0') FAIL() << why << " (CI must run this test)";
  GTEST_SKIP() << why;
}

bool Ip(const std::string& args) {
  const std::string command = "ip " + args + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

bool SetUpBroadcastLab(const std::string& host_cidr) {
  // The order matters: the default route needs lab0 to exist and be up.
  return Ip("link set lo up") && Ip("link add lab0 type veth peer name lab1") &&
         Ip("link set lab0 up") && Ip("link set lab1 up") &&
         Ip("addr add " + host_cidr + " dev lab0") && Ip("route add default dev lab0");
}

}  // namespace brivex::test
