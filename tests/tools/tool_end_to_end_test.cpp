// The brivex program run as a child process against a simulated module on a loopback
// address: what it prints, its exit status, and what reached the module.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Globalfunctions/loopback_module.h"
#include "run_tool.h"
#include "support/sim_fixture.h"

namespace {

using brivex::test::Describe;
using brivex::test::RunTool;
using brivex::test::ToolRun;

class ToolEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    module_ = brivex::test::StartSimulatorOnFreeLoopback();
    ASSERT_NE(module_, nullptr);
    address_ = module_->Address();
    module_->SetInputs(0x0201);  // inputs 0 and 9
  }
  std::unique_ptr<brivex::sim::SimulatedModule> module_;
  std::string address_;
};

TEST_F(ToolEndToEnd, InfoShowsTheIdentityAndEveryRegisterDecoded) {
  module_->SetAnalogInput(3, 2.5f);
  ToolRun run = RunTool({"info", address_});
  ASSERT_EQ(run.status, 0) << Describe(run);
  // Names are padded to the longest, INPUTVOLTAGEVALUE[10], plus two spaces.
  auto row = [](std::string name, const std::string& value) {
    name.resize(23, ' ');
    return "\n" + name + value + "\n";
  };
  for (const std::string& line :
       {row("TYPE", "type 8, model 0 (Brivex)"), row("VERSION", "2.5"),
        row("MODULENAME", "BRIVEX-SIM"), row("ETHERNETMAC", "00:50:c2:12:34:56"),
        row("INPUTS", "0,9"), row("INPUTVOLTAGEVALUE[3]", "2.5 V"), std::string("\nNBPOWERUP "),
        std::string("\nTIMEINSERVICE "), std::string("\nINPUTVOLTAGEVALUE[15] ")})
    EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;

  ToolRun json = RunTool({"info", address_, "--json"});
  ASSERT_EQ(json.status, 0) << Describe(json);
  EXPECT_EQ(json.out.rfind("{\"address\":\"" + address_ + "\",\"registers\":{\"TYPE\":{", 0), 0u)
      << json.out;
  EXPECT_NE(json.out.find("\"INPUTS\":[0,9]"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"INPUTVOLTAGEVALUE[3]\":2.5"), std::string::npos) << json.out;
}

TEST_F(ToolEndToEnd, WrittenValuesReachTheModuleAndReadBack) {
  ToolRun write = RunTool({"write", address_, "OUTPUTS=0,9", "MODULENAME=bench 7",
                           "ANALOGINPUTSTHRESHOLD=-0.5", "TCPTIMEOUT=30"});
  ASSERT_EQ(write.status, 0) << Describe(write);
  EXPECT_EQ(write.out,
            "OUTPUTS=0,9 written\nMODULENAME=bench 7 written\n"
            "ANALOGINPUTSTHRESHOLD=-0.5 written\nTCPTIMEOUT=30 written\n");
  EXPECT_EQ(module_->RegisterBytes(33), (std::vector<uint8_t>{0x02, 0x01}));
  EXPECT_EQ(module_->RegisterBytes(32), (std::vector<uint8_t>{0xff, 0xff, 0x80, 0x00}));

  ToolRun read = RunTool(
      {"read", address_, "outputs", "MODULENAME", "ANALOGINPUTSTHRESHOLD", "TCPTIMEOUT", "INPUTS"});
  ASSERT_EQ(read.status, 0) << Describe(read);
  EXPECT_EQ(read.out,
            "OUTPUTS=0,9\nMODULENAME=bench 7\nANALOGINPUTSTHRESHOLD=-0.5\nTCPTIMEOUT=30\n"
            "INPUTS=0,9\n");

  // Values in the JSON forms of `read --json`, from the values parsed.
  ToolRun none = RunTool({"write", address_, "OUTPUTS=", "TCPTIMEOUT=31",
                          "ANALOGINPUTSTHRESHOLD=1.5", "WARNINGS=", "save-user", "--json"});
  ASSERT_EQ(none.status, 0) << Describe(none);
  EXPECT_EQ(none.out,
            "{\"written\":{\"OUTPUTS\":[],\"TCPTIMEOUT\":31,\"ANALOGINPUTSTHRESHOLD\":1.5,"
            "\"WARNINGS\":[],\"SAVEUSERPARAMETERS\":true}}\n");
  ToolRun json = RunTool({"read", address_, "OUTPUTS", "--json"});
  ASSERT_EQ(json.status, 0) << Describe(json);
  EXPECT_EQ(json.out, "{\"OUTPUTS\":[]}\n");
}

