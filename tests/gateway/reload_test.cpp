// SIGHUP: the gateway reads its configuration file again and applies the difference,
// checked on a real broker, in its log and on the service notification socket.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "gateway/gateway_harness.h"
#include "gtest/gtest.h"
#include "support/sim_fixture.h"

namespace brivex::test {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// "keep" never changes across the reloads: its status and inputs must not be published
// again. "gone" is removed, "moved" gets a new address (a module of other inputs there),
// "fresh" is added.
class ReloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    port_ = FreeLoopbackPort();
    broker_ = std::make_unique<Broker>(dir_, port_);
    ASSERT_TRUE(broker_->Start());
    for (auto* module : {&keep_, &gone_, &moved_old_, &moved_new_, &fresh_}) {
      *module = StartSimulatorOnFreeLoopback();
      ASSERT_TRUE(*module);
    }
    keep_->SetInputs(0x0001);
    gone_->SetInputs(0x0001);
    moved_old_->SetInputs(0x0001);
    moved_new_->SetInputs(0x0002);
  }

  std::string Keep() const {
    return ModuleSection("keep", keep_->Address(), "period_ms = 50\ncommandable_outputs = [0]");
  }
  std::string Gone() const { return ModuleSection("gone", gone_->Address(), "period_ms = 50"); }
  std::string Moved(const sim::SimulatedModule& at, const std::string& extra = "") const {
    return ModuleSection("moved", at.Address(),
                         "period_ms = 50\ncommandable_outputs = [0]\n" + extra);
  }
  std::string Fresh() const { return ModuleSection("fresh", fresh_->Address(), "period_ms = 50"); }

  // Starts the gateway on `config`, with a notification socket, all modules online.
  void StartGateway(const std::string& config, const std::vector<std::string>& online) {
    gateway_ = std::make_unique<Gateway>(dir_, config);
    ASSERT_TRUE(gateway_->Start({"NOTIFY_SOCKET=" + notify_.path()}));
    ASSERT_EQ(notify_.Next(milliseconds(5000)), "READY=1") << gateway_->Log();
    watch_ = std::make_unique<Client>(port_);
    ASSERT_TRUE(watch_->Subscribe("plant/#"));
    for (const std::string& name : online)
      ASSERT_TRUE(watch_->WaitPayload("plant/" + name + "/status", "online")) << name << "\n"
                                                                              << Context();
  }

  // Writes `config` over the file, sends SIGHUP, and waits for the reload's end as systemd
  // would: RELOADING=1 with the time it began, then READY=1.
  void Reload(const std::string& config) {
    dir_.Write("gateway.toml", config);
    gateway_->Signal(SIGHUP);
    const std::optional<std::string> reloading = notify_.Next(milliseconds(5000));
    ASSERT_TRUE(reloading) << gateway_->Log();
    EXPECT_EQ(reloading->rfind("RELOADING=1\nMONOTONIC_USEC=", 0), 0u) << *reloading;
    EXPECT_EQ(notify_.Next(milliseconds(15000)), "READY=1") << gateway_->Log();
  }

  std::string Context() const {
    return "received:\n" + watch_->Dump() + "gateway log:\n" + gateway_->Log();
  }

  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Broker> broker_;
  std::unique_ptr<sim::SimulatedModule> keep_, gone_, moved_old_, moved_new_, fresh_;
  NotifySocket notify_{dir_};
  std::unique_ptr<Gateway> gateway_;
  std::unique_ptr<Client> watch_;
};

