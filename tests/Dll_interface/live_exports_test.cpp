// The exported interface against the simulated module on loopback: what the host marks
// is what travels, what is refused changes nothing, and the data comes back.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include "Dll_interface/live_host.h"
#include "support/sim_fixture.h"

namespace exports_test {
namespace {

using brivex::sim::SimulatedModule;

// The file is read in binary mode, so the line ends stay as written and a size taken from one
// reading can serve as a search position in a later one. A file that cannot be opened reads as
// empty.
std::string LogFileContents() {
  std::ifstream file(BRIVEX_LOG_FILE, std::ios::binary);
  std::stringstream contents;
  contents << file.rdbuf();
  return contents.str();
}

// The log entry's address field and text, as WriteErrorLog lays them out.
std::string LogEntry(std::string address, const std::string& message) {
  address.resize(15, ' ');
  return address + "\t" + message + "\r\n";
}

// Each test gets a simulated module of its own and a host already connected to it, so values
// written by one test are not seen by the next. A failed assertion in SetUp keeps the test body
// from running.
class ExportsLive : public ::testing::Test {
 protected:
  void SetUp() override {
    module = brivex::test::StartSimulatorOnFreeLoopback();
    ASSERT_NE(module, nullptr);
    address = module->Address();
    ASSERT_TRUE(host.Connect(address)) << LastError();
  }