// The library puts the commands of a request ahead of its writes; the tool must still run
// them in the order given, or a save would store the value from before the write.
TEST_F(ToolEndToEnd, CommandsActOnTheValuesWrittenBeforeThemOnTheCommandLine) {
  ToolRun save = RunTool({"write", address_, "TCPTIMEOUT=41", "save-user"});
  ASSERT_EQ(save.status, 0) << Describe(save);
  EXPECT_EQ(save.out, "TCPTIMEOUT=41 written\nSAVEUSERPARAMETERS sent\n");
  ToolRun change = RunTool({"write", address_, "TCPTIMEOUT=42"});
  ASSERT_EQ(change.status, 0) << Describe(change);
  ToolRun changed = RunTool({"read", address_, "TCPTIMEOUT"});
  EXPECT_EQ(changed.out, "TCPTIMEOUT=42\n") << Describe(changed);
  // Written first, then restored: the restore wins.
  ToolRun restore = RunTool({"write", address_, "TCPTIMEOUT=43", "restore-user"});
  ASSERT_EQ(restore.status, 0) << Describe(restore);
  ToolRun restored = RunTool({"read", address_, "TCPTIMEOUT"});
  EXPECT_EQ(restored.out, "TCPTIMEOUT=41\n") << Describe(restored);

  // A reset loads the saved parameters: the value saved just before it must survive.
  ToolRun before = RunTool({"read", address_, "NBPOWERUP", "--json"});
  ASSERT_EQ(before.status, 0) << Describe(before);
  ToolRun reset = RunTool({"write", address_, "TCPTIMEOUT=44", "save-user", "reset"});
  ASSERT_EQ(reset.status, 0) << Describe(reset);
  EXPECT_EQ(reset.out, "TCPTIMEOUT=44 written\nSAVEUSERPARAMETERS sent\nRESETCPU sent\n");
  EXPECT_EQ(module_->GetCounters().power_ups, 2);  // counted before its answer left
  ToolRun after = RunTool({"read", address_, "TCPTIMEOUT", "NBPOWERUP", "--json"});
  ASSERT_EQ(after.status, 0) << Describe(after);
  EXPECT_EQ(before.out, "{\"NBPOWERUP\":1}\n");
  EXPECT_EQ(after.out, "{\"TCPTIMEOUT\":44,\"NBPOWERUP\":2}\n");
}

TEST_F(ToolEndToEnd, PollPrintsALinePerReplyAndTheIntervalStatistics) {
  ToolRun run = RunTool({"poll", address_, "--period", "50", "--count", "5", "INPUTS"});
  ASSERT_EQ(run.status, 0) << Describe(run);
  size_t lines = 0, at = 0;
  while ((at = run.out.find("  INPUTS=0,9\n", at)) != std::string::npos) ++lines, ++at;
  EXPECT_EQ(lines, 5u) << run.out;
  EXPECT_NE(run.out.find("5 replies; interval between replies: count 4  min "), std::string::npos)
      << run.out;
  // Five replies 50 ms apart cannot come in much less than 200 ms.
  EXPECT_GT(run.seconds, 0.15);
}

