// A host of the exported interface for tests against the simulated module: it opens a
// connection, records what the callbacks deliver (they run on the library's event
// thread) and waits for it with bounded waits.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Brivex_DLLInterface.h"
#include "Dll_interface/host_api.h"

namespace exports_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline std::vector<int32_t> AddressValues(const std::string& text) {
  std::vector<int32_t> values(4);
  EXPECT_EQ(
      std::sscanf(text.c_str(), "%d.%d.%d.%d", &values[0], &values[1], &values[2], &values[3]), 4);
  return values;
}

// Every Received, Written and Sent mark of an image, by name, for the ones that are set.
inline std::vector<std::string> MarksSet(const RegisterImage& r) {
  const std::pair<const char*, bool> marks[] = {
      {"TYPEReceived", r.TYPEReceived},
      {"VERSIONReceived", r.VERSIONReceived},
      {"RESETCPUSent", r.RESETCPUSent},
      {"SAVEUSERPARAMETERSSent", r.SAVEUSERPARAMETERSSent},
      {"RESTOREUSERPARAMETERSSent", r.RESTOREUSERPARAMETERSSent},
      {"RESTOREFACTORYPARAMETERSSent", r.RESTOREFACTORYPARAMETERSSent},
      {"SAVEFACTORYPARAMETERSSent", r.SAVEFACTORYPARAMETERSSent},
      {"VOLTAGEReceived", r.VOLTAGEReceived},
      {"WARNINGSReceived", r.WARNINGSReceived},
      {"WARNINGSWritten", r.WARNINGSWritten},
      {"NBPOWERUPReceived", r.NBPOWERUPReceived},
      {"TIMEINSERVICEReceived", r.TIMEINSERVICEReceived},
      {"COMOPTIONSReceived", r.COMOPTIONSReceived},
      {"COMOPTIONSWritten", r.COMOPTIONSWritten},
      {"ETHERNETMACReceived", r.ETHERNETMACReceived},
      {"IPADDRESSReceived", r.IPADDRESSReceived},
      {"IPADDRESSWritten", r.IPADDRESSWritten},
      {"SUBNETMASKReceived", r.SUBNETMASKReceived},
      {"SUBNETMASKWritten", r.SUBNETMASKWritten},
      {"TCPTIMEOUTReceived", r.TCPTIMEOUTReceived},
      {"TCPTIMEOUTWritten", r.TCPTIMEOUTWritten},
      {"MODULENAMEReceived", r.MODULENAMEReceived},
      {"MODULENAMEWritten", r.MODULENAMEWritten},
      {"RS232CONFIGReceived", r.RS232CONFIGReceived},
      {"RS232CONFIGWritten", r.RS232CONFIGWritten},
      {"I2CSPDReceived", r.I2CSPDReceived},
      {"I2CSPDWritten", r.I2CSPDWritten},
      {"TCPCONNECTIONSOPENEDReceived", r.TCPCONNECTIONSOPENEDReceived},
      {"ANALOGINPUTSTHRESHOLDReceived", r.ANALOGINPUTSTHRESHOLDReceived},
      {"ANALOGINPUTSTHRESHOLDWritten", r.ANALOGINPUTSTHRESHOLDWritten},
      {"OUTPUTSReceived", r.OUTPUTSReceived},
      {"OUTPUTSWritten", r.OUTPUTSWritten},
      {"INPUTSReceived", r.INPUTSReceived},
      {"I2CReceived", r.I2CReceived},
      {"ScanReceived", r.ScanReceived},
  };
  std::vector<std::string> set;
  for (const auto& [name, value] : marks)
    if (value) set.push_back(name);
  for (int k = 0; k < 16; ++k)
    if (r.INPUTVOLTAGEVALUEReceived[k])
      set.push_back("INPUTVOLTAGEVALUEReceived" + std::to_string(k));
  return set;
}

class LiveHost {
 public:
  ~LiveHost() { _Brivex_CloseConnection(&id); }

  bool OpenMainPort(const std::string& address) {
    return _Brivex_OpenConnection_MAINPORT(AddressValues(address).data(), &OnData, this, &OnEvent,
                                           this, &id);
  }
  bool OpenRS232(const std::string& address) {
    return _Brivex_OpenConnection_RS232(AddressValues(address).data(), &OnRS232, this, &OnEvent,
                                        this, &id);
  }
  // Open, then wait for the connect event.
  bool Connect(const std::string& address, bool rs232 = false) {
    if (!(rs232 ? OpenRS232(address) : OpenMainPort(address))) return false;
    return WaitUntil([&] { return !events.empty() && events.back() == 1; });
  }

  // Waits, at most `limit`, until done() holds under the lock.
  bool WaitUntil(const std::function<bool()>& done, Clock::duration limit = 5s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, done);
  }

  // One on-demand exchange of whatever has been marked: the registers it delivered.
  std::optional<RegisterImage> Exchange() {
    size_t before = ImageCount();
    if (!_Brivex_SendData_MAINPORT(id)) {
      ADD_FAILURE() << "send refused: " << LastError();
      return std::nullopt;
    }
    if (!WaitUntil([&] { return images.size() > before; })) return std::nullopt;
    std::lock_guard lock(mutex);
    return images[before];
  }

  size_t ImageCount() {
    std::lock_guard lock(mutex);
    return images.size();
  }

  ComID id = nullptr;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<RegisterImage> images;
  std::vector<Clock::time_point> image_times;
  std::vector<int32_t> events;
  std::string rs232_bytes;  // what the RS-232 callback fetched
  // The RS-232 callback fetches exactly the count it is given (else up to 512 bytes).
  bool rs232_fetch_count = false;
  // Run inside the data callback, after the image has been recorded (without the lock).
  std::function<void(ComID)> on_data;
  // Run inside Com_Event, after the state has been recorded (without the lock).
  std::function<void(int32_t, ComID)> on_event;

 private:
  static void OnData(void* user, const RegisterImage* registers, ComID id) {
    auto* host = static_cast<LiveHost*>(user);
    {
      std::lock_guard lock(host->mutex);
      host->images.push_back(*registers);
      host->image_times.push_back(Clock::now());
    }
    host->changed.notify_all();
    if (host->on_data) host->on_data(id);
  }
  static void OnEvent(void* user, int32_t state, ComID id) {
    auto* host = static_cast<LiveHost*>(user);
    {
      std::lock_guard lock(host->mutex);
      host->events.push_back(state);
    }
    host->changed.notify_all();
    if (host->on_event) host->on_event(state, id);
  }
  static void OnRS232(void* user, int32_t count, ComID id) {
    auto* host = static_cast<LiveHost*>(user);
    uint8_t bytes[512];
    int32_t length = host->rs232_fetch_count ? count : int32_t{sizeof bytes};
    EXPECT_GT(count, 0);
    EXPECT_TRUE(_Brivex_GetData_RS232(bytes, &length, id));
    EXPECT_EQ(length, count);  // the count is what can be fetched, whatever the capacity
    {
      std::lock_guard lock(host->mutex);
      host->rs232_bytes.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
    }
    host->changed.notify_all();
    if (host->on_data) host->on_data(id);
  }
};

}  // namespace exports_test
