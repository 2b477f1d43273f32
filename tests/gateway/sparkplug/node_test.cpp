// The Sparkplug edge node against a fake publisher: what it sends for each input, in
// which order and with which sequence numbers, and what it refuses.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

#include "node_fixture.h"

namespace brivex_gateway::sparkplug::test {
namespace {

// Joins the messages in send order into one string, so a single comparison checks types, devices
// and order together: an NBIRTH followed by the DBIRTH of press gives "NBIRTH DBIRTH:press".
std::string Types(const std::vector<Sent>& sent) {
  std::string text;
  for (const Sent& s : sent)
    text += (text.empty() ? "" : " ") + s.type() + (s.device().empty() ? "" : ":" + s.device());
  return text;
}

uint64_t BdSeq(const Sent& s) {
  const auto* metric = FindMetric(s.payload, "bdSeq");
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and this
  // function has to return one. A missing metric therefore yields 999, which no test expects as a
  // bdSeq.
  EXPECT_NE(metric, nullptr) << s.topic;
  EXPECT_EQ(metric ? metric->datatype() : 0u, 8u);  // UInt64
  return metric ? metric->long_value() : 999;
}

// Every message but NDEATH has a seq: 0 at each NBIRTH, then one more per message,
// wrapping at 256, with no gap and no repeat.
void ExpectSeqContinuity(const std::vector<Sent>& sent) {
  int64_t last = -1;  // none since the last NDEATH
  for (size_t i = 0; i < sent.size(); ++i) {
    const Sent& s = sent[i];
    if (s.type() == "NDEATH") {
      EXPECT_FALSE(s.payload.has_seq()) << i;
      // Forgetting the last number means that only an NBIRTH may follow: any other type would fail
      // the ASSERT_GE below.
      last = -1;
      continue;
    }
    ASSERT_TRUE(s.payload.has_seq()) << i << " " << s.topic;
    const auto seq = static_cast<int64_t>(s.payload.seq());
    if (s.type() == "NBIRTH") {
      // An NBIRTH may come without an NDEATH before it, since a rebirth restarts the count within
      // a session and a lost connection leaves no NDEATH in `sent`.
      EXPECT_EQ(seq, 0) << i;
    } else {
      ASSERT_GE(last, 0) << i << ": " << s.topic << " before any NBIRTH";
      // After 255 the expected number is (255 + 1) % 256 = 0, the same value an NBIRTH carries,
      // which is why the type is looked at first.
      EXPECT_EQ(seq, (last + 1) % 256) << i << " " << s.topic;
    }
    last = seq;
  }
}

class SparkplugNodeTest : public ::testing::Test {
 protected:
  // Must stay declared before `bdseq`, whose initializer calls it. gtest builds a new fixture
  // object per test, so each test starts in an empty directory of its own.
  ScratchDir dir;
  std::string bdseq = dir.File("bdseq");
};

// Follows one device from values reported before any session, through the births, to data sent by
// exception. The second device stays offline throughout to show that it is counted but neither
// born nor reported.
TEST_F(SparkplugNodeTest, BirthsComeFirstAndCarryEveryMetricWithItsCurrentValue) {
  NodeFixture f(TestConfig(), bdseq);
  DeviceSetup press = Module("press");
  press.do_names[2] = "clamp";
  f.node->SetDevices({press, Module("oven")});
  f.node->IdentityKnown("press", {"BX-16", "2.4", "00:11:22:33:44:55"});
  Values values;
  // Bits 0 and 2 set DI/0 and DI/2. The later offline change adds DI/1, so the birth must show the
  // first three inputs on, which proves that it merges both calls.
  values.inputs = 0b101;
  values.outputs = 0b100;
  values.volts[7] = 4.5f;
  f.node->DeviceOnline("press", values, "online");
  // Nothing before the session: the values are kept for the birth.
  f.node->ValuesChanged("press", {{Channel::kInput, 1, true, 0}});
  EXPECT_TRUE(f.Take().empty());

  f.Connect();
  std::vector<Sent> births = f.Take();
  ASSERT_EQ(Types(births), "NBIRTH DBIRTH:press");  // the offline oven has none
  for (const Sent& s : births) {
    EXPECT_EQ(s.qos, 0);
    EXPECT_FALSE(s.retain);
    EXPECT_EQ(s.payload.timestamp(), 1'700'000'000'000u);
  }
  EXPECT_EQ(births[0].topic, "spBv1.0/cell/NBIRTH/gw1");
  const pb::Payload& node = births[0].payload;
  ASSERT_NE(FindMetric(node, "Node Control/Rebirth"), nullptr);
  EXPECT_EQ(FindMetric(node, "Node Control/Rebirth")->datatype(), 11u);
  ASSERT_NE(FindMetric(node, "Gateway/Version"), nullptr);
  EXPECT_EQ(FindMetric(node, "Gateway/Version")->string_value(), "1.2.3");
  // The count covers the configured modules, so the offline oven is included.
  EXPECT_EQ(FindMetric(node, "Gateway/Modules")->int_value(), 2u);

  EXPECT_EQ(births[1].topic, "spBv1.0/cell/DBIRTH/gw1/press");
  const pb::Payload& device = births[1].payload;
  // 16 DI, 16 DO and 16 AI metrics plus Status/Reason make 49.
  EXPECT_EQ(device.metrics_size(), 49);
  for (int n = 0; n < 16; ++n) {
    const auto* di = FindMetric(device, "DI/" + std::to_string(n));
    const auto* dout = FindMetric(device, "DO/" + std::to_string(n));
    const auto* ai = FindMetric(device, "AI/" + std::to_string(n));
    ASSERT_TRUE(di && dout && ai) << n;
    EXPECT_EQ(di->datatype(), 11u);
    EXPECT_EQ(ai->datatype(), 9u);
    EXPECT_EQ(di->boolean_value(), n == 0 || n == 1 || n == 2) << n;  // DI/1 changed offline
    EXPECT_EQ(dout->boolean_value(), n == 2) << n;
    EXPECT_FLOAT_EQ(ai->float_value(), n == 7 ? 4.5f : 0.0f) << n;
  }
  const auto* clamp = FindMetric(device, "DO/2");
  // Only the name set in do_names becomes a property here; the map of properties on Status/Reason
  // further down holds the identity instead.
  ASSERT_EQ(clamp->properties().keys_size(), 1);
  EXPECT_EQ(clamp->properties().keys(0), "name");
  EXPECT_EQ(clamp->properties().values(0).string_value(), "clamp");
  const auto* reason = FindMetric(device, "Status/Reason");
  ASSERT_NE(reason, nullptr);
  EXPECT_EQ(reason->string_value(), "online");
  std::map<std::string, std::string> identity;
  for (int i = 0; i < reason->properties().keys_size(); ++i)
    identity[reason->properties().keys(i)] = reason->properties().values(i).string_value();
  EXPECT_EQ(identity, (std::map<std::string, std::string>{
                          {"type", "BX-16"}, {"firmware", "2.4"}, {"mac", "00:11:22:33:44:55"}}));

  // By exception: only what changed, and a value already sent is not sent again.
  f.node->ValuesChanged("press", {{Channel::kAnalog, 7, false, 4.75f},
                                  {Channel::kInput, 0, true, 0},
                                  {Channel::kOutput, 5, true, 0}});
  std::vector<Sent> data = f.Take();
  ASSERT_EQ(Types(data), "DDATA:press");
  // Three changes went in, but DI/0 was already true in the birth, so two metrics come out, in the
  // order they were given.
  ASSERT_EQ(data[0].payload.metrics_size(), 2);
  EXPECT_EQ(data[0].payload.metrics(0).name(), "AI/7");
  EXPECT_FLOAT_EQ(data[0].payload.metrics(0).float_value(), 4.75f);
  EXPECT_EQ(data[0].payload.metrics(1).name(), "DO/5");
  f.node->ValuesChanged("press", {{Channel::kInput, 0, true, 0}});
  EXPECT_TRUE(f.Take().empty());
  // An offline device's changes wait for its birth.
  f.node->ValuesChanged("oven", {{Channel::kInput, 0, true, 0}});
  EXPECT_TRUE(f.Take().empty());
}

// Runs one history through each event that could disturb the numbering, then checks it as a whole.
// The births take seq 0, 1 and 2 and the 300 changes start at 3, so the 253rd change carries 255,
// the 254th wraps to 0 and the last carries 46. Each change has a new voltage, since a repeated
// one would not be sent.
TEST_F(SparkplugNodeTest, SeqRunsOnWithoutGapAcrossWrapRebirthAndSessions) {
  NodeFixture f(TestConfig(), bdseq);
  f.node->SetDevices({Module("a"), Module("b")});
  f.node->DeviceOnline("a", {}, "");
  f.node->DeviceOnline("b", {}, "");
  f.Connect();
  // Past 255 on the wire.
  for (int i = 0; i < 300; ++i)
    f.node->ValuesChanged("a", {{Channel::kAnalog, 0, false, static_cast<float>(i + 1)}});
  // Read from the first message ever sent, which is the NBIRTH of the first session, to compare
  // with the two later births.
  const uint64_t first_bdseq = BdSeq(f.sent.front());
  f.Command("", BoolCommand("Node Control/Rebirth", true));
  f.node->ReasonChanged("b", "slow answers");
  f.node->DeviceOffline("a", "cable");
  // Stands for a lost connection: the node publishes nothing here, because the broker would send
  // the will. The next Connect then takes a new will and bdSeq.
  f.node->OnDisconnected();
  f.Connect();
  f.node->DeviceOnline("a", {}, "back");
  f.node->Stop();

  ExpectSeqContinuity(f.sent);
  std::vector<size_t> nbirths;
  for (size_t i = 0; i < f.sent.size(); ++i)
    if (f.sent[i].type() == "NBIRTH") nbirths.push_back(i);
  // One from the first connect, one from the rebirth command and one from the second connect.
  ASSERT_EQ(nbirths.size(), 3u);
  // The rebirth: NBIRTH and every DBIRTH at once, nothing in between, the same bdSeq.
  EXPECT_EQ(Types({f.sent.begin() + static_cast<long>(nbirths[1]),
                   f.sent.begin() + static_cast<long>(nbirths[1]) + 3}),
            "NBIRTH DBIRTH:a DBIRTH:b");
  EXPECT_EQ(BdSeq(f.sent[nbirths[1]]), first_bdseq);
  // The new session: a new bdSeq, and only b is born (a went offline).
  EXPECT_EQ(BdSeq(f.sent[nbirths[2]]), first_bdseq + 1);
  // Device a was offline at the connect and returns afterwards, so its DBIRTH follows b's instead
  // of keeping the configured order. The NDEATH comes from Stop.
  EXPECT_EQ(Types({f.sent.begin() + static_cast<long>(nbirths[2]), f.sent.end()}),
            "NBIRTH DBIRTH:b DBIRTH:a NDEATH");
}

// Compares the will taken before each connect with the birth that follows it, over three sessions
// with bdSeq 0, 1 and 2, then checks that a clean stop repeats the 2 and a new node on the same
// file continues with 3.
TEST_F(SparkplugNodeTest, EachDeathCarriesTheBdSeqOfItsBirthAndTheNextSessionOneMore) {
  uint64_t last = 0;
  {
    // The enclosing block destroys this node before the restarted one opens the same file, as a
    // process restart would.
    NodeFixture f(TestConfig(), bdseq);
    for (int session = 0; session < 3; ++session) {
      f.Connect();
      pb::Payload will;
      ASSERT_TRUE(will.ParseFromString(f.will.payload));
      EXPECT_EQ(f.will.topic, "spBv1.0/cell/NDEATH/gw1");
      EXPECT_FALSE(will.has_seq());
      const std::vector<Sent> births = f.Take();
      ASSERT_EQ(Types(births), "NBIRTH");
      ASSERT_EQ(will.metrics_size(), 1);
      EXPECT_EQ(will.metrics(0).name(), "bdSeq");
      EXPECT_EQ(will.metrics(0).long_value(), BdSeq(births[0])) << session;
      EXPECT_EQ(BdSeq(births[0]), static_cast<uint64_t>(session));
      // The last session is left connected so that Stop has a live session to end with an NDEATH.
      if (session < 2) f.node->OnDisconnected();
    }
    // A clean stop says it itself: the broker drops the will on a clean disconnect.
    f.node->Stop();
    const std::vector<Sent> death = f.Take();
    ASSERT_EQ(Types(death), "NDEATH");
    EXPECT_EQ(death[0].qos, 1);
    EXPECT_FALSE(death[0].retain);
    last = BdSeq(death[0]);
    EXPECT_EQ(last, 2u);
    // Stopped: nothing more.
    f.Command("", BoolCommand("Node Control/Rebirth", true));
    EXPECT_TRUE(f.Take().empty());
  }
  // A restarted gateway goes on from the file.
  NodeFixture restarted(TestConfig(), bdseq);
  restarted.Connect();
  EXPECT_EQ(BdSeq(restarted.Take().at(0)), last + 1);
}

// The file holds the last bdSeq used, so the first session takes the next one: 41 gives 42, and
// 255 wraps to 0. A value out of range, such as 256, text, an empty file and no file all start at
// 0.
TEST_F(SparkplugNodeTest, StoredBdSeqWrapsAndAnUnreadableFileStartsAtZero) {
  struct Case {
    const char* file;  // nullptr: none
    uint64_t first;
  } cases[] = {{nullptr, 0}, {"41\n", 42}, {"255\n", 0}, {"256\n", 0}, {"x\n", 0}, {"", 0}};
  for (const Case& c : cases) {
    // The node of the previous case has written this file, so it must go for a case that wants
    // none.
    std::filesystem::remove(bdseq);
    if (c.file) std::ofstream(bdseq) << c.file;
    NodeFixture f(TestConfig(), bdseq);
    f.Connect();
    EXPECT_EQ(BdSeq(f.Take().at(0)), c.first) << (c.file ? c.file : "no file");
    std::ifstream stored(bdseq);
    // Reading from a missing or empty file leaves the value untouched, so 999 shows that nothing
    // was stored. Starting from 0 would hide this in the cases that expect 0.
    uint64_t value = 999;
    stored >> value;
    EXPECT_EQ(value, c.first) << "kept before the connect";
  }
}

// Runs the same session with and without aliases and walks the messages in send order, collecting
// what each birth announces and holding each DDATA against it. Data sent ahead of its birth
// therefore fails too.
TEST_F(SparkplugNodeTest, AliasesAreUniqueAndEveryDataMetricWasBorn) {
  for (bool aliases : {false, true}) {
    SCOPED_TRACE(aliases ? "aliases" : "names");
    NodeFixture f(TestConfig(aliases), bdseq);
    f.node->SetDevices({Module("a"), Module("b")});
    f.node->DeviceOnline("a", {}, "");
    f.node->DeviceOnline("b", {}, "");
    f.Connect();
    f.node->ValuesChanged("a", {{Channel::kInput, 3, true, 0}, {Channel::kAnalog, 15, false, 1}});
    f.node->ReasonChanged("b", "slow");
    f.Command("a", BoolCommand("DO/1", true));
    ASSERT_EQ(f.commands.size(), 1u);
    // The completed command produces the third DDATA in the sequence expected at the end.
    f.commands[0].done(true, true);

    // One set for the node and its devices together, since an alias must be unique across the
    // whole node, not just within one device. Each birth is sent once in this test, so a failed
    // insert means a clash.
    std::set<uint64_t> node_aliases;
    std::map<std::string, std::map<std::string, uint64_t>> born;  // device: name -> alias
    for (const Sent& s : f.sent) {
      if (s.type() == "NBIRTH" || s.type() == "DBIRTH") {
        for (const auto& metric : s.payload.metrics()) {
          EXPECT_FALSE(metric.name().empty());
          EXPECT_EQ(metric.has_alias(), aliases) << metric.name();
          // Without aliases this stores the protobuf default 0, and only the name is used later.
          born[s.device()][metric.name()] = metric.alias();
          if (aliases) {
            EXPECT_TRUE(node_aliases.insert(metric.alias()).second) << metric.name();
          }
        }
      } else if (s.type() == "DDATA") {
        ASSERT_TRUE(born.count(s.device())) << s.topic;
        for (const auto& metric : s.payload.metrics()) {
          if (aliases) {
            EXPECT_FALSE(metric.has_name());
            bool announced = false;
            // `born` is keyed by name while the data carries only an alias, hence the search
            // through the values.
            for (const auto& [name, alias] : born[s.device()]) announced |= alias == metric.alias();
            EXPECT_TRUE(announced) << metric.alias();
          } else {
            EXPECT_TRUE(born[s.device()].count(metric.name())) << metric.name();
          }
        }
      }
    }
    EXPECT_EQ(Types(f.sent), "NBIRTH DBIRTH:a DBIRTH:b DDATA:a DDATA:b DDATA:a");
  }
}

// Properties travel only in births: an identity learnt (or changed) while born is a new
// DBIRTH; the same again is nothing.
TEST_F(SparkplugNodeTest, IdentityKnownWhileBornIsANewDeviceBirth) {
  NodeFixture f(TestConfig(), bdseq);
  f.node->SetDevices({Module("a")});
  f.node->DeviceOnline("a", {}, "online");
  f.Connect();
  f.Take();
  // The firmware and the last part of the MAC differ from nothing known so far: the first birth
  // went out without an identity, and this call alone must cause the second.
  f.node->IdentityKnown("a", {"BX-16", "2.5", "00:11:22:33:44:56"});
  std::vector<Sent> birth = f.Take();
  ASSERT_EQ(Types(birth), "DBIRTH:a");
  const auto* reason = FindMetric(birth[0].payload, "Status/Reason");
  ASSERT_NE(reason, nullptr);
  // Type, firmware and mac, in this order, which puts the firmware at index 1 below.
  ASSERT_EQ(reason->properties().keys_size(), 3);
  EXPECT_EQ(reason->properties().keys(1), "firmware");
  EXPECT_EQ(reason->properties().values(1).string_value(), "2.5");
  f.node->IdentityKnown("a", {"BX-16", "2.5", "00:11:22:33:44:56"});
  EXPECT_TRUE(f.Take().empty());
  // Take only moves a cursor, so `sent` still starts with the NBIRTH that the check needs.
  ExpectSeqContinuity(f.sent);
}

TEST_F(SparkplugNodeTest, CommandsGoToTheOwnerAndTheReadBackGoesOut) {
  NodeFixture f(TestConfig(true), bdseq);
  // 0b1010 lets hosts switch outputs 1 and 3, the two commanded below.
  f.node->SetDevices({Module("a", 0b1010)});
  f.node->DeviceOnline("a", {}, "");
  f.Connect();
  // Index 0 is the NBIRTH and index 1 the DBIRTH of a, the place where a host learns the alias of
  // DO/3.
  const Sent birth = f.Take().at(1);
  uint64_t do3_alias = 0;
  for (const auto& metric : birth.payload.metrics())
    if (metric.name() == "DO/3") do3_alias = metric.alias();

  f.Command("a", BoolCommand("DO/1", true));
  f.Command("a", BoolCommand("", true, do3_alias));  // by alias alone
  ASSERT_EQ(f.commands.size(), 2u);
  EXPECT_EQ(f.commands[0].device, "a");
  EXPECT_EQ(f.commands[0].index, 1);
  EXPECT_TRUE(f.commands[0].value);
  EXPECT_EQ(f.commands[1].index, 3);
  EXPECT_TRUE(f.Take().empty()) << "nothing before the result";

  // The commands are completed only now, by the test, which is what allows the check above that
  // nothing is sent while they are pending.
  f.commands[0].done(true, true);
  f.commands[1].done(false, false);  // failed: nothing to tell
  std::vector<Sent> data = f.Take();
  ASSERT_EQ(Types(data), "DDATA:a");
  // Only the successful command leaves a read-back, so there is one DDATA with one metric for two
  // completions.
  ASSERT_EQ(data[0].payload.metrics_size(), 1);
  EXPECT_TRUE(data[0].payload.metrics(0).boolean_value());
  // The core's own report of the same change afterwards is not sent again.
  f.node->ValuesChanged("a", {{Channel::kOutput, 1, true, 0}});
  EXPECT_TRUE(f.Take().empty());
}

// Feeds the node one faulty message after another and expects neither a command nor a message from
// any of them. Only DO/0 of a is commandable, and a payload is refused as a whole: a good DO/0
// next to a forbidden DO/1 must not switch DO/0 either.
TEST_F(SparkplugNodeTest, BadCommandsSwitchNothingAndSendNothing) {
  NodeFixture f(TestConfig(), bdseq);
  f.node->SetDevices({Module("a", 0b0001), Module("off")});
  f.node->DeviceOnline("a", {}, "");
  f.Connect();
  f.Take();

  // Starts from a command that would be accepted and applies one change, so that the change alone
  // is the reason for the refusal.
  auto with = [](auto change) {
    pb::Payload payload = BoolCommand("DO/0", true);
    change(&payload);
    return payload.SerializeAsString();
  };
  struct Case {
    const char* what;
    std::string device;  // empty: NCMD
    std::string bytes;
  } cases[] = {
      {"not protobuf", "a", "\xff\xff\xff\xff"},
      {"oversized", "a",
       with([](pb::Payload* p) { p->set_body(std::string(kMaxCommandBytes, 'x')); })},
      {"no metric", "a", with([](pb::Payload* p) { p->clear_metrics(); })},
      {"unknown name", "a", BoolCommand("DO/16", true).SerializeAsString()},
      {"an input", "a", BoolCommand("DI/0", true).SerializeAsString()},
      {"not commandable", "a", BoolCommand("DO/1", true).SerializeAsString()},
      {"alias without aliases", "a", BoolCommand("", true, 80).SerializeAsString()},
      {"datatype", "a", with([](pb::Payload* p) { p->mutable_metrics(0)->set_datatype(12); })},
      {"no value", "a", with([](pb::Payload* p) { p->mutable_metrics(0)->clear_boolean_value(); })},
      {"string value", "a",
       with([](pb::Payload* p) { p->mutable_metrics(0)->set_string_value("true"); })},
      {"null", "a", with([](pb::Payload* p) { p->mutable_metrics(0)->set_is_null(true); })},
      {"the same output twice", "a",
       with([](pb::Payload* p) { *p->add_metrics() = BoolCommand("DO/0", false).metrics(0); })},
      {"one bad among good", "a",
       with([](pb::Payload* p) { *p->add_metrics() = BoolCommand("DO/1", true).metrics(0); })},
      {"offline device", "off", BoolCommand("DO/0", true).SerializeAsString()},
      {"unknown device", "nope", BoolCommand("DO/0", true).SerializeAsString()},
      {"NCMD not protobuf", "", "\x0a"},
      {"NCMD unknown", "", BoolCommand("Node Control/Reboot", true).SerializeAsString()},
      {"NCMD rebirth as string", "", with([](pb::Payload* p) {
         p->mutable_metrics(0)->set_name("Node Control/Rebirth");
         // The datatype still says Boolean while the value is a string, so the right name alone
         // must not trigger a rebirth.
         p->mutable_metrics(0)->set_string_value("true");
       })},
  };
  for (const Case& c : cases) {
    const std::string topic =
        c.device.empty() ? "spBv1.0/cell/NCMD/gw1" : "spBv1.0/cell/DCMD/gw1/" + c.device;
    // Goes to OnMessage directly because Command takes a parsed payload and could not carry bytes
    // that are not protobuf.
    f.node->OnMessage(topic, c.bytes);
    EXPECT_TRUE(f.commands.empty()) << c.what;
    EXPECT_TRUE(f.Take().empty()) << c.what;
    // Keeps a command that slipped through in one case from failing the following ones as well.
    f.commands.clear();
  }
  // The same node still takes a good one.
  f.Command("a", BoolCommand("DO/0", true));
  // Shows that the refusals above came from the messages and not from a node that had stopped
  // listening.
  EXPECT_EQ(f.commands.size(), 1u);
  f.commands[0].done(true, true);
}

// Applies one configuration after another to a connected node. A device left alone causes no
// message, a changed one dies and is born again, and a removed one only dies.
TEST_F(SparkplugNodeTest, ReloadSendsOnlyForWhatChanged) {
  NodeFixture f(TestConfig(), bdseq);
  f.node->SetDevices({Module("kept"), Module("changed"), Module("removed")});
  for (const char* name : {"kept", "changed", "removed"}) f.node->DeviceOnline(name, {}, "");
  f.Connect();
  f.Take();

  DeviceSetup changed = Module("changed");
  // A channel name is a property and travels only in births, so this small change is enough to
  // need a new DBIRTH.
  changed.ai_names[0] = "pressure";
  f.node->SetDevices({Module("kept"), changed, Module("added")});
  std::vector<Sent> reload = f.Take();
  // There is no NDATA because the count of modules stays at three, and nothing for the added
  // device because it is not online yet.
  EXPECT_EQ(Types(reload), "DDEATH:changed DBIRTH:changed DDEATH:removed");
  ASSERT_GE(reload.size(), 2u);
  EXPECT_EQ(FindMetric(reload[1].payload, "AI/0")->properties().values(0).string_value(),
            "pressure");
  // The added one is born once it is online; the removed one is gone for good.
  f.node->DeviceOnline("added", {}, "");
  // Reports for a device no longer configured are dropped, so neither this call nor the next one
  // adds a message.
  f.node->DeviceOnline("removed", {}, "");
  f.node->ValuesChanged("removed", {{Channel::kInput, 0, true, 0}});
  EXPECT_EQ(Types(f.Take()), "DBIRTH:added");
  // The same configuration again: nothing.
  f.node->SetDevices({Module("kept"), changed, Module("added")});
  EXPECT_TRUE(f.Take().empty());
  // One fewer: the node's count of modules changes too.
  f.node->SetDevices({Module("kept"), changed});
  std::vector<Sent> fewer = f.Take();
  // The count falls from three to two, which is a metric of the node itself and so goes out as
  // NDATA, after the device's death.
  ASSERT_EQ(Types(fewer), "DDEATH:added NDATA");
  EXPECT_EQ(FindMetric(fewer[1].payload, "Gateway/Modules")->int_value(), 2u);
  ExpectSeqContinuity(f.sent);
}

// Plays the same host history twice, with JSON states that carry a timestamp and with the plain
// words that carry none. Births wait for the host to be online, its death ends the session with an
// NDEATH and a reconnect request, and the next session waits again.
TEST_F(SparkplugNodeTest, PrimaryHostGatesBirthsAndItsDeathEndsTheSession) {
  struct Case {
    const char* online;
    const char* offline;
    const char* back;
    const char* stale;  // an older death, heard late; nullptr: the words carry no time
  } cases[] = {
      {R"({"online":true,"timestamp":1700000000000})",
       R"({"online":false,"timestamp":1700000000001})",
       R"({"online":true,"timestamp":1700000000002})",
       R"({"online":false,"timestamp":1699999999999})"},
      {"ONLINE", "OFFLINE", "ONLINE", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.online);
    // Each case expects bdSeq 0 first and 1 after the reconnect, so the file of the case before
    // must not be carried over.
    std::filesystem::remove(bdseq);
    NodeFixture f(TestConfig(false, "scada"), bdseq);
    EXPECT_EQ(f.node->Subscriptions().back().filter, "spBv1.0/STATE/scada");
    EXPECT_TRUE(f.node->Subscriptions().back().retained);
    f.node->SetDevices({Module("a")});
    f.node->DeviceOnline("a", {}, "");
    f.Connect();
    const std::string state = "spBv1.0/STATE/scada";
    // None of these is a valid state: wrong case, a number for the flag, no flag, no object, a
    // text timestamp and one of 2^64 - 1. Had the last been taken as the newest state, the real
    // ones after it would look older.
    for (const char* noise :
         {"online", "{\"online\":1}", "{}", "[true]", "{\"online\":true,\"timestamp\":\"x\"}",
          "{\"online\":true,\"timestamp\":18446744073709551615}"})
      f.node->OnMessage(state, noise);
    // Well-formed apart from its size, so the length alone must get it refused.
    f.node->OnMessage(state, "{\"online\":true,\"pad\":\"" + std::string(2000, 'x') + "\"}");
    f.node->ValuesChanged("a", {{Channel::kInput, 0, true, 0}});
    // Even an explicit rebirth request must not get past the wait for the host.
    f.Command("", BoolCommand("Node Control/Rebirth", true));
    f.node->OnMessage("spBv1.0/STATE/other", c.online);
    EXPECT_TRUE(f.Take().empty()) << "no birth before the host";

    f.node->OnMessage(state, c.online);
    EXPECT_EQ(Types(f.Take()), "NBIRTH DBIRTH:a");
    f.node->OnMessage(state, c.online);  // still online: no second birth
    // Its time, 1699999999999, lies before the accepted 1700000000000, so a late death must not
    // end the running session.
    if (c.stale) f.node->OnMessage(state, c.stale);
    EXPECT_TRUE(f.Take().empty());
    EXPECT_EQ(f.reconnects, 0);

    f.node->OnMessage(state, c.offline);
    std::vector<Sent> death = f.Take();
    ASSERT_EQ(Types(death), "NDEATH");
    EXPECT_EQ(BdSeq(death[0]), 0u);
    // The node only asks; the test then acts as the owner of the session with OnDisconnected and
    // Connect, which also fetches a will with the next bdSeq.
    EXPECT_EQ(f.reconnects, 1);
    f.node->OnDisconnected();
    f.Connect();
    // The new session has had no birth, so the same offline state must not produce another NDEATH.
    f.node->OnMessage(state, c.offline);  // the retained STATE the new session finds
    EXPECT_TRUE(f.Take().empty());
    f.node->OnMessage(state, c.back);
    std::vector<Sent> again = f.Take();
    ASSERT_EQ(Types(again), "NBIRTH DBIRTH:a");
    EXPECT_EQ(BdSeq(again[0]), 1u);
  }
}

// The core feeds the node from module threads and completes commands on others: seq is
// still in the order messages were handed to the publisher, and nothing is lost.
TEST_F(SparkplugNodeTest, CallsFromManyThreadsKeepSeqInSendOrder) {
  NodeFixture f(TestConfig(), bdseq);
  f.node->SetDevices({Module("a"), Module("b")});
  f.node->DeviceOnline("a", {}, "");
  f.node->DeviceOnline("b", {}, "");
  f.Connect();
  constexpr int kChanges = 200, kCommands = 50;
  std::vector<std::thread> threads;
  for (const char* device : {"a", "b"}) {
    // `device` is captured by value because the loop variable changes while the thread runs.
    threads.emplace_back([&f, device] {
      for (int i = 1; i <= kChanges; ++i)
        f.node->ValuesChanged(device, {{Channel::kAnalog, 0, false, static_cast<float>(i)}});
    });
  }
  threads.emplace_back([&f] {
    for (int i = 0; i < kCommands; ++i) {
      f.Command("", BoolCommand("Node Control/Rebirth", true));
      f.Command("b", BoolCommand("DO/0", i % 2 == 0));
      // This thread alone issues commands, so the last entry is the one just made. The value
      // alternates from true, so each read-back is a change and gets sent.
      f.commands.back().done(true, i % 2 == 0);
    }
  });
  for (std::thread& thread : threads) thread.join();

  // Read only after the joins, when no thread can append any more.
  ExpectSeqContinuity(f.sent);
  std::map<std::string, std::vector<float>> volts;
  int read_backs = 0;
  for (const Sent& s : f.sent) {
    // The rebirths repeat current values in DBIRTH, which would upset the counts below.
    if (s.type() != "DDATA") continue;
    for (const auto& metric : s.payload.metrics()) {
      if (metric.name() == "AI/0") volts[s.device()].push_back(metric.float_value());
      if (metric.name() == "DO/0") ++read_backs;
    }
  }
  for (const char* device : {"a", "b"}) {
    ASSERT_EQ(volts[device].size(), static_cast<size_t>(kChanges)) << device;
    // Each device has a single sending thread, so its values must arrive as 1, 2, up to 200,
    // however the two devices interleave.
    for (int i = 0; i < kChanges; ++i) EXPECT_EQ(volts[device][i], static_cast<float>(i + 1));
  }
  EXPECT_EQ(read_backs, kCommands);
  EXPECT_EQ(f.commands.size(), static_cast<size_t>(kCommands));
}

}  // namespace
}  // namespace brivex_gateway::sparkplug::test