// A module whose answers leave in pieces, 1 to 8 bytes each and up to 30 ms apart (more
// than a quarter of the polling period): `read` and `poll` print exactly what they print
// for a module that answers in one piece.
TEST_F(ToolEndToEnd, AnswersInPiecesGiveTheSameOutput) {
  // The reply lines of a poll without their intervals, and its count of replies.
  auto poll_replies = [](const std::string& out) {
    std::string replies;
    size_t at = 0;
    while (at < out.size()) {
      size_t end = out.find('\n', at);
      if (end == std::string::npos) end = out.size();
      const std::string line = out.substr(at, end - at);
      if (line.find(" replies; ") != std::string::npos) {
        replies += line.substr(0, line.find(" min ")) + "\n";
      } else if (const size_t values = line.find("INPUTS="); values != std::string::npos) {
        replies += line.substr(0, 5) + line.substr(values) + "\n";
      }
      at = end + 1;
    }
    return replies;
  };
  const std::vector<std::string> read_args = {"read", address_, "TYPE", "VERSION", "MODULENAME"};
  const std::vector<std::string> poll_args = {"poll",    address_, "--period", "100",
                                              "--count", "5",      "INPUTS",   "VOLTAGE"};
  module_->OverrideRegister(7, {0x00, 0x18, 0x80, 0x00});  // VOLTAGE held at 24.5
  const ToolRun read_whole = RunTool(read_args);
  ASSERT_EQ(read_whole.status, 0) << Describe(read_whole);
  const ToolRun poll_whole = RunTool(poll_args);
  ASSERT_EQ(poll_whole.status, 0) << Describe(poll_whole);
  const std::string polled = poll_replies(poll_whole.out);
  ASSERT_NE(polled.find("5 replies; "), std::string::npos) << poll_whole.out;
  for (int chunk = 1; chunk <= 8; ++chunk) {
    SCOPED_TRACE(chunk);
    brivex::sim::Faults faults;
    faults.split_chunk = chunk;
    faults.split_gap_ms = chunk >= 4 ? 30 : 5;
    module_->SetFaults(faults);
    const ToolRun read = RunTool(read_args);
    EXPECT_EQ(read.status, 0) << Describe(read);
    EXPECT_EQ(read.out, read_whole.out);
    const ToolRun poll = RunTool(poll_args);
    EXPECT_EQ(poll.status, 0) << Describe(poll);
    EXPECT_EQ(poll_replies(poll.out), polled) << poll.out;
  }
}

TEST_F(ToolEndToEnd, Rs232PassesAPipeToTheSerialLineAndBack) {
  ToolRun run = RunTool({"rs232", address_, "--timeout-ms", "500"}, "1234\nline two\n");
  ASSERT_EQ(run.status, 0) << Describe(run);
  EXPECT_EQ(run.out, "1234\nline two\n");
  // Standard input ended at once; the quiet time is 500 ms; nothing else should hold it.
  EXPECT_LT(run.seconds, 10.0);
}

// 10 MB through the bridge, which writes its echo back in bursts larger than one
// callback's piece: what comes out is what went in, byte for byte (compared by hash).
TEST_F(ToolEndToEnd, Rs232FloodOf10MBComesBackWhole) {
  brivex::sim::Faults faults;
  faults.rs232_echo_batch = 20000;
  module_->SetFaults(faults);
  std::string input(10 * 1000 * 1000, '\0');
  uint32_t x = 2463534242u;  // xorshift: no period a lost or repeated piece could hide in
  for (char& c : input) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  // The module keeps back a last batch shorter than 20000 bytes: padding behind the
  // flood makes every byte of it come back.
  const size_t flood = input.size();
  input.append(20000, 'z');
  ToolRun run =
      // The tool listens at most ten quiet times after its input ends; sanitizer builds
      // need that long to get 10 MB back.
      RunTool({"rs232", address_, "--timeout-ms", "12000"}, input, std::chrono::seconds(280));
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_GE(run.out.size(), flood);
  EXPECT_LE(run.out.size(), input.size());
  EXPECT_EQ(std::hash<std::string_view>{}(std::string_view(run.out).substr(0, flood)),
            std::hash<std::string_view>{}(std::string_view(input).substr(0, flood)));
  EXPECT_EQ(run.out.find_first_not_of('z', flood), std::string::npos);
}