  // Members are destroyed in reverse order, so the host goes before the module it is connected to.
  // Keep the module declared first.
  std::unique_ptr<SimulatedModule> module;
  std::string address;
  LiveHost host;
};

// A call that must return false, with the text it must leave behind. The name is the one expected
// in the parentheses of the message, which need not be that of the function called:
// _Brivex_RepetitiveAskSetTime reports itself as Brivex_SetRepetitiveAskTime.
struct RefusedCase {
  std::string name;
  std::string description;
  std::function<bool(ComID)> call;
  bool names_no_module = false;  // logged with no address instead of the connection's
};

// Builds the table of refused arguments, mostly the values right beside an accepted range. The
// arrays and capacities are static because the stored lambdas run after this function has
// returned.
std::vector<RefusedCase> RefusedCalls() {
  static const int32_t bad_ip[4] = {10, 0, 300, 1};
  static const int32_t negative_ip[4] = {-1, 0, 0, 1};
  static const int32_t bad_mask[4] = {255, 255, 256, 0};
  // Larger than the longest length tried below, 181, so that even a call that wrongly went ahead
  // would read inside the array.
  static uint8_t bytes[200] = {};
  static int32_t capacity = 10;
  static int32_t negative_capacity = -1;
  // A NaN compares false with both limits, so a check written as "below -12 or above 12" would let
  // it through. It needs a case of its own.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::string rs232 = "RS232 Config value not valid.";
  const std::string speed = "I2C Speed value not valid.";
  const std::string threshold = "Analog Value threshold value not valid.";
  const std::string timeout = "TCP TimeOut value not valid.";
  const std::string input = "Input Number not valid. 0<= InputNb <=15";
  const std::string ask_id = "AskID value not valid.";
  const std::string period =
      "Bad value for TimeMiliSec. It's must be positive and bigger than zero";
  std::vector<RefusedCase> cases;
  // The accepted values form two ranges, 0 to 7 and 128 to 135. These four are their outer
  // neighbours.
  for (int32_t v : {-1, 8, 127, 136})
    cases.push_back({"Brivex_Write_RS232CONFIG", rs232,
                     [v](ComID id) { return _Brivex_Write_RS232CONFIG(v, id); }});
  for (int32_t v : {0, 25, 100})
    cases.push_back(
        {"Brivex_Write_I2CSPD", speed, [v](ComID id) { return _Brivex_Write_I2CSPD(v, id); }});
  for (float v : {nan, -12.01f, 12.01f})
    cases.push_back({"Brivex_Write_ANALOGINPUTSTHRESHOLD", threshold,
                     [v](ComID id) { return _Brivex_Write_ANALOGINPUTSTHRESHOLD(v, id); }});
  for (int32_t v : {-1, 256})
    cases.push_back({"Brivex_Write_TCPTIMEOUT", timeout,
                     [v](ComID id) { return _Brivex_Write_TCPTIMEOUT(v, id); }});
  for (const int32_t* ip : {bad_ip, negative_ip})
    cases.push_back({"Brivex_Write_IPADDRESS", "Address IP not valid",
                     [ip](ComID id) { return _Brivex_Write_IPADDRESS(ip, id); }});
  cases.push_back({"Brivex_Write_IPADDRESS", "Pointer on data to write not valid. IPAdd = NULL",
                   [](ComID id) { return _Brivex_Write_IPADDRESS(nullptr, id); }});
  cases.push_back({"Brivex_Write_SUBNETMASK", "Subnet Mask not valid",
                   [](ComID id) { return _Brivex_Write_SUBNETMASK(bad_mask, id); }});
  cases.push_back({"Brivex_Write_SUBNETMASK",
                   "Pointer on data to write not valid. SubnetMask = NULL",
                   [](ComID id) { return _Brivex_Write_SUBNETMASK(nullptr, id); }});
  cases.push_back({"Brivex_Write_COMOPTIONS", "Pointer on data to write not valid. ComOpt = NULL",
                   [](ComID id) { return _Brivex_Write_COMOPTIONS(nullptr, id); }});
  cases.push_back({"Brivex_Write_MODULENAME", "Pointer on data to write not valid. Name = NULL",
                   [](ComID id) { return _Brivex_Write_MODULENAME(nullptr, id); }});
  cases.push_back({"Brivex_Write_OUTPUTS", "Pointer on data to write not valid. Outputs = NULL",
                   [](ComID id) { return _Brivex_Write_OUTPUTS(nullptr, id); }});
  // Inputs are numbered 0 to 15. Both the single and the repetitive form are tried, and both are
  // logged under "None" rather than the connection's address.
  for (int32_t v : {-1, 16}) {
    for (bool repetitive : {false, true})
      cases.push_back(
          {"Brivex_Read_INPUTVOLTAGEVALUE", input,
           [v, repetitive](ComID id) { return _Brivex_Read_INPUTVOLTAGEVALUE(v, repetitive, id); },
           true});
  }
  cases.push_back({"Brivex_ReadWriteI2C", "Pointer on buffer to Write not valid. DataBuf = NULL",
                   [](ComID id) { return _Brivex_ReadWriteI2C(nullptr, 4, false, 1, id); }});
  cases.push_back({"Brivex_ReadWriteI2C",
                   "DataLength of I2C buffer is too big. Max Length Value = 180",
                   [](ComID id) { return _Brivex_ReadWriteI2C(bytes, 181, false, 1, id); }});
  // 173 to 180 bytes fit the buffer but not one request frame (header, data and
  // checksum in a 180-byte slot): refused here rather than dropped at the send.
  const std::string no_fit =
      "DataLength of I2C buffer does not fit in one request. Max Length Value = 172";
  // The two ends of the range that passes the buffer check but not the frame check. At 172 bytes,
  // 8 of the 180 are left for header and checksum; 173 leaves 7.
  for (int32_t length : {173, 180}) {
    for (bool repetitive : {false, true})
      cases.push_back({"Brivex_ReadWriteI2C", no_fit, [length, repetitive](ComID id) {
                         return _Brivex_ReadWriteI2C(bytes, length, repetitive, 1, id);
                       }});
  }
  cases.push_back({"Brivex_ReadWriteI2C", "DataLength of I2C buffer is negative",
                   [](ComID id) { return _Brivex_ReadWriteI2C(bytes, -1, true, 1, id); }});
  // AskIDs are 16-bit values: 65535 is the largest accepted, so 65536 and -1 are the nearest
  // refused ones.
  for (int32_t v : {-1, 65536})
    cases.push_back({"Brivex_ReadWriteI2C", ask_id,
                     [v](ComID id) { return _Brivex_ReadWriteI2C(bytes, 4, false, v, id); }});
  for (int32_t v : {0, -5})
    cases.push_back({"Brivex_SetRepetitiveAskTime", period,
                     [v](ComID id) { return _Brivex_RepetitiveAskSetTime(v, id); }});
  cases.push_back({"Brivex_SendData_RS232", "Pointer on data to Send not valid. DataBuf = NULL",
                   [](ComID id) { return _Brivex_SendData_RS232(nullptr, 4, id); }});
  // The capacity is valid here, and in the next two cases the buffer is, so each call has one
  // single fault and the message can be tied to it.
  cases.push_back({"Brivex_GetData_RS232",
                   "Pointer on buffer to receive data not valid. DataBuf = NULL",
                   [](ComID id) { return _Brivex_GetData_RS232(nullptr, &capacity, id); }});
  cases.push_back({"Brivex_GetData_RS232", "Pointer on length of buffer not valid. Length = NULL",
                   [](ComID id) { return _Brivex_GetData_RS232(bytes, nullptr, id); }});
  cases.push_back({"Brivex_GetData_RS232", "Length of buffer to receive data is negative",
                   [](ComID id) { return _Brivex_GetData_RS232(bytes, &negative_capacity, id); }});
  return cases;
}

// Runs the whole table on one connection, then shows by an exchange and by polling that no refused
// call left a mark, neither in the single requests nor in the repetitive set.
TEST_F(ExportsLive, RefusedCallsAreRecordedAndMarkNothing) {
  // An I2C request marked before: the refused ones must not replace it.
  const uint8_t eeprom_read[] = {0x50, 1, 0x00, 2};
  // The bytes are the device address, the number of bytes to write, those bytes, then the number
  // to read: write the position 0x00, then read two bytes.
  ASSERT_TRUE(_Brivex_ReadWriteI2C(eeprom_read, sizeof eeprom_read, false, 77, host.id));
  // The log outlives a single test, so its size now is the position from which the entries are
  // searched. Entries of earlier tests cannot satisfy the check.
  const std::string log_before = LogFileContents();
  for (const RefusedCase& refused : RefusedCalls()) {
    const std::string message = refused.description + "\t(" + refused.name + ")";
    SCOPED_TRACE(message);
    EXPECT_FALSE(refused.call(host.id));
    EXPECT_EQ(LastError(), message);
    EXPECT_NE(LogFileContents().find(LogEntry(refused.names_no_module ? "None" : address, message),
                                     log_before.size()),
              std::string::npos);
  }
  // Only what is marked now, and the I2C request of before, travel: nothing of the
  // refused calls went with them.
  ASSERT_TRUE(_Brivex_Read_TYPE(host.id));
  std::optional<RegisterImage> image = host.Exchange();
  ASSERT_TRUE(image);
  // The list must match exactly. One extra name would mean that a refused call had marked its
  // register after all.
  EXPECT_EQ(MarksSet(*image), (std::vector<std::string>{"TYPEReceived", "I2CReceived"}));
  EXPECT_EQ(image->Type, 8);
  EXPECT_EQ(image->I2CAskID, 77);
  EXPECT_EQ(std::vector<uint8_t>(image->I2CData, image->I2CData + image->I2CLength),
            (std::vector<uint8_t>{0x00, 0xFF, 0xFF}));  // status ok, two erased bytes
  // And the repetitive set stayed empty: polling sends nothing.
  ASSERT_TRUE(_Brivex_RepetitiveAskSetTime(10, host.id));
  // An empty set is the point here, so the period is short: 300 ms leaves room for about thirty
  // ticks of 10 ms. The one image already stored is that of the exchange above.
  ASSERT_TRUE(_Brivex_RepetitiveAskStart(host.id));
  EXPECT_FALSE(host.WaitUntil([&] { return host.images.size() > 1; }, 300ms));
}

// Several values go to each register before a single exchange. Accepted ones replace one another,
// refused ones in between or at the end must not, and reading back shows which value reached the
// module.
TEST_F(ExportsLive, LastAcceptedValueIsWrittenAndARefusedOneChangesNothing) {
  // An address of all zeros passes the range check. It is replaced by the module's own address
  // before anything is sent, so the module stays where the host can reach it.
  static const int32_t ip_values[4] = {0, 0, 0, 0};
  std::vector<int32_t> own_ip = AddressValues(address);
  const int32_t mask[4] = {255, 255, 255, 0};
  const int32_t bad_mask[4] = {255, 255, 255, -1};
  // Ends of both accepted ranges. The last one, 135, must survive the refused 8 and is what the
  // reading back expects.
  for (int32_t v : {0, 7, 128, 135}) EXPECT_TRUE(_Brivex_Write_RS232CONFIG(v, host.id)) << v;
  EXPECT_FALSE(_Brivex_Write_RS232CONFIG(8, host.id));
  // 99 and 24 are accepted while their neighbours 100 and 25 are refused, so the order of the
  // values matters only for the result: 24 is read back.
  for (int32_t v : {99, 24}) EXPECT_TRUE(_Brivex_Write_I2CSPD(v, host.id)) << v;
  EXPECT_FALSE(_Brivex_Write_I2CSPD(25, host.id));
  // Both limits belong to the range. The last value is neither a limit nor zero, so a threshold
  // that was clamped or never written could not be mistaken for it.
  for (float v : {-12.0f, 12.0f, 0.0f, -3.5f})
    EXPECT_TRUE(_Brivex_Write_ANALOGINPUTSTHRESHOLD(v, host.id)) << v;
  EXPECT_FALSE(_Brivex_Write_ANALOGINPUTSTHRESHOLD(12.01f, host.id));
  for (int32_t v : {255, 0, 30, 50}) EXPECT_TRUE(_Brivex_Write_TCPTIMEOUT(v, host.id)) << v;
  EXPECT_FALSE(_Brivex_Write_TCPTIMEOUT(256, host.id));
  EXPECT_TRUE(_Brivex_Write_IPADDRESS(ip_values, host.id));
  EXPECT_TRUE(_Brivex_Write_IPADDRESS(own_ip.data(), host.id));
  const int32_t bad_ip[4] = {10, 0, 300, 1};
  EXPECT_FALSE(_Brivex_Write_IPADDRESS(bad_ip, host.id));
  EXPECT_TRUE(_Brivex_Write_SUBNETMASK(mask, host.id));
  EXPECT_FALSE(_Brivex_Write_SUBNETMASK(bad_mask, host.id));
  // The longest I2C transaction and the extreme AskIDs are accepted; the last one asked
  // is the one that travels.
  static const uint8_t longest[200] = {};
  const uint8_t eeprom_read[] = {0x50, 1, 0x00, 1};
  // There is room for one I2C request at a time. The second call replaces the first, AskID 0
  // instead of 65535, and the refused third leaves the second in place.
  EXPECT_TRUE(_Brivex_ReadWriteI2C(longest, 172, false, 65535, host.id));
  EXPECT_TRUE(_Brivex_ReadWriteI2C(eeprom_read, sizeof eeprom_read, false, 0, host.id));
  EXPECT_FALSE(_Brivex_ReadWriteI2C(longest, 181, false, 1, host.id));

  std::optional<RegisterImage> written = host.Exchange();
  ASSERT_TRUE(written);
  // Each register appears once although several values were given for it: the marks say what
  // travelled, not how often it was asked for.
  EXPECT_EQ(MarksSet(*written),
            (std::vector<std::string>{"IPADDRESSWritten", "SUBNETMASKWritten", "TCPTIMEOUTWritten",
                                      "RS232CONFIGWritten", "I2CSPDWritten",
                                      "ANALOGINPUTSTHRESHOLDWritten", "I2CReceived"}));
  EXPECT_EQ(written->I2CAskID, 0);
  EXPECT_EQ(std::vector<uint8_t>(written->I2CData, written->I2CData + written->I2CLength),
            (std::vector<uint8_t>{0x00, 0xFF}));  // status ok, one erased byte

  // These six reads take nothing but the handle, so one loop can call them through a common
  // function pointer type.
  for (auto read :
       {_Brivex_Read_RS232CONFIG, _Brivex_Read_I2CSPD, _Brivex_Read_ANALOGINPUTSTHRESHOLD,
        _Brivex_Read_TCPTIMEOUT, _Brivex_Read_IPADDRESS, _Brivex_Read_SUBNETMASK})
    ASSERT_TRUE(read(host.id));
  std::optional<RegisterImage> read_back = host.Exchange();
  ASSERT_TRUE(read_back);
  EXPECT_EQ(read_back->RS232CONFIG, 135);
  EXPECT_EQ(read_back->I2CSPD, 24);
  EXPECT_FLOAT_EQ(read_back->ANALOGINPUTSTHRESHOLD, -3.5f);
  EXPECT_EQ(read_back->TCPTIMEOUT, 50);
  EXPECT_TRUE(std::equal(own_ip.begin(), own_ip.end(), read_back->IPADDRESS));
  EXPECT_TRUE(std::equal(mask, mask + 4, read_back->SUBNETMASK));
}

// Three exchanges on one register. A write and a read are marked together in the second, and the
// value is checked only in the third, which carries the read alone.
TEST_F(ExportsLive, ReadsAddressAndTimeoutThenWritesTheTimeoutAndReadsItBack) {
  ASSERT_TRUE(_Brivex_Read_IPADDRESS(host.id));
  ASSERT_TRUE(_Brivex_Read_TCPTIMEOUT(host.id));
  std::optional<RegisterImage> first = host.Exchange();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->IPADDRESSReceived && first->TCPTIMEOUTReceived);
  std::vector<int32_t> own_ip = AddressValues(address);
  EXPECT_TRUE(std::equal(own_ip.begin(), own_ip.end(), first->IPADDRESS));
  // The value a freshly started simulated module holds. It differs from the 17 written next, so
  // the later check cannot pass on the old value.
  EXPECT_EQ(first->TCPTIMEOUT, 60);

