// A network-namespace lab for tests that broadcast or ping: the traffic stays inside a
// namespace that the test itself created.
#pragma once

#include <functional>
#include <string>

namespace brivex::test {

// Runs `body` on a thread of its own that first enters a fresh network namespace (only a
// down loopback exists there); threads and processes it starts inherit the namespace.
// False, with the reason in *why, when the process may not create one.
bool RunInNetworkNamespace(const std::function<void()>& body, std::string* why);

// A test's lab: runs `body` through RunInNetworkNamespace. Where no namespace can be made
// the test is skipped with the reason, except under CI (`CI` set), which must run every
// lab: there the test fails.
void RunNetworkLab(const std::function<void()>& body);

// Runs "ip <args>" in the calling thread's namespace; true when it exits with status 0.
bool Ip(const std::string& args);

// In the calling thread's namespace: loopback up, and a veth pair lab0/lab1 (up) with
// `host_cidr` (for example "10.77.0.1/24") on lab0 and a default route through it, so
// 255.255.255.255 can be sent to. Modules bind further addresses added with
// Ip("addr add <a>/24 dev lab0").
bool SetUpBroadcastLab(const std::string& host_cidr);

}  // namespace brivex::test
