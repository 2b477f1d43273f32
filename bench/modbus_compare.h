// The comparison point: a libmodbus client reading holding registers from a libmodbus
// server thread on loopback.
#pragma once

#include <memory>
#include <string>

namespace bench {

class ModbusPeer {
 public:
  virtual ~ModbusPeer() = default;
  // Reads `count` holding registers once; the time it took, in us.
  virtual bool TimeRead(int count, double* us) = 0;
};

// Null when libmodbus was not available at build time or the server could not start.
std::unique_ptr<ModbusPeer> StartModbusPeer(const std::string& address);

}  // namespace bench