  ASSERT_TRUE(_Brivex_Write_TCPTIMEOUT(17, host.id));
  ASSERT_TRUE(_Brivex_Read_TCPTIMEOUT(host.id));
  std::optional<RegisterImage> second = host.Exchange();
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->TCPTIMEOUTWritten);
  ASSERT_TRUE(_Brivex_Read_TCPTIMEOUT(host.id));
  std::optional<RegisterImage> third = host.Exchange();
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->TCPTIMEOUTReceived);
  // The marks describe one exchange: the write confirmed in the one before must not show again.
  EXPECT_FALSE(third->TCPTIMEOUTWritten);
  EXPECT_EQ(third->TCPTIMEOUT, 17);
}

TEST_F(ExportsLive, SecondSendBeforeTheAnswerIsRefused) {
  // Without the delay the answer could arrive over loopback before the second send is made, and
  // that send would then be allowed.
  module->SetFaults({.reply_delay_ms = 300});
  ASSERT_TRUE(_Brivex_Read_TYPE(host.id));
  ASSERT_TRUE(_Brivex_SendData_MAINPORT(host.id));
  EXPECT_FALSE(_Brivex_SendData_MAINPORT(host.id));
  EXPECT_EQ(LastError(),
            "Call Brivex_SendData_MAINPORT before receive data of the last call"
            "\t(Brivex_SendData_MAINPORT)");
  // The refusal must not harm the request under way: its answer still arrives. Only after it may
  // the next exchange start.
  ASSERT_TRUE(host.WaitUntil([&] { return !host.images.empty(); }));
  module->SetFaults({});
  ASSERT_TRUE(_Brivex_Read_VERSION(host.id));
  std::optional<RegisterImage> image = host.Exchange();
  ASSERT_TRUE(image);
  EXPECT_TRUE(image->VERSIONReceived);
}

