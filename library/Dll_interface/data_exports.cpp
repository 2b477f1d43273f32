// Making the marked requests travel, and raw bytes over the RS-232 bridge.
#include "Brivex_DLLInterface.h"
#include "Dll_interface/request_marks.h"
#include "Senders/on_demand_sender.h"

extern "C" BRIVEX_API bool _Brivex_SendData_MAINPORT(ComID Id) {
  constexpr std::string_view kName = "Brivex_SendData_MAINPORT";
  return dll::WithConnection(Id, kName, [&](CComManagement& connection) {
    // One exchange at a time: only the caller that takes the host's turn starts one; the
    // receive path gives it back with the answer.
    if (!connection.TakeHostTurn()) {
      dll::ReportFor(connection,
                     "Call Brivex_SendData_MAINPORT before receive data of the last call", kName);
      return false;
    }
    connection.OnDemandSender().NewSend();
    return true;
  });
}

extern "C" BRIVEX_API bool _Brivex_SendData_RS232(const uint8_t* DataBuf, int32_t Length,
                                                  ComID Id) {
  constexpr std::string_view kName = "Brivex_SendData_RS232";
  return dll::WithConnection(Id, kName, [&](CComManagement& connection) {
    if (DataBuf == nullptr) {
      dll::ReportFor(connection, "Pointer on data to Send not valid. DataBuf = NULL", kName);
      return false;
    }
    // A negative count would reach the socket as a huge size.
    if (Length < 0) {
      dll::ReportFor(connection, "Length of data to Send is negative", kName);
      return false;
    }
    if (!connection.SendOnTransport(DataBuf, Length)) {
      dll::ReportFor(connection, "EthernetCom->SendData Failed", kName);
      return false;
    }
    return true;
  });
}

extern "C" BRIVEX_API bool _Brivex_GetData_RS232(uint8_t* DataBuf, int32_t* Length, ComID Id) {
  constexpr std::string_view kName = "Brivex_GetData_RS232";
  return dll::WithConnection(Id, kName, [&](CComManagement& connection) {
    if (DataBuf == nullptr) {
      dll::ReportFor(connection, "Pointer on buffer to receive data not valid. DataBuf = NULL",
                     kName);
      return false;
    }
    if (Length == nullptr) {
      dll::ReportFor(connection, "Pointer on length of buffer not valid. Length = NULL", kName);
      return false;
    }
    if (*Length < 0) {
      dll::ReportFor(connection, "Length of buffer to receive data is negative", kName);
      return false;
    }
    if (!connection.GetTransportData(DataBuf, Length)) {
      dll::ReportFor(connection, "EthernetCom->GetData Failed", kName);
      return false;
    }
    return true;
  });
}
