// Built when libmodbus is not installed: the comparison rows are left out.
#include "modbus_compare.h"

namespace bench {

std::unique_ptr<ModbusPeer> StartModbusPeer(const std::string&) {
  return nullptr;
}

}  // namespace bench