// Reads everything in one exchange, then checks that the reset clears the reads marked, those of
// the input voltages included, and leaves the write alone.
TEST_F(ExportsLive, AllRegistersAtOnceAndTheirReset) {
  ASSERT_TRUE(_Brivex_Read_AllRegister(host.id));
  std::optional<RegisterImage> all = host.Exchange();
  ASSERT_TRUE(all);
  std::vector<std::string> expected = {"TYPEReceived",
                                       "VERSIONReceived",
                                       "VOLTAGEReceived",
                                       "WARNINGSReceived",
                                       "NBPOWERUPReceived",
                                       "TIMEINSERVICEReceived",
                                       "COMOPTIONSReceived",
                                       "ETHERNETMACReceived",
                                       "IPADDRESSReceived",
                                       "SUBNETMASKReceived",
                                       "TCPTIMEOUTReceived",
                                       "MODULENAMEReceived",
                                       "RS232CONFIGReceived",
                                       "I2CSPDReceived",
                                       "TCPCONNECTIONSOPENEDReceived",
                                       "ANALOGINPUTSTHRESHOLDReceived",
                                       "OUTPUTSReceived",
                                       "INPUTSReceived"};
  // Sixteen voltages follow the 18 marks above, 34 in all. The comparison includes the order, so
  // the list must follow the order in which MarksSet reports.
  for (int k = 0; k < 16; ++k) expected.push_back("INPUTVOLTAGEVALUEReceived" + std::to_string(k));
  EXPECT_EQ(MarksSet(*all), expected);
  // The name is taken as exactly 10 bytes, the length of the expected text, without relying on a
  // terminating zero in the register.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(all->MODULENAME), 10), "BRIVEX-SIM");
  EXPECT_EQ(all->ETHERNETMAC[5], 0x56);

  // A reset drops every read but not a pending write.
  ASSERT_TRUE(_Brivex_Read_AllRegister(host.id));
  ASSERT_TRUE(_Brivex_Read_ALL_INPUTVOLTAGEVALUE(false, host.id));
  ASSERT_TRUE(_Brivex_Write_RESETCPU(host.id));
  ASSERT_TRUE(_Brivex_ResetAllRegisterRead(host.id));
  std::optional<RegisterImage> after_reset = host.Exchange();
  ASSERT_TRUE(after_reset);
  EXPECT_EQ(MarksSet(*after_reset), std::vector<std::string>{"RESETCPUSent"});
}

TEST_F(ExportsLive, OutputsWrittenAreReadBack) {
  // The last element is 7 on purpose: a value other than zero switches the output on and is read
  // back as 1.
  uint8_t outputs[16] = {1, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 7};
  ASSERT_TRUE(_Brivex_Write_OUTPUTS(outputs, host.id));
  ASSERT_TRUE(host.Exchange());
  ASSERT_TRUE(_Brivex_Read_OUTPUTS(host.id));
  std::optional<RegisterImage> image = host.Exchange();
  ASSERT_TRUE(image);
  for (int k = 0; k < 16; ++k) EXPECT_EQ(image->OUTPUTS[k], outputs[k] != 0 ? 1 : 0) << k;
}

// The refusal comes from the read call itself, before an exchange, so the library must know model
// and firmware from the opening. Each case starts a module with another identity.
TEST(ExportsFirmware, UsageCountersNeedFirmware2OnTheFirstModelOrTheSecondModel) {
  struct FirmwareCase {
    int model;
    uint8_t major;
    bool available;
  };
  // Firmware 1 is refused on model 0 and accepted on model 2, so neither the model nor the version
  // alone decides.
  for (const FirmwareCase& c :
       {FirmwareCase{0, 1, false}, FirmwareCase{0, 2, true}, FirmwareCase{2, 1, true}}) {
    SCOPED_TRACE("model " + std::to_string(c.model) + " firmware " + std::to_string(c.major));
    brivex::sim::Options options;
    options.identity.model = c.model;
    // The major version is the second of the four bytes.
    options.identity.version = {0, c.major, 0, 0};
    auto module = brivex::test::StartSimulatorOnFreeLoopback(options);
    ASSERT_NE(module, nullptr);
    LiveHost host;
    ASSERT_TRUE(host.OpenMainPort(module->Address())) << LastError();
    const std::pair<std::string, bool (*)(ComID)> registers[] = {
        {"NBPOWERUP", _Brivex_Read_NBPOWERUP}, {"TIMEINSERVICE", _Brivex_Read_TIMEINSERVICE}};
    for (const auto& [name, read] : registers) {
      EXPECT_EQ(read(host.id), c.available) << name;
      if (!c.available) {
        EXPECT_EQ(LastError(), "The register " + name +
                                   " is available on Brivex from firmware version 2.0 and on "
                                   "Brivex 2.\t(Brivex_Read_" +
                                   name + ")");
      }
    }
  }
}