TEST_F(ToolEndToEnd, I2cScanAndTransaction) {
  ToolRun scan = RunTool({"i2c", address_, "scan"});
  ASSERT_EQ(scan.status, 0) << Describe(scan);
  EXPECT_EQ(scan.out, "scan: 3 bytes: 20 48 50\n");
  // Identification chip 0x20: set the read position 0, read 4 bytes: status 0, "BRVX".
  ToolRun transfer = RunTool({"i2c", address_, "transfer", "20", "01", "00", "04", "--id", "4660"});
  ASSERT_EQ(transfer.status, 0) << Describe(transfer);
  EXPECT_EQ(transfer.out, "answer (id 4660): 5 bytes: 00 42 52 56 58\n");
}

TEST_F(ToolEndToEnd, BadArgumentsAreRefusedBeforeTheModuleIsContacted) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"write", address_, "TCPTIMEOUT=256"}, "brivex: write: TCPTIMEOUT: 256 is out of range"},
      {{"read", address_, "FOO"}, "brivex: read: unknown register 'FOO'"},
      {{"poll", address_, "TYPE"}, "brivex: poll: TYPE cannot be polled"},
      {{"info", address_ + ".1"}, "is not a dotted address"},
  };
  for (const Case& c : cases) {
    ToolRun run = RunTool(c.args);
    EXPECT_EQ(run.status, 2) << Describe(run);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(c.message), std::string::npos) << Describe(run);
  }
  // With --json, also refused lines give the failure object on standard output.
  ToolRun json = RunTool({"write", address_, "--json", "TCPTIMEOUT=256"});
  EXPECT_EQ(json.status, 2) << Describe(json);
  EXPECT_EQ(json.out,
            "{\"error\":\"write: TCPTIMEOUT: 256 is out of range 0 to 255\",\"detail\":null,"
            "\"reason\":null}\n");
  ToolRun after_end = RunTool({"read", address_, "--", "--json"});
  EXPECT_EQ(after_end.status, 2) << Describe(after_end);
  EXPECT_EQ(after_end.out, "") << "--json after -- is an argument, not the option";
  // Any library call towards the module starts with the opening test over UDP.
  brivex::sim::Counters counters = module_->GetCounters();
  EXPECT_EQ(counters.udp_requests, 0);
  EXPECT_EQ(counters.main_clients_accepted, 0);
}

TEST_F(ToolEndToEnd, AModuleThatNeverAnswersEndsWithATimeOut) {
  brivex::sim::Faults faults;
  faults.no_reply = true;
  module_->SetFaults(faults);
  ToolRun run = RunTool({"read", address_, "TYPE", "--timeout-ms", "1000"});
  EXPECT_EQ(run.status, 1) << Describe(run);
  EXPECT_NE(run.err.find("brivex: no reply from " + address_ + " within 1000 ms"),
            std::string::npos)
      << Describe(run);
  // A failure of the tool's own has no inner reason.
  ToolRun json = RunTool({"read", address_, "TYPE", "--timeout-ms", "1000", "--json"});
  EXPECT_EQ(json.status, 1) << Describe(json);
  EXPECT_EQ(json.out, "{\"error\":\"no reply from " + address_ +
                          " within 1000 ms\",\"detail\":null,\"reason\":null}\n");
}

