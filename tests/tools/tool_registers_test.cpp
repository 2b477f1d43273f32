// Register values as the tool prints them, from a decoded image, and back through the
// write parser: what `read` prints for a writable register is what `write` accepts.
#include <gtest/gtest.h>

#include <cstring>

#include "registers.h"

namespace brivex_cli {
namespace {

// Each register is read through both ValueText and ValueJson from one image. The image starts
// zeroed, so anything not set below is zero: INPUTS has no flag set and must give an empty text
// and an empty JSON list.
TEST(ToolRegisters, NaturalFormsOfTheDecodedValues) {
  RegisterImage r{};
  r.OUTPUTS[0] = r.OUTPUTS[9] = 1;
  r.WARNINGS[0] = r.WARNINGS[31] = 1;
  r.VOLTAGE = -0.5f;
  r.ANALOGINPUTSTHRESHOLD = 12.0f;
  r.INPUTVOLTAGEVALUE[7] = 1.5f;
  // This is 2^-16, exactly 1.52587890625e-05. The expected text keeps eight significant digits and
  // switches to exponent form, while 1.5 and 12 print without either.
  r.INPUTVOLTAGEVALUE[8] = 1.0f / 65536.0f;
  r.ETHERNETMAC[0] = 0x00;
  r.ETHERNETMAC[1] = 0x1a;
  r.ETHERNETMAC[5] = 0xff;
  r.IPADDRESS[0] = 192;
  r.IPADDRESS[1] = 168;
  r.IPADDRESS[2] = 16;
  r.IPADDRESS[3] = 101;
  // The 7 bytes leave out the literal's terminator. The backslash must come out as \x5c, since a
  // bare one would be confused with the start of an escape; JSON then doubles each backslash of
  // that text.
  std::memcpy(r.MODULENAME, "Hall\\A\x01", 7);  // the rest stays zero
  r.Type = 8;
  r.Model = 2;
  r.VersionMajor = 2;
  r.VersionMinor = 3;
  r.VersionByte0 = 1;

  // The second member of a RegisterRef is -1 when the register is taken whole, and the input's
  // index for INPUTVOLTAGEVALUE.
  struct Case {
    RegisterRef ref;
    std::string text, json;
  };
  const Case cases[] = {
      {{Reg::OUTPUTS, -1}, "0,9", "[0,9]"},
      {{Reg::INPUTS, -1}, "", "[]"},
      {{Reg::WARNINGS, -1}, "0,31", "[0,31]"},
      {{Reg::VOLTAGE, -1}, "-0.5", "-0.5"},
      {{Reg::ANALOGINPUTSTHRESHOLD, -1}, "12", "12"},
      {{Reg::INPUTVOLTAGEVALUE, 7}, "1.5", "1.5"},
      {{Reg::INPUTVOLTAGEVALUE, 8}, "1.5258789e-05", "1.5258789e-05"},
      {{Reg::ETHERNETMAC, -1}, "00:1a:00:00:00:ff", "\"00:1a:00:00:00:ff\""},
      {{Reg::IPADDRESS, -1}, "192.168.16.101", "\"192.168.16.101\""},
      {{Reg::MODULENAME, -1}, "Hall\\x5cA\\x01", "\"Hall\\\\x5cA\\\\x01\""},
      {{Reg::TYPE, -1}, "type 8, model 2 (Brivex 2)", "{\"type\":8,\"model\":2}"},
      {{Reg::VERSION, -1}, "2.3 (1.0)", "{\"major\":2,\"minor\":3,\"byte0\":1,\"byte1\":0}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValueText(r, c.ref), c.text) << RegisterName(c.ref);
    EXPECT_EQ(ValueJson(r, c.ref).Dump(), c.json) << RegisterName(c.ref);
  }
  // VersionByte1 is already zero, so now both bytes are, and the bracketed part must vanish: "2.3
  // (1.0)" becomes "2.3".
  r.VersionByte0 = 0;
  EXPECT_EQ(ValueText(r, {Reg::VERSION, -1}), "2.3");
}

// One text for a module name in `read`, `read --json` and `write`: valid UTF-8 as it is,
// every other byte as \xNN; the text parses back to the same 16 bytes.
TEST(ToolRegisters, ModuleNameIsUtf8TextWithEscapesForEveryOtherByte) {
  // The bytes are a std::string, not a char pointer, so that a row can carry a zero inside the
  // name, as "a\0b" with its explicit length of 3 does.
  struct Case {
    std::string bytes, text;
  };
  // No row may be longer than 16 bytes, because the loop copies it into MODULENAME without a
  // bound. Well-formed UTF-8 is not enough to pass unescaped: C2 9B is a valid sequence but a
  // control character, so both its bytes are escaped, while C2 A0 after it stays.
  const Case cases[] = {
      {"bench-7", "bench-7"},
      {"\xe2\x82\xac 5", "\xe2\x82\xac 5"},          // U+20AC, three bytes
      {"Gr\xc3\xbc\xc3\x9f", "Gr\xc3\xbc\xc3\x9f"},  // two-byte characters
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},      // four bytes
      {"\xff\xfe", "\\xff\\xfe"},                    // never UTF-8
      {"ab\xe2\x82", "ab\\xe2\\x82"},                // cut at the end
      {"\xe2\x82x", "\\xe2\\x82x"},                  // cut in the middle
      {"\xc0\xaf", "\\xc0\\xaf"},                    // overlong '/'
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},           // a surrogate
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // beyond U+10FFFF
      {"\xc2\x9b\xc2\xa0", "\\xc2\\x9b\xc2\xa0"},    // C1 control, then NBSP
      {"a\\b\tc", "a\\x5cb\\x09c"},                  // backslash, control
      {std::string("a\0b", 3), "a\\x00b"},           // inner zero; trailing ones go
      {"0123456789abcdef", "0123456789abcdef"},      // all 16 bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    RegisterImage r{};
    // Shorter names keep the zeros of the fresh image behind them, and the printed text must drop
    // those. The 16-byte row leaves no terminator, so reading has to stop at the field's size.
    std::memcpy(r.MODULENAME, c.bytes.data(), c.bytes.size());
    const RegisterRef ref{Reg::MODULENAME, -1};
    EXPECT_EQ(ValueText(r, ref), c.text);
    EXPECT_EQ(ValueJson(r, ref).Dump(), JsonString(c.text));
    WriteItem item;
    std::string error;
    ASSERT_TRUE(ParseWriteItem("MODULENAME=" + c.text, &item, &error)) << error;
    // All 16 bytes are compared, so the parser must also fill the rest with zeros: "bench-7" is 7
    // characters followed by 9 zeros.
    EXPECT_EQ(0, std::memcmp(item.name.data(), r.MODULENAME, 16));
  }
  // Valid UTF-8 passes through the JSON writer as it is (it once became one \u00XX per
  // byte, which a reader decodes into other characters).
  EXPECT_EQ(JsonString("\xe2\x82\xac"), "\"\xe2\x82\xac\"");
}

TEST(ToolRegisters, ReceivedMarkOfEachAnalogInputIsItsOwn) {
  RegisterImage r{};
  // Only input 4 is marked. Its neighbour and a whole register with a mark of its own must both
  // stay unreceived.
  r.INPUTVOLTAGEVALUEReceived[4] = true;
  EXPECT_TRUE(Received(r, {Reg::INPUTVOLTAGEVALUE, 4}));
  EXPECT_FALSE(Received(r, {Reg::INPUTVOLTAGEVALUE, 5}));
  EXPECT_FALSE(Received(r, {Reg::INPUTS, -1}));
}

TEST(ToolRegisters, PrintedValuesOfWritableRegistersParseBackToTheSameValue) {
  RegisterImage r{};
  r.OUTPUTS[3] = r.OUTPUTS[15] = 1;
  r.COMOPTIONS[0] = r.COMOPTIONS[30] = 1;
  r.SUBNETMASK[0] = 255;
  r.SUBNETMASK[1] = 255;
  r.SUBNETMASK[2] = 240;
  // Floats of this size are 2^-20 apart, about 9.5e-7, so the literal rounds to exactly
  // -786431/65536. The comparison after parsing can therefore demand equality, with no tolerance.
  r.ANALOGINPUTSTHRESHOLD = -11.999985f;  // -786431 / 65536
  // The literal is longer than the field; the copy stops after " sixteen b", which fills all 16
  // bytes and leaves no zero at the end.
  std::memcpy(r.MODULENAME, "a\\b\x7f\xc3\xa9 sixteen bytes", 16);
  r.TCPTIMEOUT = 200;
  r.RS232CONFIG = 131;
  r.I2CSPD = 24;
  for (Reg reg : {Reg::OUTPUTS, Reg::COMOPTIONS, Reg::SUBNETMASK, Reg::ANALOGINPUTSTHRESHOLD,
                  Reg::MODULENAME, Reg::TCPTIMEOUT, Reg::RS232CONFIG, Reg::I2CSPD}) {
    RegisterRef ref{reg, -1};
    std::string text = RegisterName(ref) + "=" + ValueText(r, ref);
    WriteItem item;
    std::string error;
    ASSERT_TRUE(ParseWriteItem(text, &item, &error)) << text << ": " << error;
    EXPECT_EQ(item.value_text, ValueText(r, ref)) << text;
    // `write --json` reports the value in the form `read --json` prints it.
    EXPECT_EQ(WrittenJson(item).Dump(), ValueJson(r, ref).Dump()) << text;
    // The parser stores each kind of value in its own member of WriteItem: flags, address, real,
    // name or integer. The default branch stands for TCPTIMEOUT, the one listed register without a
    // case, so a register added to the list needs its own case or it is compared with the timeout.
    switch (reg) {
      case Reg::OUTPUTS:
        EXPECT_EQ(0, std::memcmp(item.flags.data(), r.OUTPUTS, 16));
        break;
      case Reg::COMOPTIONS:
        EXPECT_EQ(0, std::memcmp(item.flags.data(), r.COMOPTIONS, 32));
        break;
      case Reg::SUBNETMASK:
        EXPECT_EQ(0, std::memcmp(item.address.data(), r.SUBNETMASK, 16));
        break;
      case Reg::ANALOGINPUTSTHRESHOLD:
        EXPECT_EQ(item.real, r.ANALOGINPUTSTHRESHOLD);
        break;
      case Reg::MODULENAME:
        EXPECT_EQ(0, std::memcmp(item.name.data(), r.MODULENAME, 16));
        break;
      case Reg::RS232CONFIG:
        EXPECT_EQ(item.integer, r.RS232CONFIG);
        break;
      case Reg::I2CSPD:
        EXPECT_EQ(item.integer, r.I2CSPD);
        break;
      default:
        EXPECT_EQ(item.integer, r.TCPTIMEOUT);
        break;
    }
  }
}

TEST(ToolRegisters, WriteConfirmationLooksAtTheItemsOwnMark) {
  RegisterImage r{};
  // A register write is confirmed by its Written mark, a command by its Sent mark; one of each is
  // set.
  r.OUTPUTSWritten = true;
  r.SAVEUSERPARAMETERSSent = true;
  WriteItem item;
  std::string error;
  ASSERT_TRUE(ParseWriteItem("OUTPUTS=1", &item, &error));
  EXPECT_TRUE(WriteConfirmed(r, item));
  // The same item is parsed into again, so nothing of the confirmed OUTPUTS write may survive in
  // it.
  ASSERT_TRUE(ParseWriteItem("TCPTIMEOUT=1", &item, &error));
  EXPECT_FALSE(WriteConfirmed(r, item));
  ASSERT_TRUE(ParseWriteItem("save-user", &item, &error));
  EXPECT_TRUE(WriteConfirmed(r, item));
  ASSERT_TRUE(ParseWriteItem("RESTOREUSERPARAMETERS", &item, &error));
  EXPECT_FALSE(WriteConfirmed(r, item));
  ASSERT_TRUE(ParseWriteItem("WARNINGS=", &item, &error));
  EXPECT_FALSE(WriteConfirmed(r, item));
  // The item is not parsed again: the answer changes because WriteConfirmed reads the mark from
  // the image at the time of the call.
  r.WARNINGSWritten = true;
  EXPECT_TRUE(WriteConfirmed(r, item));
}

TEST(ToolRegisters, WriteRunsKeepTheOrderGivenAndGiveEachCommandItsOwnRequest) {
  // Parses each word into its own item and returns the runs as index pairs, first included and
  // last excluded.
  auto runs = [](std::vector<std::string> words) {
    std::vector<WriteItem> items(words.size());
    std::string error;
    for (size_t i = 0; i < words.size(); ++i)
      EXPECT_TRUE(ParseWriteItem(words[i], &items[i], &error)) << words[i] << ": " << error;
    return WriteRuns(items);
  };
  using Runs = std::vector<std::pair<size_t, size_t>>;
  // Items 0 to 2 are plain register writes and share the run {0, 3}. Each command then stands
  // alone, and the writes between commands are not moved to join earlier ones: TCPTIMEOUT=44 stays
  // at {4, 5}, after save-user.
  EXPECT_EQ(runs({"TCPTIMEOUT=40", "OUTPUTS=1", "WARNINGS=", "save-user", "TCPTIMEOUT=44",
                  "restore-user", "save-factory", "OUTPUTS=2"}),
            (Runs{{0, 3}, {3, 4}, {4, 5}, {5, 6}, {6, 7}, {7, 8}}));
  // Equal neighbouring commands are not merged either.
  EXPECT_EQ(runs({"save-user", "save-user"}), (Runs{{0, 1}, {1, 2}}));
  EXPECT_EQ(runs({"OUTPUTS=1"}), (Runs{{0, 1}}));
  WriteItem command;
  std::string error;
  ASSERT_TRUE(ParseWriteItem("reset", &command, &error));
  EXPECT_EQ(WrittenJson(command).Dump(), "true");
  // Unlike reset, which has no value and reports true, this one reports the empty list of flags.
  ASSERT_TRUE(ParseWriteItem("reset-warnings", &command, &error));
  EXPECT_EQ(WrittenJson(command).Dump(), "[]");
}

// The arguments are type, model and major version. Type 8 model 0 needs version 2, model 2 has the
// counters even at version 0, and model 1 or type 9 lacks them even at version 5.
TEST(ToolRegisters, CountersExistFromFirmwareTwoOnTheFirstModelAndOnModelTwo) {
  EXPECT_FALSE(CountersAvailable(8, 0, 1));
  EXPECT_TRUE(CountersAvailable(8, 0, 2));
  EXPECT_TRUE(CountersAvailable(8, 2, 0));
  EXPECT_FALSE(CountersAvailable(9, 2, 5));
  EXPECT_FALSE(CountersAvailable(8, 1, 5));
  auto without = AllRegisters(false);
  auto with = AllRegisters(true);
  EXPECT_EQ(with.size(), without.size() + 2);
  EXPECT_EQ(std::count(without.begin(), without.end(), RegisterRef{Reg::NBPOWERUP, -1}), 0);
}

}  // namespace
}  // namespace brivex_cli