TEST(ExportsRS232, BytesAreEchoedAndFetchedUnderTheCapacityRules) {
  auto module = brivex::test::StartSimulatorOnFreeLoopback();
  ASSERT_NE(module, nullptr);
  LiveHost host;
  // Inside the callback: a small capacity copies the start of the same bytes, and
  // reading again gives them again.
  std::atomic<int> capacity_faults{0};
  // Set before the connection opens, since data may arrive as soon as it is up. The callback only
  // counts faults, in an atomic because it does not run on the test's thread; the test judges the
  // count at the end.
  host.on_data = [&](ComID id) {
    uint8_t whole[512], start[2], again[512];
    // The lengths go in as capacities and come back as the number of bytes copied, so each call
    // needs its own variable.
    int32_t whole_length = sizeof whole, start_length = 2, again_length = sizeof again;
    _Brivex_GetData_RS232(whole, &whole_length, id);
    _Brivex_GetData_RS232(start, &start_length, id);
    _Brivex_GetData_RS232(again, &again_length, id);
    // A callback may bring a single byte, and then the short read gives 1 rather than 2.
    const int32_t expected_start = std::min<int32_t>(2, whole_length);
    if (start_length != expected_start ||
        std::memcmp(start, whole, static_cast<size_t>(expected_start)) != 0 ||
        again_length != whole_length ||
        std::memcmp(again, whole, static_cast<size_t>(whole_length)) != 0)
      ++capacity_faults;
  };
  ASSERT_TRUE(host.Connect(module->Address(), true)) << LastError();
  const uint8_t text[] = {'1', '2', '3', '4'};
  ASSERT_TRUE(_Brivex_SendData_RS232(text, 4, host.id));
  // Waits for the total, since the echo may be spread over more than one callback.
  ASSERT_TRUE(host.WaitUntil([&] { return host.rs232_bytes.size() >= 4; }));
  EXPECT_EQ(host.rs232_bytes, "1234");
  EXPECT_EQ(capacity_faults, 0);
  // Sending nothing is allowed; a negative length is not.
  EXPECT_TRUE(_Brivex_SendData_RS232(text, 0, host.id));
  EXPECT_FALSE(_Brivex_SendData_RS232(text, -1, host.id));
  EXPECT_EQ(LastError(), "Length of data to Send is negative\t(Brivex_SendData_RS232)");
}

// The module writes 20000 bytes at once: a host that fetches exactly the count of each
// callback gets them all, in order, and so does one that passes a larger capacity.
TEST(ExportsRS232, ABurstLargerThanOneReadEventArrivesWhole) {
  auto module = brivex::test::StartSimulatorOnFreeLoopback();
  ASSERT_NE(module, nullptr);
  // The size must stay a multiple of the 4000-byte pieces sent below, five here, because each
  // piece is sent at full length without a look at what remains.
  std::string burst(20000, '\0');
  // The first term alone repeats every 256 bytes; the second shifts the pattern every 509. Byte 0
  // is 0 but byte 512 is 1, so a block of 512 lost, doubled or swapped does not go unnoticed.
  for (size_t i = 0; i < burst.size(); ++i) burst[i] = static_cast<char>(i * 31 + i / 509);
  brivex::sim::Faults faults;
  // The module holds its echo back until this many bytes have come, then writes them all at once.
  // With a smaller batch the burst would fall apart into short answers.
  faults.rs232_echo_batch = static_cast<int>(burst.size());
  module->SetFaults(faults);
  // The first round fetches exactly the count each callback names, the second passes a fixed
  // larger capacity. Each uses a new host, so its collected bytes start empty.
  for (bool fetch_count : {true, false}) {
    SCOPED_TRACE(fetch_count ? "capacity = count" : "capacity 512");
    LiveHost host;
    host.rs232_fetch_count = fetch_count;
    ASSERT_TRUE(host.Connect(module->Address(), true)) << LastError();
    // Sent in pieces, as a host would; the module answers only once all have come.
    for (size_t at = 0; at < burst.size(); at += 4000)
      ASSERT_TRUE(_Brivex_SendData_RS232(reinterpret_cast<const uint8_t*>(burst.data() + at), 4000,
                                         host.id));
    ASSERT_TRUE(host.WaitUntil([&] { return host.rs232_bytes.size() >= burst.size(); }))
        << host.rs232_bytes.size();
    // Compared as a plain condition, so that a failure does not print two texts of 20000 bytes.
    EXPECT_TRUE(host.rs232_bytes == burst);
  }
}

// Waits until no image has come for `quiet`, within a bounded number of windows.
bool WaitForQuiet(LiveHost& host, std::chrono::milliseconds quiet) {
  // A window ends early when an image arrives, and then a new one starts; a window that runs its
  // full length means quiet. With 200 ms the whole wait is 4 s at most, after which the result is
  // false.
  for (int window = 0; window < 20; ++window) {
    size_t before = host.ImageCount();
    if (!host.WaitUntil([&] { return host.images.size() > before; }, quiet)) return true;
  }
  return false;
}

// Median gap between images [from, to).
Clock::duration MedianGap(LiveHost& host, size_t from) {
  // The callbacks add to these times from another thread. The lock is taken here, so the caller
  // must not hold it already.
  std::lock_guard lock(host.mutex);
  std::vector<Clock::duration> gaps;
  for (size_t i = from + 1; i < host.image_times.size(); ++i)
    gaps.push_back(host.image_times[i] - host.image_times[i - 1]);
  // Fewer than two images give no gap and the result is zero, which would pass a "shorter than"
  // check. Callers wait for enough images first.
  if (gaps.empty()) return Clock::duration::zero();
  // The median keeps one long pause of a busy machine from deciding the result. Only the middle
  // element is put in place, which is enough; of an even number of gaps it is the upper middle
  // one.
  std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
  return gaps[gaps.size() / 2];
}

