// Command-line parsing: what is accepted, and that every bad argument is refused with a
// message that names the problem (the tool then exits before calling the library).
#include <gtest/gtest.h>

#include "arguments.h"

namespace brivex_cli {
namespace {

// The words start after the program name. Taking a vector by value lets each test write its
// command line as a braced list.
ParseOutcome Parse(std::vector<std::string> words) {
  return ParseArguments(words);
}

// Register names match in any case, and the index may stand in brackets or directly after the
// name: INPUTVOLTAGEVALUE[3] gives index 3 and inputvoltagevalue15 gives index 15. A register
// without an index carries -1.
TEST(ToolArguments, ReadTakesRegisterNamesInAnyCaseAndAnalogInputSpellings) {
  ParseOutcome p = Parse({"read", "127.0.0.9", "outputs", "INPUTVOLTAGEVALUE[3]",
                          "inputvoltagevalue15", "OUTPUTS", "--json"});
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(p.args.command, CommandKind::Read);
  EXPECT_EQ(p.args.address, (std::array<int32_t, 4>{127, 0, 0, 9}));
  EXPECT_TRUE(p.args.json);
  // The repeated OUTPUTS is asked once.
  EXPECT_EQ(p.args.registers,
            (std::vector<RegisterRef>{
                {Reg::OUTPUTS, -1}, {Reg::INPUTVOLTAGEVALUE, 3}, {Reg::INPUTVOLTAGEVALUE, 15}}));
  // Without an index the name stands for all the analog inputs: one word becomes 16 entries, the
  // last with index 15.
  ParseOutcome all = Parse({"read", "10.0.0.1", "INPUTVOLTAGEVALUE"});
  ASSERT_TRUE(all.ok) << all.error;
  ASSERT_EQ(all.args.registers.size(), 16u);
  EXPECT_EQ(all.args.registers.back(), (RegisterRef{Reg::INPUTVOLTAGEVALUE, 15}));
}

// Options are taken out wherever they stand, with the value as the next word or after an equals
// sign; what is left is read in order as address and registers.
TEST(ToolArguments, PollOptionsMayComeAnywhereAndTheReplyWaitCoversThreePeriods) {
  ParseOutcome p =
      Parse({"poll", "--period", "2500", "10.1.2.3", "--count=5", "INPUTS", "VOLTAGE"});
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(p.args.period_ms, 2500);
  EXPECT_EQ(p.args.count, 5);
  // No wait was given, so it follows from the period: 3 x 2500 = 7500 ms.
  EXPECT_EQ(p.args.timeout_ms, 7500);
  EXPECT_EQ(p.args.registers.size(), 2u);
  // A wait given by the user is kept as it is, not raised to fit the period.
  ParseOutcome q = Parse({"poll", "10.1.2.3", "INPUTS", "--timeout-ms", "300"});
  ASSERT_TRUE(q.ok) << q.error;
  EXPECT_EQ(q.args.timeout_ms, 300);
  EXPECT_EQ(q.args.count, 0);  // until interrupted
}

// Each word becomes one item, in the order given. Unlike in read, a repeated register is kept:
// both OUTPUTS words are here, so ten words make ten items.
TEST(ToolArguments, WriteItemsCarryCheckedValues) {
  ParseOutcome p = Parse({"write", "10.0.0.2", "OUTPUTS=0,9", "outputs=", "COMOPTIONS=1-3,31",
                          "WARNINGS=", "MODULENAME=ab\\x00c", "ANALOGINPUTSTHRESHOLD=-0.5",
                          "SUBNETMASK=255.255.0.0", "RS232CONFIG=135", "I2CSPD=24", "reset"});
  ASSERT_TRUE(p.ok) << p.error;
  const auto& w = p.args.writes;
  ASSERT_EQ(w.size(), 10u);
  // The sum is 2 when outputs 0 and 9 are both set to 1.
  EXPECT_EQ(w[0].flags[0] + w[0].flags[9], 2);
  EXPECT_EQ(w[0].value_text, "0,9");
  // An empty list is valid and means that no output is on, which differs from leaving the register
  // out.
  EXPECT_EQ(w[1].value_text, "");
  EXPECT_EQ(w[1].flags[0], 0);
  // Ranges are written out in the text: 1-3,31 becomes 1,2,3,31. Bit 31 is the highest one
  // accepted.
  EXPECT_EQ(w[2].value_text, "1,2,3,31");
  // WARNINGS takes no value; the empty one asks for a reset, and a number is refused in the table
  // of bad arguments below.
  EXPECT_EQ(w[3].kind, WriteItem::Kind::ResetWarnings);
  // The escape takes exactly two hex digits, so the c after \x00 stays a letter although it is a
  // hex digit too. The comparison gives its length because the name holds a zero byte, where a C
  // string would end; the fifth byte shows that the rest is zero.
  EXPECT_EQ(std::string(w[4].name.data(), 5), std::string("ab\0c\0", 5));
  // -0.5 has an exact float value, so plain equality works here.
  EXPECT_EQ(w[5].real, -0.5f);
  EXPECT_EQ(w[6].address, (std::array<int32_t, 4>{255, 255, 0, 0}));
  // 135 is the top of the upper accepted range, 128 to 135.
  EXPECT_EQ(w[7].integer, 135);
  EXPECT_EQ(w[8].integer, 24);
  // A word without an equals sign is a module command. The reset stands last because nothing may
  // follow it; the table below has the refused order.
  EXPECT_EQ(w[9].kind, WriteItem::Kind::Command);
  EXPECT_EQ(w[9].command, ModuleCommand::RESETCPU);
}

// Bytes are hexadecimal with or without 0x and in either case, so 50 means 0x50, which is 80. The
// id is decimal, and 65535 is the largest accepted.
TEST(ToolArguments, I2cAndSetIpArguments) {
  ParseOutcome t =
      Parse({"i2c", "10.0.0.3", "transfer", "50", "01", "0x00", "Ff", "--id", "65535"});
  ASSERT_TRUE(t.ok) << t.error;
  EXPECT_EQ(t.args.command, CommandKind::I2cTransfer);
  EXPECT_EQ(t.args.i2c_bytes, (std::vector<uint8_t>{0x50, 0x01, 0x00, 0xff}));
  EXPECT_EQ(t.args.ask_id, 65535);
  EXPECT_EQ(Parse({"i2c", "10.0.0.3", "scan"}).args.command, CommandKind::I2cScan);

  // The MAC address is written with dashes here and with colons in the table below; both forms are
  // understood. Its parts are hexadecimal, so 5a is 90.
  ParseOutcome s = Parse({"set-ip", "00-11-22-33-44-5a", "192.168.16.101", "255.255.255.0"});
  ASSERT_TRUE(s.ok) << s.error;
  EXPECT_EQ(s.args.mac, (std::array<int32_t, 6>{0, 0x11, 0x22, 0x33, 0x44, 0x5a}));
  EXPECT_EQ(s.args.new_address, (std::array<int32_t, 4>{192, 168, 16, 101}));
  EXPECT_EQ(s.args.interface_name, "");
  // The broadcasting commands take one interface, anywhere on the line.
  EXPECT_EQ(Parse({"set-ip", "--interface", "eth1", "00-11-22-33-44-5a", "192.168.16.101",
                   "255.255.255.0"})
                .args.interface_name,
            "eth1");
  // The space belongs to the name: the word arrives whole and is not split again.
  EXPECT_EQ(Parse({"scan", "--interface=Ethernet 2"}).args.interface_name, "Ethernet 2");
  EXPECT_TRUE(Parse({"scan", "--toml"}).args.toml);
  EXPECT_FALSE(Parse({"scan"}).args.toml);
}

// Flags may stand before the command, so the parser cannot take the first word for the command
// without looking at it.
TEST(ToolArguments, ReplyOutputFlagsVersionAndJsonBeforeTheCommand) {
  ParseOutcome p = Parse({"--json", "poll", "10.1.2.3", "--reconnect", "INPUTS", "--utc"});
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(p.args.command, CommandKind::Poll);
  EXPECT_TRUE(p.args.json && p.args.reconnect && p.args.utc);
  EXPECT_TRUE(p.args.timestamps);  // --utc implies them
  EXPECT_FALSE(p.args.csv);
  // --timestamps alone leaves utc off: the implication runs one way only.
  ParseOutcome r = Parse({"read", "10.1.2.3", "--csv", "--timestamps", "TYPE"});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.args.csv && r.args.timestamps && !r.args.utc && !r.args.json);
  EXPECT_EQ(Parse({"--version"}).args.command, CommandKind::Version);
  // --version acts as the command itself, so it goes with --json but not with a command word, as a
  // row of the table below checks.
  ParseOutcome v = Parse({"--json", "--version"});
  EXPECT_TRUE(v.ok && v.args.command == CommandKind::Version && v.args.json);
}

// The address is malformed on purpose: with --help present it must not cause an error. The command
// word still counts, as it picks the help topic.
TEST(ToolArguments, HelpWinsOverEverythingElse) {
  ParseOutcome p = Parse({"read", "not-an-address", "--help"});
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.args.command, CommandKind::Help);
  EXPECT_EQ(p.args.help_topic, "read");
  EXPECT_NE(HelpText("read").find("INPUTVOLTAGEVALUE"), std::string::npos);
  EXPECT_EQ(Parse({"--help"}).args.command, CommandKind::Help);
}

