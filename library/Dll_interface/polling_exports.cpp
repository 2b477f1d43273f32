// Control of the repetitive sender. Their messages carry their historical names.
#include "Brivex_DLLInterface.h"
#include "Dll_interface/request_marks.h"

// Failures are recorded as Brivex_StartRepetitiveAsk, with the words in another order than in the
// export, so search the log for that text.
extern "C" BRIVEX_API bool _Brivex_RepetitiveAskStart(ComID Id) {
  return dll::WithConnection(Id, "Brivex_StartRepetitiveAsk", [](CComManagement& connection) {
    connection.RepetitiveStart();
    return true;
  });
}

extern "C" BRIVEX_API bool _Brivex_RepetitiveAskStop(ComID Id) {
  return dll::WithConnection(Id, "Brivex_StopRepetitiveAsk", [](CComManagement& connection) {
    connection.RepetitiveStop();
    return true;
  });
}

// The smallest period accepted is 1. For 0 or a negative value the call returns false before
// RepetitiveSetPeriod, so the period in force is not touched.
extern "C" BRIVEX_API bool _Brivex_RepetitiveAskSetTime(int32_t TimeMiliSec, ComID Id) {
  constexpr std::string_view kName = "Brivex_SetRepetitiveAskTime";
  return dll::WithConnection(Id, kName, [&](CComManagement& connection) {
    if (TimeMiliSec <= 0) {
      dll::ReportFor(connection,
                     "Bad value for TimeMiliSec. It's must be positive and bigger than zero",
                     kName);
      return false;
    }
    connection.RepetitiveSetPeriod(TimeMiliSec);
    return true;
  });
}

// Recorded as Brivex_SetRepetitiveAskPacket, a name that does not mention a reset although
// RepetitiveReset is what runs.
extern "C" BRIVEX_API bool _Brivex_RepetitiveAskReset(ComID Id) {
  return dll::WithConnection(Id, "Brivex_SetRepetitiveAskPacket", [](CComManagement& connection) {
    connection.RepetitiveReset();
    return true;
  });
}
