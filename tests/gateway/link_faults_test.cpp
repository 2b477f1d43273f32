// The gateway through one module's link faults: its traffic dropped by nftables (a pulled
// cable) for less and for more than the gateway's and the library's bounds, and its answers
// delayed by the simulator (a slow link). Broker, simulated modules and gateway run inside
// a network namespace the test creates, each module on a loopback address of its own, so a
// rule on one address cuts that module only.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gateway/gateway_harness.h"
#include "support/netns_lab.h"

namespace brivex::test {
namespace {

using Clock = std::chrono::steady_clock;

bool Nft(const std::string& args) {
  return std::system(("nft " + args + " >/dev/null 2>&1").c_str()) == 0;
}

// Every packet to or from `address` dropped while it exists: the gateway's requests and
// the module's answers alike.
class PulledCable {
 public:
  explicit PulledCable(const std::string& address) {
    pulled_ = Nft("add table ip lab_drop") &&
              Nft("add chain ip lab_drop out "
                  "'{ type filter hook output priority 0; policy accept; }'") &&
              Nft("add rule ip lab_drop out ip daddr " + address + " drop") &&
              Nft("add rule ip lab_drop out ip saddr " + address + " drop");
  }
  ~PulledCable() { Nft("delete table ip lab_drop"); }
  PulledCable(const PulledCable&) = delete;
  PulledCable& operator=(const PulledCable&) = delete;
  bool pulled() const { return pulled_; }

