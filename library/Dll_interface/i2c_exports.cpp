// Transactions on, and scans of, the module's I2C bus.
#include <cstring>

#include "Brivex_DLLInterface.h"
#include "Commanagement/wire_format.h"
#include "Dll_interface/request_marks.h"

namespace {

// Taken from the Data member itself, so the limit follows a change of that type.
constexpr int32_t kMaxI2CLength = static_cast<int32_t>(sizeof(I2CTransaction::Data));
// Shorter than the buffer: a transaction travels as one frame in one request slot.
constexpr int32_t kMaxI2CRequestLength = wire::kMaxI2CRequestData;

}  // namespace

// The first check that fails is recorded and returns false before AskI2C is reached, so a refused
// call marks nothing. A null DataBuf is refused even when DataLength is 0.
extern "C" BRIVEX_API bool _Brivex_ReadWriteI2C(const uint8_t* DataBuf, int32_t DataLength,
                                                bool Repetitive, int32_t AskID, ComID Id) {
  constexpr std::string_view kName = "Brivex_ReadWriteI2C";
  return dll::WithConnection(Id, kName, [&](CComManagement& connection) {
    if (DataBuf == nullptr) {
      dll::ReportFor(connection, "Pointer on buffer to Write not valid. DataBuf = NULL", kName);
      return false;
    }
    // The larger limit is tested first, so a length above both is reported against the buffer
    // size, and only one between the two gets the message about the request size.
    if (DataLength > kMaxI2CLength) {
      dll::ReportFor(connection,
                     "DataLength of I2C buffer is too big. Max Length Value = " +
                         std::to_string(kMaxI2CLength),
                     kName);
      return false;
    }
    if (DataLength > kMaxI2CRequestLength) {
      dll::ReportFor(connection,
                     "DataLength of I2C buffer does not fit in one request. Max Length Value = " +
                         std::to_string(kMaxI2CRequestLength),
                     kName);
      return false;
    }
    // A negative length would reach the builder as a copy count.
    if (DataLength < 0) {
      dll::ReportFor(connection, "DataLength of I2C buffer is negative", kName);
      return false;
    }
    // The bounds are those of an unsigned 16-bit number: 0 and 65535 pass, -1 and 65536 are
    // refused.
    if (AskID < 0 || AskID > 65535) {
      dll::ReportFor(connection, "AskID value not valid.", kName);
      return false;
    }
    connection.RequestMarks().AskI2C(Repetitive, DataBuf, DataLength, AskID);
    return true;
  });
}

// There is no argument to check besides the handle. True means the scan was marked, not that a
// device on the bus has answered.
extern "C" BRIVEX_API bool _Brivex_ScanI2C(ComID Id) {
  return dll::WithConnection(Id, "Brivex_ScanI2C", [](CComManagement& connection) {
    connection.RequestMarks().AskScan();
    return true;
  });
}
