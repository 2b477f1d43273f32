// Every per-connection export refuses a null handle, and a handle that is not a live
// connection, before it looks at anything else, naming itself in the message.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "Dll_interface/host_api.h"
#include "Dll_interface/live_host.h"
#include "support/sim_fixture.h"

namespace {

// One export reduced to a call that takes only the handle; the lambda fills in the other
// arguments. This lets exports with different signatures run through the same loop.
struct HandleCase {
  std::string name;  // as the messages spell it
  std::function<bool(ComID)> call;
};

// Arguments that would all pass their own checks, so that only the handle can fail.
const int32_t kAddress[4] = {10, 0, 0, 1};
// These objects have static storage, so the lambdas below can use them without a capture, and they
// outlive the table that PerConnectionExports builds anew on each call.
uint8_t bytes[180] = {};
char name16[16] = {};
int32_t capacity = 10;

// The name in a message is not always the export's own: _Brivex_Reset_WARNINGS reports as
// Brivex_Write_WARNINGS and _Brivex_RepetitiveAskReset as Brivex_SetRepetitiveAskPacket, so names
// are spelled out by hand. Some rows pass a null address, -1 or input 99 on purpose; the handle's
// message must still win. An export that takes a handle is covered by the handle tests only once
// it has a row here.
std::vector<HandleCase> PerConnectionExports() {
  return {
      {"Brivex_Read_TYPE", [](ComID id) { return _Brivex_Read_TYPE(id); }},
      {"Brivex_Read_VERSION", [](ComID id) { return _Brivex_Read_VERSION(id); }},
      {"Brivex_Read_VOLTAGE", [](ComID id) { return _Brivex_Read_VOLTAGE(true, id); }},
      {"Brivex_Read_WARNINGS", [](ComID id) { return _Brivex_Read_WARNINGS(false, id); }},
      {"Brivex_Read_NBPOWERUP", [](ComID id) { return _Brivex_Read_NBPOWERUP(id); }},
      {"Brivex_Read_TIMEINSERVICE", [](ComID id) { return _Brivex_Read_TIMEINSERVICE(id); }},
      {"Brivex_Read_COMOPTIONS", [](ComID id) { return _Brivex_Read_COMOPTIONS(id); }},
      {"Brivex_Read_ETHERNETMAC", [](ComID id) { return _Brivex_Read_ETHERNETMAC(id); }},
      {"Brivex_Read_IPADDRESS", [](ComID id) { return _Brivex_Read_IPADDRESS(id); }},
      {"Brivex_Read_SUBNETMASK", [](ComID id) { return _Brivex_Read_SUBNETMASK(id); }},
      {"Brivex_Read_TCPTIMEOUT", [](ComID id) { return _Brivex_Read_TCPTIMEOUT(id); }},
      {"Brivex_Read_MODULENAME", [](ComID id) { return _Brivex_Read_MODULENAME(id); }},
      {"Brivex_Read_RS232CONFIG", [](ComID id) { return _Brivex_Read_RS232CONFIG(id); }},
      {"Brivex_Read_I2CSPD", [](ComID id) { return _Brivex_Read_I2CSPD(id); }},
      {"Brivex_Read_TCPCONNECTIONSOPENED",
       [](ComID id) { return _Brivex_Read_TCPCONNECTIONSOPENED(id); }},
      {"Brivex_Read_ANALOGINPUTSTHRESHOLD",
       [](ComID id) { return _Brivex_Read_ANALOGINPUTSTHRESHOLD(id); }},
      {"Brivex_Read_OUTPUTS", [](ComID id) { return _Brivex_Read_OUTPUTS(id); }},
      {"Brivex_Read_INPUTS", [](ComID id) { return _Brivex_Read_INPUTS(true, id); }},
      // An out-of-range input number too: the handle is checked first.
      {"Brivex_Read_INPUTVOLTAGEVALUE",
       [](ComID id) { return _Brivex_Read_INPUTVOLTAGEVALUE(99, false, id); }},
      {"Brivex_Write_WARNINGS", [](ComID id) { return _Brivex_Reset_WARNINGS(id); }},
      {"Brivex_Write_COMOPTIONS", [](ComID id) { return _Brivex_Write_COMOPTIONS(bytes, id); }},
      {"Brivex_Write_IPADDRESS", [](ComID id) { return _Brivex_Write_IPADDRESS(nullptr, id); }},
      {"Brivex_Write_SUBNETMASK", [](ComID id) { return _Brivex_Write_SUBNETMASK(kAddress, id); }},
      {"Brivex_Write_TCPTIMEOUT", [](ComID id) { return _Brivex_Write_TCPTIMEOUT(-1, id); }},
      {"Brivex_Write_MODULENAME", [](ComID id) { return _Brivex_Write_MODULENAME(name16, id); }},
      {"Brivex_Write_RS232CONFIG", [](ComID id) { return _Brivex_Write_RS232CONFIG(3, id); }},
      {"Brivex_Write_I2CSPD", [](ComID id) { return _Brivex_Write_I2CSPD(24, id); }},
      {"Brivex_Write_ANALOGINPUTSTHRESHOLD",
       [](ComID id) { return _Brivex_Write_ANALOGINPUTSTHRESHOLD(1.5f, id); }},
      {"Brivex_Write_OUTPUTS", [](ComID id) { return _Brivex_Write_OUTPUTS(bytes, id); }},
      {"Brivex_Write_RESETCPU", [](ComID id) { return _Brivex_Write_RESETCPU(id); }},
      {"Brivex_Write_SAVEUSERPARAMETERS",
       [](ComID id) { return _Brivex_Write_SAVEUSERPARAMETERS(id); }},
      {"Brivex_Write_RESTOREUSERPARAMETERS",
       [](ComID id) { return _Brivex_Write_RESTOREUSERPARAMETERS(id); }},
      {"Brivex_Write_RESTOREFACTORYPARAMETERS",
       [](ComID id) { return _Brivex_Write_RESTOREFACTORYPARAMETERS(id); }},
      {"Brivex_Write_SAVEFACTORYPARAMETERS",
       [](ComID id) { return _Brivex_Write_SAVEFACTORYPARAMETERS(id); }},
      {"Brivex_SendData_MAINPORT", [](ComID id) { return _Brivex_SendData_MAINPORT(id); }},
      {"Brivex_SendData_RS232", [](ComID id) { return _Brivex_SendData_RS232(bytes, 4, id); }},
      {"Brivex_GetData_RS232",
       [](ComID id) { return _Brivex_GetData_RS232(bytes, &capacity, id); }},
      {"Brivex_Read_AllRegister", [](ComID id) { return _Brivex_Read_AllRegister(id); }},
      {"Brivex_ResetAllRegisterRead", [](ComID id) { return _Brivex_ResetAllRegisterRead(id); }},
      {"Brivex_Read_ALL_INPUTVOLTAGEVALUE",
       [](ComID id) { return _Brivex_Read_ALL_INPUTVOLTAGEVALUE(true, id); }},
      {"Brivex_StartRepetitiveAsk", [](ComID id) { return _Brivex_RepetitiveAskStart(id); }},
      {"Brivex_StopRepetitiveAsk", [](ComID id) { return _Brivex_RepetitiveAskStop(id); }},
      {"Brivex_SetRepetitiveAskTime", [](ComID id) { return _Brivex_RepetitiveAskSetTime(0, id); }},
      {"Brivex_SetRepetitiveAskPacket", [](ComID id) { return _Brivex_RepetitiveAskReset(id); }},
      {"Brivex_ReadWriteI2C",
       [](ComID id) { return _Brivex_ReadWriteI2C(bytes, 4, false, 7, id); }},
      {"Brivex_ScanI2C", [](ComID id) { return _Brivex_ScanI2C(id); }},
  };
}

TEST(ExportsHandle, NullHandleIsRefusedByEveryExportUnderItsMessageName) {
  for (const HandleCase& export_case : PerConnectionExports()) {
    SCOPED_TRACE(export_case.name);
    EXPECT_FALSE(export_case.call(nullptr));
    // Read right after the call, because the next refused call replaces the text. Comparing the
    // whole message also proves which check refused the call.
    EXPECT_EQ(LastError(), NullHandleMessage(export_case.name));
  }
}

// Same loop as for null, but with a non-null handle and the message for unknown ones. It uses
// EXPECT, so one bad export does not hide the rest; callers add their own trace to tell the runs
// apart.
void ExpectEveryExportRefusesAnUnknownHandle(ComID handle) {
  for (const HandleCase& export_case : PerConnectionExports()) {
    SCOPED_TRACE(export_case.name);
    EXPECT_FALSE(export_case.call(handle));
    EXPECT_EQ(LastError(), UnknownHandleMessage(export_case.name));
  }
}

// Handles that were live and have been closed are refused (the address sanitizer build
// would see any use of a freed connection), and stay refused once new connections are
// open. A connection opened right after another was closed often takes over its memory:
// that must not make the old handle designate it.
TEST(ExportsHandle, ClosedHandlesAreRefusedEvenOnceNewConnectionsAreOpen) {
  auto module = brivex::test::StartSimulatorOnFreeLoopback();
  // Must stop the test here, since module is dereferenced below.
  ASSERT_NE(module, nullptr);
  // The table runs after the first close only, so that each later connection is opened
  // right after the previous one was closed.
  std::vector<ComID> closed;
  // Three rounds give three closed handles, and each new one is compared with all the earlier
  // ones.
  for (int round = 0; round < 3; ++round) {
    // Declared inside the loop so that each round has its own host, destroyed before the next one
    // connects.
    exports_test::LiveHost host;
    ASSERT_TRUE(host.Connect(module->Address())) << LastError();
    for (ComID old : closed) EXPECT_NE(host.id, old);
    // Saved before the close, which sets host.id to null.
    closed.push_back(host.id);
    ASSERT_TRUE(_Brivex_CloseConnection(&host.id));
    if (round == 0) {
      SCOPED_TRACE("closed");
      ExpectEveryExportRefusesAnUnknownHandle(closed.back());
    }
  }

  // Stays open through the rest of the test, so the old handles are tried while a live connection
  // exists that they could be mistaken for.
  exports_test::LiveHost live;
  ASSERT_TRUE(live.Connect(module->Address())) << LastError();
  for (ComID old : closed) {
    SCOPED_TRACE("closed handle, with a new connection open");
    EXPECT_NE(live.id, old);
    ExpectEveryExportRefusesAnUnknownHandle(old);
    // Asking for the state of a closed handle gives 0, the same answer as for null; an open
    // connection gives 1.
    EXPECT_EQ(_Brivex_GetStateCommunication(old), 0);
    // Close writes null through its argument, so it gets a copy. Closing an already closed handle
    // counts as success and still empties the variable.
    ComID variable = old;
    EXPECT_TRUE(_Brivex_CloseConnection(&variable));
    EXPECT_EQ(variable, nullptr);
  }

  // The new connection saw none of it: still open, and only what is marked now travels.
  EXPECT_EQ(_Brivex_GetStateCommunication(live.id), 1);
  // Marks one register on the live connection, so that the exchange below has something to carry.
  ASSERT_TRUE(_Brivex_Read_VERSION(live.id));
  std::optional<RegisterImage> image = live.Exchange();
  ASSERT_TRUE(image);
  // Exactly one mark may be set. Had one of the refused calls reached the new connection, its own
  // mark, such as TYPEReceived, would show up here as well.
  EXPECT_EQ(exports_test::MarksSet(*image), std::vector<std::string>{"VERSIONReceived"});
}

TEST(ExportsHandle, StateOfANullOrUnknownHandleIsClosedAndRecordsNothing) {
  // The address of a local int serves as a non-null handle that the library did not hand out.
  int not_a_connection = 0;
  // Puts a known message in place first; otherwise the last comparison could not tell an untouched
  // error from one that was empty all along.
  EXPECT_FALSE(_Brivex_Read_TYPE(nullptr));
  const std::string before = LastError();
  EXPECT_EQ(_Brivex_GetStateCommunication(nullptr), 0);
  // An unknown pointer gives the same 0 as null, so a host cannot tell the two apart by the state.
  EXPECT_EQ(_Brivex_GetStateCommunication(&not_a_connection), 0);
  EXPECT_EQ(LastError(), before);
}

TEST(ExportsHandle, CloseOfNoConnectionSucceedsAndEmptiesTheVariable) {
  int not_a_connection = 0;
  // Again a known message is recorded first, so that the final check can show that a successful
  // close leaves the last error alone.
  EXPECT_FALSE(_Brivex_Read_TYPE(nullptr));
  const std::string before = LastError();

  ComID id = nullptr;
  EXPECT_TRUE(_Brivex_CloseConnection(&id));
  // The second close of the same variable shows that repeating it does no harm: null in, success,
  // null out.
  EXPECT_TRUE(_Brivex_CloseConnection(&id));
  EXPECT_EQ(id, nullptr);

  // A pointer that is no connection is treated like null: the close succeeds and the variable is
  // emptied.
  id = &not_a_connection;
  EXPECT_TRUE(_Brivex_CloseConnection(&id));
  EXPECT_EQ(id, nullptr);
  EXPECT_EQ(LastError(), before);
}

TEST(ExportsHandle, NullHandleVariableAddressIsRefused) {
  // A null handle inside a variable is fine to close, but a null address for the variable itself
  // is an error, with a message of its own.
  EXPECT_FALSE(_Brivex_CloseConnection(nullptr));
  // Messages consist of the description, a tab, and the function name in parentheses without its
  // leading underscore.
  EXPECT_EQ(LastError(), "Pointer on ComID not valid (NULL)\t(Brivex_CloseConnection)");

  // Callbacks are supplied so that the missing handle variable is the argument to be refused.
  // Without captures, the lambdas convert to the plain function pointers the exports take.
  auto data = [](void*, const RegisterImage*, ComID) {};
  auto rs232 = [](void*, int32_t, ComID) {};
  auto event = [](void*, int32_t, ComID) {};
  EXPECT_FALSE(_Brivex_OpenConnection_MAINPORT(kAddress, data, nullptr, event, nullptr, nullptr));
  EXPECT_EQ(LastError(), "Pointer on ComID not valid (NULL)\t(Brivex_OpenConnection_MAINPORT)");
  EXPECT_FALSE(_Brivex_OpenConnection_RS232(kAddress, rs232, nullptr, event, nullptr, nullptr));
  EXPECT_EQ(LastError(), "Pointer on ComID not valid (NULL)\t(Brivex_OpenConnection_RS232)");
}

// Binary mode keeps the \r\n line ends as they are and makes string positions match file
// positions. If the file does not exist yet, the result is an empty string, so the size taken
// before a first entry is 0.
std::string LogFileContents() {
  std::ifstream file(BRIVEX_LOG_FILE, std::ios::binary);
  std::stringstream contents;
  contents << file.rdbuf();
  return contents.str();
}

using OpenFunction = bool (*)(const int32_t*, ComID*);

// This wrapper and OpenRS232 give the two opens one signature, OpenFunction, so the same table of
// addresses can run through both. The callbacks do nothing, and the user pointers are null.
bool OpenMainPort(const int32_t* address, ComID* id) {
  return _Brivex_OpenConnection_MAINPORT(
      address, [](void*, const RegisterImage*, ComID) {}, nullptr, [](void*, int32_t, ComID) {},
      nullptr, id);
}

bool OpenRS232(const int32_t* address, ComID* id) {
  return _Brivex_OpenConnection_RS232(
      address, [](void*, int32_t, ComID) {}, nullptr, [](void*, int32_t, ComID) {}, nullptr, id);
}

// The address is refused before any network use; the handle variable ends up null even
// when it held something on entry.
TEST(ExportsOpen, AddressIsRefusedBeforeTheOpeningTest) {
  struct AddressCase {
    // Signed 32-bit values, so that negative parts and parts above 255 can be passed just as a
    // host could pass them.
    std::vector<int32_t> address;  // empty: null pointer
    std::string description;
    std::string logged_address;
  };
  // A part must lie in 0 to 255; the rows break this just above the limit, below zero, and in
  // different positions. A null pointer has its own description and is logged as None.
  const std::vector<AddressCase> cases = {
      {{}, "Address IP not valid (NULL)", "None"},
      {{192, 168, 16, 256}, "Address IP not valid", "192.168.16.256"},
      {{-1, 0, 0, 1}, "Address IP not valid", "-1.0.0.1"},
      {{10, 300, 0, 1}, "Address IP not valid", "10.300.0.1"},
      {{10, 0, 0, -7}, "Address IP not valid", "10.0.0.-7"},
  };
  // Pairs each wrapper with the name its messages carry.
  const std::pair<std::string, OpenFunction> kinds[] = {
      {"Brivex_OpenConnection_MAINPORT", OpenMainPort}, {"Brivex_OpenConnection_RS232", OpenRS232}};
  int not_a_connection = 0;
  for (const auto& [name, open] : kinds) {
    for (const AddressCase& address_case : cases) {
      SCOPED_TRACE(name + " " + address_case.logged_address);
      // Starts out non-null, so finding null afterwards proves that the failed open wrote to it.
      ComID id = &not_a_connection;
      // Taken just before the call; the search below starts at this position.
      const size_t log_before = LogFileContents().size();
      // The null pointer is passed explicitly because data() of an empty vector is not guaranteed
      // to be null.
      EXPECT_FALSE(open(address_case.address.empty() ? nullptr : address_case.address.data(), &id));
      EXPECT_EQ(id, nullptr);
      const std::string message = address_case.description + "\t(" + name + ")";
      EXPECT_EQ(LastError(), message);
      // The log names the address as the host gave it, padded to 15 characters.
      std::string field = address_case.logged_address;
      field.resize(15, ' ');
      // Only what this call appended: the file keeps the entries of earlier runs.
      EXPECT_NE(LogFileContents().find(field + "\t" + message + "\r\n", log_before),
                std::string::npos);
    }
  }
}

}  // namespace