// Takes one connection through the life of a polling set: start, stop, start again, another period
// while running, reset. Each step counts images from where the one before ended, so the order of
// the steps matters.
TEST_F(ExportsLive, RepetitiveInputsStopStartResetAndPeriod) {
  // Bits 0 and 15 are the first and the last input. Input 7, in between, is checked to be off.
  module->SetInputs(0x8001);
  ASSERT_TRUE(_Brivex_Read_INPUTS(true, host.id));
  ASSERT_TRUE(_Brivex_RepetitiveAskSetTime(10, host.id));
  ASSERT_TRUE(_Brivex_RepetitiveAskStart(host.id));
  ASSERT_TRUE(host.WaitUntil([&] { return host.images.size() >= 10; }));
  {
    // The block ends the lock before MedianGap takes the same mutex.
    std::lock_guard lock(host.mutex);
    const RegisterImage& last = host.images.back();
    EXPECT_EQ(MarksSet(last), std::vector<std::string>{"INPUTSReceived"});
    EXPECT_EQ(last.INPUTS[0], 1);
    EXPECT_EQ(last.INPUTS[15], 1);
    EXPECT_EQ(last.INPUTS[7], 0);
  }
  // 10 ms asked: room for a loaded machine, yet the 100 ms default would fail it.
  EXPECT_LT(MedianGap(host, 0), 50ms);

  ASSERT_TRUE(_Brivex_RepetitiveAskStop(host.id));
  // An answer to a request sent just before the stop may still arrive, so the count is taken only
  // after things have settled. Otherwise that image would look like polling that went on.
  ASSERT_TRUE(WaitForQuiet(host, 200ms));
  size_t stopped = host.ImageCount();
  EXPECT_FALSE(host.WaitUntil([&] { return host.images.size() > stopped; }, 300ms));

  ASSERT_TRUE(_Brivex_RepetitiveAskStart(host.id));
  // The set outlived the stop: polling resumes without marking the inputs again.
  EXPECT_TRUE(host.WaitUntil([&] { return host.images.size() >= stopped + 5; }));

  // A new period while running: it keeps running, at the new pace; a refused one
  // changes nothing.
  ASSERT_TRUE(_Brivex_RepetitiveAskSetTime(250, host.id));
  // Zero is refused while polling runs at 250 ms; the gaps measured next show that this period
  // stayed in force.
  EXPECT_FALSE(_Brivex_RepetitiveAskSetTime(0, host.id));
  size_t slow_from = host.ImageCount() + 1;  // the first gap may still be the old period
  // With 20 images so far, measuring starts at index 21 and waits for 25 images. That leaves three
  // full gaps, and their median must be near 250 ms.
  ASSERT_TRUE(host.WaitUntil([&] { return host.images.size() >= slow_from + 4; }));
  EXPECT_GT(MedianGap(host, slow_from), 150ms);

  // Reset suspends and empties the set; starting again sends no register request.
  ASSERT_TRUE(_Brivex_RepetitiveAskReset(host.id));
  // The window must be longer than the 250 ms period. A shorter one could fit between two ticks
  // and report quiet while polling still ran.
  ASSERT_TRUE(WaitForQuiet(host, 400ms));
  size_t after_reset = host.ImageCount();
  // Back to a short period, so that a set that was not emptied would show within the 300 ms.
  ASSERT_TRUE(_Brivex_RepetitiveAskSetTime(10, host.id));
  ASSERT_TRUE(_Brivex_RepetitiveAskStart(host.id));
  EXPECT_FALSE(host.WaitUntil([&] { return host.images.size() > after_reset; }, 300ms));

  // On-demand exchanges still work alongside.
  ASSERT_TRUE(_Brivex_Read_TYPE(host.id));
  std::optional<RegisterImage> image = host.Exchange();
  ASSERT_TRUE(image);
  EXPECT_TRUE(image->TYPEReceived);
}

TEST_F(ExportsLive, I2CTransactionAndScan) {
  // EEPROM at 0x50: write two bytes at 0x10, then read them back from there.
  const uint8_t write[] = {0x50, 3, 0x10, 0xAB, 0xCD, 0};
  // Three bytes are written, the position 0x10 and the two data bytes, and none are read. The
  // answer then carries at least the status, 0 for success.
  ASSERT_TRUE(_Brivex_ReadWriteI2C(write, sizeof write, false, 65535, host.id));
  std::optional<RegisterImage> written = host.Exchange();
  ASSERT_TRUE(written);
  EXPECT_TRUE(written->I2CReceived);
  EXPECT_EQ(written->I2CAskID, 65535);
  ASSERT_GE(written->I2CLength, 1);
  EXPECT_EQ(written->I2CData[0], 0);

  const uint8_t read[] = {0x50, 1, 0x10, 2};
  // The transaction and the scan are asked for before one exchange, and both results come back in
  // the same image without disturbing each other.
  ASSERT_TRUE(_Brivex_ReadWriteI2C(read, sizeof read, false, 0, host.id));
  ASSERT_TRUE(_Brivex_ScanI2C(host.id));
  std::optional<RegisterImage> answer = host.Exchange();
  ASSERT_TRUE(answer);
  ASSERT_TRUE(answer->I2CReceived);
  EXPECT_EQ(answer->I2CAskID, 0);
  // One status byte and the two bytes read. Asserted, because the lines after it index that far.
  ASSERT_EQ(answer->I2CLength, 3);
  EXPECT_EQ(answer->I2CData[0], 0);
  EXPECT_EQ(answer->I2CData[1], 0xAB);
  EXPECT_EQ(answer->I2CData[2], 0xCD);
  ASSERT_TRUE(answer->ScanReceived);
  // The addresses of the devices that answered the scan; 0x50 is the EEPROM used above.
  EXPECT_EQ(std::vector<uint8_t>(answer->ScanData, answer->ScanData + answer->ScanLength),
            (std::vector<uint8_t>{0x20, 0x48, 0x50}));
}