TEST(ToolArguments, BadArgumentsAreRefusedWithTheReason) {
  // One byte over the limit of 180, built in a loop since it is too long to write out in the
  // table.
  std::vector<std::string> i2c_181 = {"i2c", "1.2.3.4", "transfer"};
  for (int i = 0; i < 181; ++i) i2c_181.push_back("00");

  struct Case {
    std::vector<std::string> words;
    // Looked for anywhere in the error, so a row may give just the part that matters.
    std::string message;
  };
  // Many numbers lie one step outside the accepted range, such as index 16, TCPTIMEOUT=256 and
  // --id 65536. RS232CONFIG is checked in two stages with different messages: 136 is beyond 0 to
  // 135, while 8 is inside it but falls in the gap between 7 and 128. In OUTPUTS=5-2 the start of
  // the range becomes the lower bound for its end, hence the message "5 to 15". Options belong to
  // commands, so --csv is refused for write although read takes it.
  const Case cases[] = {
      {{}, "no command given"},
      {{"frobnicate"}, "unknown command 'frobnicate'"},
      {{"info"}, "missing ADDRESS"},
      {{"info", "1.2.3.256"}, "'1.2.3.256' is not a dotted address"},
      {{"info", "1.2.3"}, "not a dotted address"},
      {{"info", "1.2.3.4.5"}, "not a dotted address"},
      {{"info", "1.2.3.4", "--bogus"}, "unknown option '--bogus'"},
      {{"info", "1.2.3.4", "extra"}, "too many arguments"},
      {{"scan", "extra"}, "too many arguments"},
      {{"scan", "--interface"}, "scan: option --interface needs a value"},
      {{"scan", "--interface="}, "scan: --interface needs the name of an interface"},
      {{"read", "1.2.3.4", "--interface", "eth0", "TYPE"}, "unknown option '--interface'"},
      {{"read", "1.2.3.4"}, "missing REGISTER"},
      {{"read", "1.2.3.4", "FOO"}, "unknown register 'FOO'"},
      {{"read", "1.2.3.4", "INPUTVOLTAGEVALUE[16]"},
       "INPUTVOLTAGEVALUE[0] to INPUTVOLTAGEVALUE[15]"},
      {{"read", "1.2.3.4", "INPUTVOLTAGEVALUE[-1]"}, "INPUTVOLTAGEVALUE[0] to"},
      {{"read", "1.2.3.4", "--timeout-ms", "0", "TYPE"}, "--timeout-ms: 0 is out of range"},
      {{"poll", "1.2.3.4", "TYPE"}, "TYPE cannot be polled"},
      {{"poll", "1.2.3.4", "--period", "0", "INPUTS"}, "--period: 0 is out of range"},
      {{"poll", "1.2.3.4", "--period", "10ms", "INPUTS"}, "'10ms' is not a whole number"},
      {{"poll", "1.2.3.4", "INPUTS", "--count"}, "--count needs a value"},
      {{"write", "1.2.3.4"}, "missing REGISTER=VALUE"},
      {{"write", "1.2.3.4", "TCPTIMEOUT=256"}, "TCPTIMEOUT: 256 is out of range 0 to 255"},
      {{"write", "1.2.3.4", "reset", "save-user"}, "RESETCPU restarts the module"},
      {{"write", "1.2.3.4", "TCPTIMEOUT=-1"}, "out of range 0 to 255"},
      {{"write", "1.2.3.4", "RS232CONFIG=8"}, "8 is not 0 to 7 or 128 to 135"},
      {{"write", "1.2.3.4", "RS232CONFIG=136"}, "out of range 0 to 135"},
      {{"write", "1.2.3.4", "I2CSPD=25"}, "25 is neither 24 nor 99"},
      {{"write", "1.2.3.4", "ANALOGINPUTSTHRESHOLD=12.01"}, "out of range -12.0 to 12.0"},
      {{"write", "1.2.3.4", "ANALOGINPUTSTHRESHOLD=nan"}, "not a decimal number"},
      {{"write", "1.2.3.4", "ANALOGINPUTSTHRESHOLD="}, "not a decimal number"},
      {{"write", "1.2.3.4", "OUTPUTS=16"}, "16 is out of range 0 to 15"},
      {{"write", "1.2.3.4", "OUTPUTS=0,,1"}, "empty item"},
      {{"write", "1.2.3.4", "OUTPUTS=0,"}, "empty item"},
      {{"write", "1.2.3.4", "OUTPUTS=5-2"}, "out of range 5 to 15"},
      {{"write", "1.2.3.4", "COMOPTIONS=32"}, "out of range 0 to 31"},
      {{"write", "1.2.3.4", "IPADDRESS=10.0.300.1"}, "not a dotted address"},
      {{"write", "1.2.3.4", "VOLTAGE=1"}, "VOLTAGE is read-only"},
      {{"write", "1.2.3.4", "WARNINGS=3"}, "can only be reset"},
      {{"write", "1.2.3.4", "MODULENAME=0123456789abcdefg"}, "write: MODULENAME: at most 16 bytes"},
      {{"write", "1.2.3.4", "MODULENAME=a\\b"}, "write: MODULENAME: a backslash starts an escape"},
      {{"write", "1.2.3.4", "MODULENAME=\\x4"}, "a backslash starts an escape"},
      {{"write", "1.2.3.4", "OUTPUTS=1-"}, "'1-' is neither a number nor a range like 2-5"},
      {{"write", "1.2.3.4", "OUTPUTS=-1"}, "'-1' is neither a number nor a range"},
      {{"write", "1.2.3.4", "OUTPUTS=1-2-3"}, "'1-2-3' is neither a number nor a range"},
      {{"write", "1.2.3.4", "REBOOT"}, "neither REGISTER=VALUE nor a command"},
      {{"i2c", "1.2.3.4"}, "missing 'scan' or 'transfer'"},
      {{"i2c", "1.2.3.4", "transfer"}, "missing BYTE"},
      {{"i2c", "1.2.3.4", "transfer", "5g"}, "'5g' is not a hex byte"},
      {{"i2c", "1.2.3.4", "transfer", "100"}, "'100' is not a hex byte"},
      {i2c_181, "at most 180 bytes"},
      {{"i2c", "1.2.3.4", "transfer", "50", "--id", "65536"}, "--id: 65536 is out of range"},
      {{"i2c", "1.2.3.4", "scan", "--id", "1"}, "--id belongs to transfer"},
      {{"set-ip", "00:11:22:33:44", "1.2.3.4", "255.0.0.0"}, "is not a MAC address"},
      {{"set-ip", "00:11:22:33:44:55", "1.2.3.4"}, "missing MAC ADDRESS MASK"},
      {{"set-ip", "00:11:22:33:44:55", "1.2.3.4", "255.0.0"}, "not a dotted address"},
      {{"log", "--entries", "-1"}, "--entries: -1 is out of range"},
      {{"read", "1.2.3.4", "--reconnect", "TYPE"}, "read: unknown option '--reconnect'"},
      {{"write", "1.2.3.4", "--csv", "OUTPUTS=1"}, "write: unknown option '--csv'"},
      {{"poll", "1.2.3.4", "--csv", "--json", "INPUTS"}, "--csv and --json exclude each other"},
      {{"scan", "--toml", "--json"}, "scan: --toml and --json exclude each other"},
      {{"read", "1.2.3.4", "--toml", "TYPE"}, "read: unknown option '--toml'"},
      {{"--version", "read"}, "--version takes no command"},
      {{"--json"}, "no command given"},
  };
  for (const Case& c : cases) {
    ParseOutcome p = Parse(c.words);
    // The words are joined again only to show in a failure which row it came from.
    std::string line;
    for (const auto& w : c.words) line += w + " ";
    // EXPECT rather than ASSERT lets the remaining rows run after a failure. An argument list that
    // is wrongly accepted normally fails the message check as well.
    EXPECT_FALSE(p.ok) << line;
    EXPECT_NE(p.error.find(c.message), std::string::npos)
        << line << "\n  error: " << p.error << "\n  expected: " << c.message;
  }
}

}  // namespace
}  // namespace brivex_cli
