// Opening, closing and the state of connections.
#include <string>
#include <system_error>

#include "Brivex_DLLInterface.h"
#include "Commanagement/Commanagement.h"
#include "Dll_interface/export_support.h"
#include "Dll_interface/reporting.h"
#include "Globalfunctions/address_helpers.h"
#include "Globalfunctions/udp_services.h"
#include "platform/descriptors.h"
#include "platform/event_loop.h"

namespace {

constexpr std::string_view kNullHandleVariable = "Pointer on ComID not valid (NULL)";
// The opening test waits up to seconds for the module; on the event thread it would
// hold back every connection's callbacks meanwhile.
constexpr std::string_view kOpenInsideCallback =
    "Cannot open a connection from inside a callback of the library";

// Out of descriptors (or another failure of the system to make a socket): said as such,
// followed by the system's text, rather than as a module that did not answer.
constexpr std::string_view kNoSocket = "No socket can be opened: ";

struct ConnectionKind {
  std::string_view name;
  bool main_port;
  int32_t port;
  std::string_view missing_data_callback;
};

constexpr ConnectionKind kMainPort{"Brivex_OpenConnection_MAINPORT", true, 8010,
                                   "Data_Received_MAINPORT function not valid (NULL)"};
constexpr ConnectionKind kRS232{"Brivex_OpenConnection_RS232", false, 8000,
                                "Data_Received_RS232 function not valid (NULL)"};

// Inside work of another loop (on Windows, a callback of a connection opened on another
// thread), closing a connection of `loop` must not wait for `loop`: its thread may be
// running a callback that waits for the caller's loop in turn (a close of one of our
// connections). So the connection stops reaching the host at once, which every hook
// checks before it calls the host, and its own loop disconnects and releases it later.
// A callback of it that had already begun on its loop's thread may still be finishing;
// none begins after this returns, and its closing report (0) is not given.
void CloseFromAnotherLoop(const dll::CloseTurn& turn, ComID handle) {
  turn.connection->MarkClosed();
  if (!turn.first) return;  // the first close tears it down
  turn.connection->Loop().Post([connection = turn.connection, handle] {
    connection->DestroyTransport();
    dll::EndClose(handle);
  });
}

// Ends the connection the host's variable designates, if it is live or being closed,
// and returns once it is gone: no callback of it runs afterwards (but see
// CloseFromAnotherLoop). Then nulls the variable.
void CloseHandleVariable(ComID* id) {
  const ComID handle = *id;
  dll::CloseTurn turn = dll::BeginClose(handle);
  if (turn.connection != nullptr) {
    platform::EventLoop& loop = turn.connection->Loop();
    if (platform::EventLoop::InAnyLoopWork() && !loop.InLoopWork()) {
      CloseFromAnotherLoop(turn, handle);
    } else if (turn.first) {
      // The transport first, so that none of its callbacks runs once this returns, then
      // the engine (at once, or when a concurrent export that still holds it returns).
      turn.connection->DestroyTransport();
      // From inside a callback, the connection is gone only once that callback has
      // returned: until then, a close on another thread waits.
      if (loop.InLoopWork())
        loop.Post([handle] { dll::EndClose(handle); });
      else
        dll::EndClose(handle);
    } else if (loop.InLoopWork()) {
      // Inside a callback, while another close may be waiting for this very thread to
      // disconnect the transport: disconnect it here, which takes effect at once.
      turn.connection->DestroyTransport();
    } else {
      dll::WaitClosed(handle);
    }
    turn.connection.reset();
  }
  *id = nullptr;
}

// The part both kinds share; store_data_callback puts the kind's data callback in place.
template <typename StoreDataCallback>
bool OpenConnection(const ConnectionKind& kind, const int32_t* ip_address, bool has_data_callback,
                    StoreDataCallback&& store_data_callback, Com_Event com_event,
                    void* com_event_user_data, ComID* id) {
  if (id == nullptr) {
    dll::Report(kNullHandleVariable, kind.name, dll::kNoAddress);
    return false;
  }
  CloseHandleVariable(id);
  if (platform::EventLoop::InAnyLoopWork()) {
    dll::Report(kOpenInsideCallback, kind.name, dll::kNoAddress);
    return false;
  }
  if (ip_address == nullptr) {
    dll::Report("Address IP not valid (NULL)", kind.name, dll::kNoAddress);
    return false;
  }
  const std::string address = IPAddressToText(ip_address);
  if (!AddressValuesValid(ip_address, 4)) {
    dll::Report("Address IP not valid", kind.name, address);
    return false;
  }
  InitialTestCapture identity;
  if (!MakeInitialTYPETest(ip_address, &identity)) {
    const std::string shortage = platform::DescriptorShortage();
    dll::Report(
        shortage.empty() ? std::string("Initial Test failed") : std::string(kNoSocket) + shortage,
        kind.name, address);
    return false;
  }
  // The first model's registers depend on its firmware, which the test does not read.
  // Without an answer the version stays unknown (0) and those registers are refused.
  if (identity.Model == 0 && identity.VersionMajor == 0) ReadModuleVERSION(ip_address, &identity);

  auto connection = std::make_shared<CComManagement>(identity);
  connection->SetIPAddressText(address);
  // A refusal from here on destroys the half-built connection as `connection` goes.
  if (!has_data_callback) {
    dll::ReportFor(*connection, kind.missing_data_callback, kind.name);
    return false;
  }
  if (com_event == nullptr) {
    dll::ReportFor(*connection, "Com_Event function not valid (NULL)", kind.name);
    return false;
  }
  store_data_callback(*connection);
  connection->Host().SetComEvent(com_event, com_event_user_data);

  // Live before the transport exists: its first callbacks already carry the handle, and
  // the host may call back into the library with it, or close it, before this returns.
  const ComID handle = dll::RegisterConnection(connection);
  *id = handle;
  try {
    connection->AttachTransport(kind.main_port, kind.port);
  } catch (...) {
    ComID variable = handle;  // the host's variable may have been closed meanwhile
    CloseHandleVariable(&variable);
    *id = nullptr;
    throw;
  }
  if (const int error = connection->TransportOpenError(); error != 0) {
    dll::ReportFor(*connection, std::string(kNoSocket) + std::generic_category().message(error),
                   kind.name);
    ComID variable = handle;
    CloseHandleVariable(&variable);
    *id = nullptr;
    return false;
  }
  return true;
}

}  // namespace