TEST(ExportsOpen, AddressWhereNothingAnswersIsRefusedWithBothReasons) {
  const std::string nobody = brivex::test::RandomLoopbackAddress();
  LiveHost host;
  EXPECT_FALSE(host.OpenMainPort(nobody));
  // A failed opening leaves no handle behind.
  EXPECT_EQ(host.id, nullptr);
  const std::string message = "Initial Test failed\t(Brivex_OpenConnection_MAINPORT)";
  // The last error keeps only the general message. The underlying reason is found in the log
  // alone, which is why the log is read as well.
  EXPECT_EQ(LastError(), message);
  const std::string log = LogFileContents();
  // The second search starts at the position of the first hit, so the test also fixes the order:
  // the reason is logged before the refusal that follows from it.
  const size_t reason =
      log.find(LogEntry(nobody, "Address IP not found on the network\t(MakeInitialTYPETest)"));
  ASSERT_NE(reason, std::string::npos);
  EXPECT_NE(log.find(LogEntry(nobody, message), reason), std::string::npos);
}

TEST(ExportsOpen, MissingCallbackAfterAPassingTestLeavesNoConnection) {
  auto module = brivex::test::StartSimulatorOnFreeLoopback();
  ASSERT_NE(module, nullptr);
  const std::vector<int32_t> ip = AddressValues(module->Address());
  // Lambdas without captures convert to the plain function pointers the interface takes. They do
  // nothing, as no case gets as far as a connection.
  auto data = [](void*, const RegisterImage*, ComID) {};
  auto rs232 = [](void*, int32_t, ComID) {};
  auto event = [](void*, int32_t, ComID) {};
  struct MissingCase {
    std::string message;
    std::function<bool(ComID*)> open;
  };
  // Each case leaves out one required callback and supplies the other. The module is running, so
  // the initial test passes and the missing callback is the one reason to refuse.
  const std::vector<MissingCase> cases = {
      {"Data_Received_MAINPORT function not valid (NULL)\t(Brivex_OpenConnection_MAINPORT)",
       [&](ComID* id) {
         return _Brivex_OpenConnection_MAINPORT(ip.data(), nullptr, nullptr, event, nullptr, id);
       }},
      {"Com_Event function not valid (NULL)\t(Brivex_OpenConnection_MAINPORT)",
       [&](ComID* id) {
         return _Brivex_OpenConnection_MAINPORT(ip.data(), data, nullptr, nullptr, nullptr, id);
       }},
      {"Data_Received_RS232 function not valid (NULL)\t(Brivex_OpenConnection_RS232)",
       [&](ComID* id) {
         return _Brivex_OpenConnection_RS232(ip.data(), nullptr, nullptr, event, nullptr, id);
       }},
      {"Com_Event function not valid (NULL)\t(Brivex_OpenConnection_RS232)",
       [&](ComID* id) {
         return _Brivex_OpenConnection_RS232(ip.data(), rs232, nullptr, nullptr, nullptr, id);
       }},
  };
  for (const MissingCase& c : cases) {
    SCOPED_TRACE(c.message);
    // The variable holds a live connection on entry: it is closed first.
    LiveHost previous;
    ASSERT_TRUE(previous.Connect(module->Address())) << LastError();
    // The open call clears the variable, so a copy is needed to ask about the old connection
    // afterwards.
    const ComID old_handle = previous.id;
    EXPECT_FALSE(c.open(&previous.id));
    EXPECT_EQ(previous.id, nullptr);
    EXPECT_EQ(LastError(), c.message);
    EXPECT_NE(LogFileContents().find(LogEntry(module->Address(), c.message)), std::string::npos);
    // This call records an error of its own, so the message of the failed opening had to be
    // checked before it.
    EXPECT_FALSE(_Brivex_Read_TYPE(old_handle));
    EXPECT_EQ(LastError(), UnknownHandleMessage("Brivex_Read_TYPE"));
    // The module notices a closed connection a little later than the host, hence a wait instead of
    // a single look. Zero also shows that the refused opening left nothing open, and the next case
    // starts from there.
    EXPECT_TRUE(
        module->WaitFor([](const auto& counters) { return counters.open_connections == 0; }, 5s));
  }
}

TEST_F(ExportsLive, StateFollowsTheConnectionAndAClosedHandleIsRefused) {
  EXPECT_EQ(_Brivex_GetStateCommunication(host.id), 1);
  // Closing sets the variable it is given to null, and the question here is what the old value is
  // still good for.
  ComID copy = host.id;
  ASSERT_TRUE(_Brivex_CloseConnection(&host.id));
  EXPECT_EQ(host.id, nullptr);
  EXPECT_EQ(_Brivex_GetStateCommunication(copy), 0);
  EXPECT_FALSE(_Brivex_Read_TYPE(copy));
  EXPECT_EQ(LastError(), UnknownHandleMessage("Brivex_Read_TYPE"));
}

