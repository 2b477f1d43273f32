// Output commands as they come from the broker, checked before anything is written.
//
//   <prefix>/<module>/do/<n>/set      payload ON or OFF in any case, true or false in any
//                                     case, 1 or 0; nothing around it; n = 0..15
//   <prefix>/<module>/outputs/set     a JSON object:
//       {"id": "abc", "outputs": {"3": "ON", "5": false}}   only the listed outputs
//       {"id": 7, "value": 40}                              all 16 outputs, bit n = output n
//     "id" is optional (a string, or an integer of at most 2^53 - 1 in magnitude, which
//     every JSON reader holds exactly) and is echoed in the result; exactly one of
//     "outputs" and "value" is given. "outputs" keys are "0".."15", values "ON", "OFF",
//     true or false.
//     "value" (0..65535) writes every output, so every output must be commandable.
//
// A command whose outputs are not all commandable is refused as a whole. Payloads over
// kMaxPayload bytes are refused unread. The payload is taken at its MQTT length: a NUL
// byte anywhere refuses it, as does a key given twice at any level (which of the two was
// meant cannot be told).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace brivex_gateway {

inline constexpr size_t kMaxPayload = 4096;

struct OutputCommand {
  nlohmann::json id;   // null when the command gave none
  uint16_t mask = 0;   // the outputs to write
  uint16_t value = 0;  // their new states (bits outside mask are 0)
};

// `subtopic` is what follows "<prefix>/<module>/". On failure: nullopt, `error` says why,
// and `id` holds the command's id when it could be read.
std::optional<OutputCommand> ParseCommand(const std::string& subtopic, const std::string& payload,
                                          uint16_t commandable, std::string* error,
                                          nlohmann::json* id);

// The payload of <prefix>/<module>/result: {"id":…,"ok":true} or {"id":…,"ok":false,"error":…}.
std::string ResultPayload(const nlohmann::json& id, bool ok, const std::string& error);

}  // namespace brivex_gateway
