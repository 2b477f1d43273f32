// Built when libmodbus is not installed: the scale benchmark runs without its baseline.
#include "scale_side.h"

namespace bench {

std::unique_ptr<ScaleSide> MakeModbusSide(std::mt19937&) {
  return nullptr;
}

}  // namespace bench