// The three failures of an open met most: nothing answers the opening test, a device of
// another kind answers it, the module's TCP port refuses the connection. Each is said in
// plain words, the library's own texts kept as the detail (text) or in fields of their own
// (--json), whose words carry no tab and no routine name.
TEST(ToolEndToEndSilent, AFailedOpenIsSaidInPlainWordsWithTheLibrarysTextsAsDetail) {
  const std::string nothing = brivex::test::RandomLoopbackAddress();
  brivex::sim::Options foreign;
  foreign.identity.model = 1;  // type 8, model 1: not one this library drives
  auto other_kind = brivex::test::StartSimulatorOnFreeLoopback(foreign);
  ASSERT_NE(other_kind, nullptr);
  // Answers the opening test as a Brivex 2 would, with no TCP port behind it.
  testnet::LoopbackModule no_tcp({testnet::TypeAnswer(8, 2)});
  ASSERT_TRUE(no_tcp.Listening());
  const std::string initial = "Initial Test failed\t(Brivex_OpenConnection_MAINPORT)";
  struct Case {
    std::string address, words, detail, reason;
  };
  const Case cases[] = {
      {nothing, "no module answers at " + nothing + " (no reply to the opening test within 2 s)",
       initial, "Address IP not found on the network\t(MakeInitialTYPETest)"},
      {other_kind->Address(),
       other_kind->Address() +
           " is a device of another kind (its answer to the opening test is not a Brivex "
           "module's)",
       initial, "This module is not compatible with this DLL\t(MakeInitialTYPETest)"},
      {no_tcp.AddressText(), no_tcp.AddressText() + " refused the connection (TCP 8010)", "", ""},
  };
  auto json_text = [](std::string text) {  // the texts hold no other character to escape
    if (text.empty()) return std::string("null");
    for (size_t tab; (tab = text.find('\t')) != std::string::npos;) text.replace(tab, 1, "\\t");
    return "\"" + text + "\"";
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words);
    ToolRun run = RunTool({"info", c.address});
    EXPECT_EQ(run.status, 1) << Describe(run);
    EXPECT_EQ(run.out, "");
    std::string text = "brivex: " + c.words;
    if (!c.detail.empty()) text += "\n  library: " + c.detail;
    if (!c.reason.empty()) text += "\n  logged just before: " + c.reason;
    EXPECT_NE(run.err.find(text + "\n"), std::string::npos) << Describe(run);

    ToolRun json = RunTool({"info", c.address, "--json"});
    EXPECT_EQ(json.status, 1) << Describe(json);
    EXPECT_EQ(json.out, "{\"error\":\"" + c.words + "\",\"detail\":" + json_text(c.detail) +
                            ",\"reason\":" + json_text(c.reason) + "}\n");
  }

  // The failure is in the library's log, which `brivex log` finds.
  ToolRun log = RunTool({"log", "--json", "--entries", "200"});
  ASSERT_EQ(log.status, 0) << Describe(log);
  EXPECT_NE(log.out.find("\"address\":\"" + nothing +
                         "\",\"message\":\"Initial Test failed\",\"routine\":"
                         "\"Brivex_OpenConnection_MAINPORT\""),
            std::string::npos)
      << log.out;
}

// With BRIVEX_LOG_DIR set, the library logs there and `brivex log` shows that path.
TEST(ToolEndToEndSilent, TheLogGoesWhereBrivexLogDirSaysAndBrivexLogShowsIt) {
  char pattern[] = "/tmp/brivex-tool-logdir-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path dir = std::filesystem::path(pattern) / "logs";
  ::setenv("BRIVEX_LOG_DIR", dir.c_str(), 1);
  std::string address = brivex::test::RandomLoopbackAddress();
  ToolRun run = RunTool({"info", address});
  EXPECT_EQ(run.status, 1) << Describe(run);
  ToolRun log = RunTool({"log", "--json"});
  ::unsetenv("BRIVEX_LOG_DIR");
  ASSERT_EQ(log.status, 0) << Describe(log);
  EXPECT_NE(log.out.find("\"path\":\"" + (dir / "Error_Brivex_DLLInterface.log").string() +
                         "\",\"exists\":true"),
            std::string::npos)
      << log.out;
  EXPECT_NE(log.out.find("\"address\":\"" + address + "\",\"message\":\"Initial Test failed\""),
            std::string::npos)
      << log.out;
  std::filesystem::remove_all(pattern);
}

}  // namespace