TEST_F(ReloadTest, EachKindOfChangeOnTheBrokerAndInTheLog) {
  const std::string mqtt = MqttSection(port_, "plant");
  ASSERT_NO_FATAL_FAILURE(
      StartGateway(mqtt + Keep() + Gone() + Moved(*moved_old_), {"keep", "gone", "moved"}));
  ASSERT_EQ(watch_->WaitFor("plant/moved/di/0"), "ON") << Context();
  ASSERT_EQ(watch_->WaitFor("plant/gone/di/0"), "ON") << Context();

  auto retained = [](const Message& m) { return m.retained; };
  struct Case {
    const char* what;
    std::string file;
    const char* log;  // in the gateway's log after the reload
    std::function<void()> check;
  };
  const Case cases[] = {
      {"same file", mqtt + Keep() + Gone() + Moved(*moved_old_),
       "reloaded: 0 added, 0 removed, 0 changed, 3 unchanged",
       [&] {
         EXPECT_FALSE(watch_->WaitFor("plant/gone/status", nullptr, milliseconds(500)));
         EXPECT_TRUE(watch_->Received("plant/moved/status").empty());
       }},
      {"module added", mqtt + Keep() + Gone() + Moved(*moved_old_) + Fresh(),
       "reloaded: 1 added (fresh), 0 removed, 0 changed, 3 unchanged",
       [&] {
         EXPECT_TRUE(watch_->WaitPayload("plant/fresh/status", "online")) << Context();
         EXPECT_TRUE(watch_->WaitFor("plant/fresh/di/0"));
       }},
      {"module removed", mqtt + Keep() + Moved(*moved_old_) + Fresh(),
       "reloaded: 0 added, 1 removed (gone), 0 changed, 3 unchanged",
       [&] {
         EXPECT_TRUE(watch_->WaitPayload("plant/gone/status", "offline")) << Context();
         EXPECT_EQ(watch_->WaitFor("plant/gone/status/reason"), "removed from the configuration");
         // Its values are cleared on the broker: a late subscriber finds only the status.
         Client late(port_);
         ASSERT_TRUE(late.Subscribe("plant/gone/#"));
         EXPECT_EQ(late.WaitFor("plant/gone/status", retained), "offline");
         EXPECT_FALSE(late.WaitFor("plant/gone/di/0", nullptr, milliseconds(300))) << late.Dump();
         EXPECT_FALSE(late.WaitFor("plant/gone/state", nullptr, milliseconds(100)));
         // Nobody polls it any more.
         watch_->Clear();
         gone_->SetInputs(0x0003);
         EXPECT_FALSE(watch_->WaitFor("plant/gone/di/1", nullptr, milliseconds(500)));
       }},
      {"address changed", mqtt + Keep() + Moved(*moved_new_) + Fresh(),
       "reloaded: 0 added, 0 removed, 1 changed (moved), 2 unchanged",
       [&] {
         EXPECT_TRUE(watch_->WaitPayload("plant/moved/status", "online")) << Context();
         EXPECT_EQ(watch_->WaitFor("plant/moved/di/1"), "ON") << Context();
         EXPECT_EQ(watch_->WaitFor("plant/moved/di/0"), "OFF");
       }},
      {"analog input taken out",
       mqtt + Keep() + Moved(*moved_new_, "analog_inputs = [0]") + Fresh(),
       "reloaded: 0 added, 0 removed, 1 changed (moved), 2 unchanged",
       [&] {
         EXPECT_TRUE(watch_->WaitPayload("plant/moved/status", "online")) << Context();
         // ai/1 to ai/15 no longer published: cleared; ai/0 still there. The old instance
         // may still publish a value between the Clear above and its stop, so wait for the
         // clearing message and check nothing follows it.
         EXPECT_TRUE(watch_->WaitPayload("plant/moved/ai/5", "")) << Context();
         const std::vector<Message> ai5 = watch_->Received("plant/moved/ai/5");
         const auto cleared = std::find_if(ai5.begin(), ai5.end(),
                                           [](const Message& m) { return m.payload.empty(); });
         EXPECT_TRUE(std::all_of(cleared, ai5.end(), [](const Message& m) {
           return m.payload.empty();
         })) << Context();
         Client late(port_);
         ASSERT_TRUE(late.Subscribe("plant/moved/#"));
         EXPECT_TRUE(late.WaitFor("plant/moved/ai/0", retained)) << late.Dump();
         EXPECT_FALSE(late.WaitFor("plant/moved/ai/5", nullptr, milliseconds(300)));
       }},
      {"error in the file", mqtt + Keep() + "[[module]]\nname = \"bad\"\nadress = \"x\"\n",
       "gateway.toml:",
       [&] {
         EXPECT_TRUE(gateway_->WaitLog("reload refused")) << gateway_->Log();
         EXPECT_FALSE(watch_->WaitFor("plant/moved/status", nullptr, milliseconds(500)));
         EXPECT_TRUE(watch_->Received("plant/fresh/status").empty());
         // Still running on what it had: a command is carried out.
         ASSERT_TRUE(watch_->Publish("plant/moved/do/0/set", "ON"));
         EXPECT_EQ(watch_->WaitFor("plant/moved/result"), R"({"id":null,"ok":true})") << Context();
       }},
      {"[mqtt] changed",
       MqttSection(port_, "plant", "keepalive_s = 20") + Keep() +
           Moved(*moved_new_, "analog_inputs = [0]") + Fresh(),
       "restart the gateway to apply it",
       [&] {
         EXPECT_FALSE(watch_->WaitFor("plant/gateway/status", nullptr, milliseconds(500)));
         EXPECT_TRUE(watch_->Received("plant/moved/status").empty());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    watch_->Clear();
    ASSERT_NO_FATAL_FAILURE(Reload(c.file));
    EXPECT_TRUE(gateway_->WaitLog(c.log)) << gateway_->Log();
    c.check();
    // The module left alone throughout publishes nothing again.
    EXPECT_TRUE(watch_->Received("plant/keep/status").empty()) << Context();
    EXPECT_TRUE(watch_->Received("plant/keep/di/0").empty());
  }
  gateway_->Signal(SIGTERM);
  EXPECT_EQ(gateway_->WaitExit(milliseconds(8000)), 0) << gateway_->Log();
}

// Commands under way or waiting for a module whose bridge stops (its entry changed, taken
// out, the gateway stopping) are answered at once, each once, as failed with the reason:
// whoever sent one waits for its result.
TEST_F(ReloadTest, CommandsLeftUndoneByAStoppingModuleAreAnswered) {
  const std::string mqtt = MqttSection(port_, "plant");
  const struct {
    const char* what;
    std::string reload;  // the file read again; empty: the gateway stops instead
    const char* reason;
  } cases[] = {
      {"its entry changed", mqtt + Keep() + Moved(*moved_new_),
       "module restarting with a new configuration"},
      {"taken out", mqtt + Keep(), "removed from the configuration"},
      {"the gateway stops", "", "gateway stopped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    moved_old_->SetFaults({});
    ASSERT_NO_FATAL_FAILURE(StartGateway(mqtt + Keep() + Moved(*moved_old_), {"keep", "moved"}));
    // Every answer a second late: the first command (read, write, read back) is under way
    // for seconds, the others wait behind it.
    sim::Faults slow;
    slow.reply_delay_ms = 1000;
    moved_old_->SetFaults(slow);
    const std::string ids[] = {"c0", "c1", "c2"};
    for (const std::string& id : ids)
      ASSERT_TRUE(watch_->Publish("plant/moved/outputs/set",
                                  R"({"id":")" + id + R"(","outputs":{"0":"ON"}})"));
    ASSERT_TRUE(watch_->WaitFor("plant/moved/outputs/set", [](const Message& m) {
      return m.payload.find("\"c2\"") != std::string::npos;
    })) << Context();
    std::this_thread::sleep_for(milliseconds(300));  // the gateway has taken them too

    // Stopped: what it said on the notification socket is not for the next one to read.
    auto stop = [&] {
      gateway_->Signal(SIGTERM);
      ASSERT_EQ(gateway_->WaitExit(milliseconds(10000)), 0) << gateway_->Log();
      for (int i = 0; i < 10 && notify_.Next(milliseconds(100)); ++i) {
      }
    };
    if (c.reload.empty()) {
      ASSERT_NO_FATAL_FAILURE(stop());
    } else {
      ASSERT_NO_FATAL_FAILURE(Reload(c.reload));
    }
    // The old bridge is gone: once its answers are in, no later one of it can come.
    for (const std::string& id : ids) {
      SCOPED_TRACE(id);
      EXPECT_TRUE(watch_->WaitFor("plant/moved/result", [&](const Message& m) {
        return m.payload.find("\"" + id + "\"") != std::string::npos;
      })) << Context();
    }
    for (const std::string& id : ids) {
      SCOPED_TRACE(id);
      std::vector<nlohmann::json> results;
      for (const Message& m : watch_->Received("plant/moved/result")) {
        const nlohmann::json result = nlohmann::json::parse(m.payload, nullptr, false);
        if (result.is_object() && result["id"] == id) results.push_back(result);
      }
      ASSERT_EQ(results.size(), 1u) << Context();
      EXPECT_EQ(results[0]["ok"], false);
      EXPECT_EQ(results[0]["error"], c.reason);
    }
    if (!c.reload.empty()) {
      ASSERT_NO_FATAL_FAILURE(stop());
    }
  }
  moved_old_->SetFaults({});
}

// Reloads while commands stream in, for a module left alone, one restarted at each reload
// and one added and removed in turn: every command for the first is answered, the others
// are answered or logged (a command for the restarted one is answered too, refused while it
// restarts: its sender waits for a result), and the gateway (built with ThreadSanitizer in that
// preset) stops cleanly.
TEST_F(ReloadTest, ReloadsUnderAStreamOfCommands) {
  const std::string mqtt = MqttSection(port_, "plant");
  const std::string files[] = {mqtt + Keep() + Moved(*moved_old_, "analog_inputs = [0]"),
                               mqtt + Keep() + Moved(*moved_old_) + Fresh()};
  ASSERT_NO_FATAL_FAILURE(StartGateway(files[0], {"keep", "moved"}));
  watch_->Clear();

  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  // The module left alone gets its commands one after the other (each answered before the
  // next, so that a slow build never fills its queue); the others get theirs regardless.
  std::thread stream([&] {
    Client commander(port_);
    if (!commander.Subscribe("plant/keep/result")) return;
    const Clock::time_point until = Clock::now() + milliseconds(20000);
    for (int i = 0; !stop && Clock::now() < until; ++i) {
      const std::string state = i % 2 ? "ON" : "OFF";
      const std::string id = "k" + std::to_string(i);
      if (!commander.Publish("plant/keep/outputs/set",
                             R"({"id":")" + id + R"(","outputs":{"0":")" + state + R"("}})"))
        break;
      ++sent;
      commander.Publish("plant/moved/outputs/set", R"({"id":"m)" + std::to_string(i) +
                                                       R"(","outputs":{"0":")" + state + R"("}})");
      commander.Publish("plant/fresh/do/0/set", state);
      if (!commander.WaitFor("plant/keep/result", [&](const Message& m) {
            return m.payload.find("\"" + id + "\"") != std::string::npos;
          }))
        break;  // the check below reports it
    }
  });
  for (int reload = 1; reload <= 6; ++reload) {
    std::this_thread::sleep_for(milliseconds(300));
    Reload(files[reload % 2]);
    if (HasFatalFailure()) break;
  }
  stop = true;
  stream.join();

  ASSERT_GT(sent.load(), 10);
  const Clock::time_point deadline = Clock::now() + milliseconds(10000);
  while (watch_->Received("plant/keep/result").size() < static_cast<size_t>(sent.load()) &&
         Clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(50));
  std::set<std::string> answered;
  for (const Message& m : watch_->Received("plant/keep/result")) {
    const nlohmann::json result = nlohmann::json::parse(m.payload, nullptr, false);
    ASSERT_TRUE(result.is_object()) << m.payload;
    EXPECT_EQ(result["ok"], true) << m.payload;
    answered.insert(result["id"].get<std::string>());
  }
  EXPECT_EQ(answered.size(), static_cast<size_t>(sent.load())) << Context();
  auto moved_answered = [&] {
    std::set<std::string> ids;
    for (const Message& m : watch_->Received("plant/moved/result")) {
      const nlohmann::json result = nlohmann::json::parse(m.payload, nullptr, false);
      if (result.is_object() && result["id"].is_string())
        ids.insert(result["id"].get<std::string>());
    }
    return ids.size();
  };
  while (moved_answered() < static_cast<size_t>(sent.load()) && Clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(moved_answered(), static_cast<size_t>(sent.load())) << Context();
  // The module restarted at every reload is carried out again once back online (until then
  // refused with its status).
  std::optional<std::string> last;
  for (int attempt = 0; attempt < 20 && last != R"({"id":"last","ok":true})"; ++attempt) {
    watch_->Clear();
    ASSERT_TRUE(
        watch_->Publish("plant/moved/outputs/set", R"({"id":"last","outputs":{"0":"ON"}})"));
    last = watch_->WaitFor("plant/moved/result", nullptr, milliseconds(5000));
    if (last != R"({"id":"last","ok":true})") std::this_thread::sleep_for(milliseconds(500));
  }
  EXPECT_EQ(last, R"({"id":"last","ok":true})") << Context();

  gateway_->Signal(SIGTERM);
  EXPECT_EQ(gateway_->WaitExit(milliseconds(10000)), 0) << gateway_->Log();
  EXPECT_EQ(gateway_->Log().find("ThreadSanitizer"), std::string::npos) << gateway_->Log();
}

}  // namespace
}  // namespace brivex::test