// The host closes the connection from inside one of its own callbacks, through the
// handle that callback was given: the close is done there, and once it has returned no
// callback of the connection runs any more, data or state.
TEST(ExportsClose, FromInsideEachOfItsOwnCallbacks) {
  // One module serves all four cases. The wait at the end of each, until no connection is open,
  // keeps them apart.
  auto module = brivex::test::StartSimulatorOnFreeLoopback();
  ASSERT_NE(module, nullptr);
  enum class Inside { kMainPortData, kMainPortDataMoreBehind, kRS232Data, kComEvent };
  const std::pair<std::string, Inside> cases[] = {
      {"Data_Received_MAINPORT", Inside::kMainPortData},
      // Each answer with unasked frames behind it in the same read event.
      {"Data_Received_MAINPORT, more frames behind", Inside::kMainPortDataMoreBehind},
      {"Data_Received_RS232", Inside::kRS232Data},
      {"Com_Event", Inside::kComEvent}};
  for (const auto& [callback, inside] : cases) {
    SCOPED_TRACE(callback);
    brivex::sim::Faults faults;
    // Three extra frames behind an answer are already read when the callback closes, so they would
    // be delivered unless the close stops them too.
    faults.flood_frames = inside == Inside::kMainPortDataMoreBehind ? 3 : 0;
    module->SetFaults(faults);
    // Declared before the host, whose callbacks use them until it is gone.
    std::atomic<bool> closing{false};
    std::atomic<int> data_after_close{0};
    bool closed = false;         // under host.mutex
    size_t events_at_close = 0;  // under host.mutex
    LiveHost host;
    // The first call closes the connection; the exchange makes sure that it happens once. A later
    // call means a callback ran after the close, and it is counted instead of closing again.
    auto close_here = [&](ComID id) {
      if (closing.exchange(true)) {
        ++data_after_close;
        return;
      }
      EXPECT_EQ(id, host.id);
      // The close clears this local copy only. host.id keeps the old value, which the test uses
      // below to show that the handle is refused.
      ComID variable = id;
      EXPECT_TRUE(_Brivex_CloseConnection(&variable));
      EXPECT_EQ(variable, nullptr);
      // Notified under the lock: once the test sees `closed` it may destroy the host,
      // and this callback must touch nothing of it afterwards.
      std::lock_guard lock(host.mutex);
      closed = true;
      // A state event after this point raises the count above the value kept here, which is how
      // the test notices it.
      events_at_close = host.events.size();
      host.changed.notify_all();
    };

    if (inside == Inside::kComEvent) {
      // The connect event, which may come before the open call has even returned.
      host.on_event = [&](int32_t state, ComID id) {
        // Only the connect event closes. Other states are merely recorded by the host.
        if (state == 1) close_here(id);
      };
      ASSERT_TRUE(host.OpenMainPort(module->Address())) << LastError();
    } else {
      host.on_data = close_here;
      ASSERT_TRUE(host.Connect(module->Address(), inside == Inside::kRS232Data)) << LastError();
      // The serial port needs bytes to echo before its callback runs. The main port polls every 10
      // ms instead, so more answers would keep coming if the close did not hold.
      if (inside == Inside::kRS232Data) {
        const uint8_t text[] = {'1', '2', '3', '4'};
        ASSERT_TRUE(_Brivex_SendData_RS232(text, 4, host.id));
      } else {
        ASSERT_TRUE(_Brivex_Read_INPUTS(true, host.id));
        ASSERT_TRUE(_Brivex_RepetitiveAskSetTime(10, host.id));
        ASSERT_TRUE(_Brivex_RepetitiveAskStart(host.id));
      }
    }
    ASSERT_TRUE(host.WaitUntil([&] { return closed; }));
    // Succeeds by timing out: the wait ends early only if another state event or data callback
    // arrives. 300 ms is about thirty polling periods.
    EXPECT_FALSE(host.WaitUntil(
        [&] { return host.events.size() > events_at_close || data_after_close > 0; }, 300ms));
    EXPECT_EQ(_Brivex_GetStateCommunication(host.id), 0);
    EXPECT_FALSE(_Brivex_Read_TYPE(host.id));
    EXPECT_EQ(LastError(), UnknownHandleMessage("Brivex_Read_TYPE"));
    EXPECT_TRUE(
        module->WaitFor([](const auto& counters) { return counters.open_connections == 0; }, 5s));
    // Cleared so that the host does not go on holding a handle that is already closed.
    host.id = nullptr;  // closed through its copy
  }
}

// Three threads meet on one connection: the library's callbacks, a user of the handle and the one
// that closes it. Once the close has returned, no further callback may begin.
TEST_F(ExportsLive, CloseFromAnotherThreadWhileCallbacksArrive) {
  std::atomic<bool> close_returned{false};
  std::atomic<int> calls_after_close{0};
  // Checks the flag at its start, so a callback that was already running when the close began is
  // not counted.
  host.on_data = [&](ComID) {
    if (close_returned) ++calls_after_close;
  };
  // Inputs and all sixteen voltages every 5 ms keep callbacks coming, which makes it likely that
  // the close falls in the middle of one.
  ASSERT_TRUE(_Brivex_Read_INPUTS(true, host.id));
  ASSERT_TRUE(_Brivex_Read_ALL_INPUTVOLTAGEVALUE(true, host.id));
  ASSERT_TRUE(_Brivex_RepetitiveAskSetTime(5, host.id));
  ASSERT_TRUE(_Brivex_RepetitiveAskStart(host.id));
  ASSERT_TRUE(host.WaitUntil([&] { return host.images.size() >= 5; }));
  // Another thread keeps using the handle while it is being closed.
  const ComID handle_copy = host.id;
  std::atomic<bool> stop_user{false};
  // The results are ignored: the call may succeed before the close and be refused after it. What
  // matters is that it does no harm in between. The count bounds the loop should the close hang.
  std::thread user([&] {
    for (int i = 0; i < 100000 && !stop_user && !close_returned; ++i)
      _Brivex_Read_TYPE(handle_copy);
  });
  // The closing thread clears a variable of its own, so host.id is not written while other threads
  // may read it.
  ComID handle = host.id;
  std::thread closer([&] {
    EXPECT_TRUE(_Brivex_CloseConnection(&handle));
    // Set only after the call has returned; set any earlier, it would count callbacks that are
    // still allowed.
    close_returned = true;
  });
  closer.join();
  stop_user = true;
  user.join();
  size_t events_at_close = 0;
  {
    // The disconnect may itself have added a state event, so the count is taken after the close
    // and only later events are held against it.
    std::lock_guard lock(host.mutex);
    events_at_close = host.events.size();
  }
  EXPECT_FALSE(host.WaitUntil(
      [&] { return calls_after_close > 0 || host.events.size() > events_at_close; }, 300ms));
  // The connection was closed through another variable, so the host's own copy is dropped here.
  host.id = nullptr;
}

}  // namespace
}  // namespace exports_test