 private:
  bool pulled_ = false;
};

struct LabModule {
  std::string name, address;
  std::unique_ptr<sim::SimulatedModule> sim;
  uint16_t inputs = 0;
};

enum class Fault { CablePulled, AnswersDelayed };

struct Case {
  const char* name;  // each case faults a module of its own, named after it
  Fault fault;
  int delay_ms;   // AnswersDelayed: how late each answer leaves
  int hold_ms;    // how long the fault lasts; 0: until the module is reported offline
  bool offline;   // the gateway reports the module offline meanwhile
  bool reopened;  // the library gave the link up, so the gateway opened a new one
};

// Polled every 200 ms: the gateway calls a module offline after a few seconds without a
// reply; the library waits 3 s for an answer and gives a connection up after 10 s without
// acknowledgement.
const Case kCases[] = {
    // Shorter than any bound: nothing to report, the change made meanwhile follows.
    {"short", Fault::CablePulled, 0, 1000, false, false},
    // Until the gateway says offline; TCP rides it out, replies come again on the same link.
    {"long", Fault::CablePulled, 0, 0, true, false},
    // Past the library's dead-link bound: the connection is opened again, with backoff.
    {"dead", Fault::CablePulled, 0, 14000, true, true},
    // Every answer after the library's wait: no reply at all reaches the gateway.
    {"late", Fault::AnswersDelayed, 4000, 9000, true, false},
    // Slow, but within the library's wait: every answer is delivered, a poll each 2.7 s.
    {"slow", Fault::AnswersDelayed, 2500, 9000, false, false},
};

// Lines of the gateway's log about `module`.
int LinesAbout(const std::string& log, const std::string& module) {
  std::istringstream in(log);
  int count = 0;
  for (std::string line; std::getline(in, line);)
    count += line.find("module " + module + ":") != std::string::npos;
  return count;
}

// Waits until `topic` got `payload` after its first `seen` messages.
bool WaitNew(const Client& client, const std::string& topic, size_t seen,
             const std::string& payload, milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  for (;;) {
    const std::vector<Message> got = client.Received(topic);
    for (size_t n = seen; n < got.size(); ++n)
      if (got[n].payload == payload) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
}

// The last messages and the gateway's log, for a failure.
std::string Context(const Client& client, const Gateway& gateway) {
  const std::vector<Message> all = client.All();
  std::string text = "last messages:\n";
  for (size_t n = all.size() > 60 ? all.size() - 60 : 0; n < all.size(); ++n)
    text += "  " + all[n].topic + " " + all[n].payload + "\n";
  return text + "gateway log:\n" + gateway.Log();
}

// Input 5 of every module but `faulty` flipped: each change reaches the broker within a
// few periods, whatever the faulty one does. False when one did not.
bool ExpectOthersFlow(std::vector<LabModule>& modules, const LabModule& faulty, Client& client,
                      const Gateway& gateway) {
  struct Pending {
    std::string topic, payload;
    size_t seen;
  };
  std::vector<Pending> pending;
  for (LabModule& m : modules) {
    if (&m == &faulty) continue;
    const std::string topic = "cell/" + m.name + "/di/5";
    const size_t seen = client.Received(topic).size();
    m.inputs = static_cast<uint16_t>(m.inputs ^ 0x0020);
    m.sim->SetInputs(m.inputs);
    pending.push_back({topic, (m.inputs & 0x0020) != 0 ? "ON" : "OFF", seen});
  }
  bool all = true;
  for (const Pending& p : pending) {
    const bool followed = WaitNew(client, p.topic, p.seen, p.payload, milliseconds(1500));
    EXPECT_TRUE(followed) << p.topic << " did not follow while another module was faulty\n"
                          << Context(client, gateway);
    all = all && followed;
  }
  return all;
}

void RunCase(const Case& c, std::vector<LabModule>& modules, Client& client,
             const Gateway& gateway) {
  LabModule* found = nullptr;
  for (LabModule& m : modules)
    if (m.name == c.name) found = &m;
  ASSERT_NE(found, nullptr);
  LabModule& faulty = *found;
  const std::string base = "cell/" + faulty.name + "/";
  client.Clear();
  const size_t log_from = gateway.Log().size();
  const int accepted = faulty.sim->GetCounters().main_clients_accepted;

  std::unique_ptr<PulledCable> cable;
  if (c.fault == Fault::CablePulled) {
    cable = std::make_unique<PulledCable>(faulty.address);
    ASSERT_TRUE(cable->pulled());
  } else {
    sim::Faults faults;
    faults.reply_delay_ms = c.delay_ms;
    faulty.sim->SetFaults(faults);
  }
  const Clock::time_point began = Clock::now();
  // An input that changes at the module while its link is faulty.
  faulty.inputs = static_cast<uint16_t>(faulty.inputs | 0x0080);
  faulty.sim->SetInputs(faulty.inputs);

  auto offline_seen = [&] {
    for (const Message& m : client.Received(base + "status"))
      if (m.payload == "offline") return true;
    return false;
  };
  const Clock::time_point hold_end = began + milliseconds(c.hold_ms > 0 ? c.hold_ms : 15000);
  while (Clock::now() < hold_end) {
    if (!ExpectOthersFlow(modules, faulty, client, gateway)) break;
    if (c.hold_ms == 0 && offline_seen()) break;
    std::this_thread::sleep_for(milliseconds(300));
  }
  // The fault ends.
  cable.reset();
  faulty.sim->SetFaults({});
  const Clock::time_point restored = Clock::now();
  const double held = std::chrono::duration<double>(restored - began).count();
  SCOPED_TRACE("fault held " + std::to_string(held) + " s");

  if (c.offline) {
    ASSERT_TRUE(offline_seen()) << Context(client, gateway);
    const std::optional<std::string> reason = client.WaitFor(base + "status/reason");
    ASSERT_TRUE(reason);
    EXPECT_FALSE(reason->empty());
    EXPECT_NE(gateway.Log().find("module " + faulty.name + ": lost", log_from), std::string::npos)
        << gateway.Log();
    // Back within a few reopening delays (0.5 s doubling; a few opens fail while the cable
    // is still out), far from the 30 s ceiling.
    ASSERT_TRUE(WaitNew(client, base + "status", 0, "online", milliseconds(20000)))
        << Context(client, gateway);
    // While it was offline nothing of it was published as if it were current (the values
    // read on its return go out just before its "online", so that they are there for whoever
    // reacts to it: that run of them is not looked at).
    // Its retained snapshot says it is offline too, for whoever reads only that.
    std::vector<Message> all = client.All();
    for (size_t k = 0, gone_at = all.size(); k < all.size(); ++k) {
      if (all[k].topic != base + "status") continue;
      if (all[k].payload == "offline") gone_at = k;
      if (all[k].payload != "online" || gone_at == all.size()) continue;
      auto returning = [&](const Message& m) {
        if (m.topic.rfind(base, 0) != 0 || m.topic == base + "status/reason")
          return true;  // not looked at
        if (m.topic == base + "status") return false;
        return m.topic != base + "state" ||
               nlohmann::json::parse(m.payload, nullptr, false).value("status", "") == "online";
      };
      size_t run = k;
      while (run > gone_at + 1 && returning(all[run - 1])) --run;
      all.erase(all.begin() + static_cast<std::ptrdiff_t>(run),
                all.begin() + static_cast<std::ptrdiff_t>(k));
      break;
    }
    bool gone = false, snapshot_says_offline = false;
    for (const Message& m : all) {
      if (m.topic == base + "status") {
        gone = m.payload == "offline";
        if (!gone) break;
      } else if (gone && m.topic == base + "state") {
        const nlohmann::json state = nlohmann::json::parse(m.payload, nullptr, false);
        snapshot_says_offline = state.is_object() && state.value("status", "") == "offline";
        EXPECT_TRUE(snapshot_says_offline) << m.payload;
      } else if (gone && m.topic.rfind(base, 0) == 0 && m.topic != base + "status/reason" &&
                 m.topic.rfind(base + "do/", 0) != 0) {
        ADD_FAILURE() << m.topic << " " << m.payload << " published while offline";
      }
    }
    EXPECT_TRUE(snapshot_says_offline) << Context(client, gateway);
    EXPECT_NE(gateway.Log().find("module " + faulty.name + ": back", log_from), std::string::npos)
        << gateway.Log();
  } else {
    EXPECT_TRUE(client.Received(base + "status").empty())
        << "a fault within the bounds changed the status\n"
        << Context(client, gateway);
  }
  // The change made during the fault arrives, in the snapshot too.
  EXPECT_TRUE(client.WaitPayload(base + "di/7", "ON", milliseconds(10000)))
      << Context(client, gateway);
  EXPECT_TRUE(client.WaitFor(
      base + "state",
      [](const Message& m) {
        const nlohmann::json state = nlohmann::json::parse(m.payload, nullptr, false);
        if (!state.is_object() || !state.contains("inputs") || state["inputs"].size() != 16)
          return false;
        return state.value("status", "") == "online" && state["inputs"][7] == true;
      },
      milliseconds(5000)))
      << Context(client, gateway);
  ExpectOthersFlow(modules, faulty, client, gateway);

  // No other module went offline meanwhile.
  for (const LabModule& m : modules) {
    if (&m == &faulty) continue;
    EXPECT_TRUE(client.Received("cell/" + m.name + "/status").empty())
        << m.name << " changed status\n"
        << Context(client, gateway);
  }

  const int reopens = faulty.sim->GetCounters().main_clients_accepted - accepted;
  if (c.reopened) {
    EXPECT_GE(reopens, 1);
  } else {
    EXPECT_EQ(reopens, 0) << "the connection was opened again";
  }

  // A transition is a line or two, never a line per poll: the fault spanned dozens.
  const std::string log = gateway.Log().substr(log_from);
  EXPECT_LE(LinesAbout(log, faulty.name), 4) << log;
}

void LinkFaultsLab() {
  ASSERT_TRUE(Ip("link set lo up"));
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const int port = FreeLoopbackPort();
  Broker broker(dir, port);
  ASSERT_TRUE(broker.Start());

  std::vector<LabModule> modules;
  std::string config = MqttSection(port, "cell");
  std::vector<std::string> names;
  for (const Case& c : kCases) names.emplace_back(c.name);
  names.insert(names.end(), {"calm1", "calm2"});
  for (size_t n = 0; n < names.size(); ++n) {
    LabModule m;
    m.name = names[n];
    m.address = "127.0.0." + std::to_string(2 + n);
    sim::Options options;
    options.address = m.address;
    options.identity.mac[5] = static_cast<uint8_t>(0x70 + n);
    m.sim = std::make_unique<sim::SimulatedModule>(options);
    std::string error;
    ASSERT_TRUE(m.sim->Start(&error)) << error;
    m.sim->SetInputs(0);
    config += ModuleSection(m.name, m.address, "period_ms = 200\nanalog_inputs = []");
    modules.push_back(std::move(m));
  }

  Client client(port);
  ASSERT_TRUE(client.Subscribe("cell/#"));
  Gateway gateway(dir, config);
  ASSERT_TRUE(gateway.Start());
  for (const LabModule& m : modules)
    ASSERT_TRUE(client.WaitPayload("cell/" + m.name + "/status", "online", milliseconds(20000)))
        << m.name << "\n"
        << Context(client, gateway);

  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RunCase(c, modules, client, gateway);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(GatewayLinkFaults, PulledCableAndSlowAnswersCostNoOtherModule) {
  RunNetworkLab(LinkFaultsLab);
}

}  // namespace
}  // namespace brivex::test
