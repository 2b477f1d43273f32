// The topics of one module under "<prefix>/<module>/", as the MQTT front publishes them and
// Home Assistant's configs name them.
#pragma once

#include <string>

namespace brivex_gateway {

inline constexpr const char* kStatusTopic = "status";
inline constexpr const char* kReasonTopic = "status/reason";
inline constexpr const char* kStateTopic = "state";
inline constexpr const char* kResultTopic = "result";
// A command topic is a state topic with this after it (do/<n>/set), or outputs/set.
inline constexpr const char* kCommandSuffix = "/set";

inline std::string InputTopic(int n) {
  return "di/" + std::to_string(n);
}
inline std::string OutputTopic(int n) {
  return "do/" + std::to_string(n);
}
inline std::string AnalogTopic(int n) {
  return "ai/" + std::to_string(n);
}

}  // namespace brivex_gateway