extern "C" BRIVEX_API bool _Brivex_OpenConnection_MAINPORT(const int32_t* IPAddress,
                                                           Data_Received_MAINPORT DataReceived,
                                                           void* DataUserData, Com_Event ComEvent,
                                                           void* ComEventUserData, ComID* Id) {
  return dll::Guarded(kMainPort.name, false, [&] {
    return OpenConnection(
        kMainPort, IPAddress, DataReceived != nullptr,
        [&](CComManagement& connection) {
          connection.Host().SetMainPort(DataReceived, DataUserData);
        },
        ComEvent, ComEventUserData, Id);
  });
}

extern "C" BRIVEX_API bool _Brivex_OpenConnection_RS232(const int32_t* IPAddress,
                                                        Data_Received_RS232 DataReceived,
                                                        void* DataUserData, Com_Event ComEvent,
                                                        void* ComEventUserData, ComID* Id) {
  return dll::Guarded(kRS232.name, false, [&] {
    return OpenConnection(
        kRS232, IPAddress, DataReceived != nullptr,
        [&](CComManagement& connection) { connection.Host().SetRS232(DataReceived, DataUserData); },
        ComEvent, ComEventUserData, Id);
  });
}

extern "C" BRIVEX_API bool _Brivex_CloseConnection(ComID* Id) {
  constexpr std::string_view kName = "Brivex_CloseConnection";
  return dll::Guarded(kName, false, [&] {
    if (Id == nullptr) {
      dll::Report(kNullHandleVariable, kName, dll::kNoAddress);
      return false;
    }
    // A null or already closed handle: nothing to do.
    CloseHandleVariable(Id);
    return true;
  });
}

extern "C" BRIVEX_API int32_t _Brivex_GetStateCommunication(ComID Id) {
  // No messages of its own: a null or unknown handle simply has no connection.
  return dll::Guarded("Brivex_GetStateCommunication", int32_t{0}, [&] {
    dll::ConnectionPtr connection = dll::FindConnection(Id);
    return connection == nullptr ? int32_t{0} : connection->TransportState();
  });
}
