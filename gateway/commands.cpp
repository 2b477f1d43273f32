/*
 * Turns a broker message into a mask of outputs and their new states, or into an error text. Both
 * topic forms fill the same OutputCommand and end at one check against the commandable outputs, so
 * neither can bypass it. Parsing only returns values and writes no output itself; the id handed
 * back separately lets a caller answer a refused command through ResultPayload.
 */
#include "commands.h"

namespace brivex_gateway {

namespace {

// "0".."15" exactly: no sign, no leading zero, no spaces.
std::optional<int> OutputNumber(const std::string& text) {
  // Two characters at most also keep n from overflowing below. "7" and "12" pass, "07" does not.
  if (text.empty() || text.size() > 2 || (text.size() == 2 && text[0] == '0')) return std::nullopt;
  int n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n > 15) return std::nullopt;
  return n;
}

std::string Refused(uint16_t refused) {
  std::string list;
  for (int n = 0; n < 16; ++n)
    if ((refused >> n) & 1) list += (list.empty() ? "" : ", ") + std::to_string(n);
  return "output " + list + " not commandable";
}

}  // namespace

std::optional<OutputCommand> ParseCommand(const std::string& subtopic, const std::string& payload,
                                          uint16_t commandable, std::string* error,
                                          nlohmann::json* id) {
  *id = nullptr;
  if (payload.size() > kMaxPayload) {
    *error = "payload of " + std::to_string(payload.size()) + " bytes; at most " +
             std::to_string(kMaxPayload);
    return std::nullopt;
  }
  OutputCommand command;
  // "do/" and "/set" take 7 characters, so a longer topic has at least one between them:
  // "do/12/set" has 9, and substr(3, 2) gives "12".
  if (subtopic.rfind("do/", 0) == 0 && subtopic.size() > 7 &&
      subtopic.compare(subtopic.size() - 4, 4, "/set") == 0) {
    const std::string number = subtopic.substr(3, subtopic.size() - 7);
    const std::optional<int> n = OutputNumber(number);
    if (!n) {
      *error = "no output \"" + number + "\" (0 to 15)";
      return std::nullopt;
    }
    if (payload != "ON" && payload != "OFF") {
      *error = "payload must be ON or OFF";
      return std::nullopt;
    }
    command.mask = static_cast<uint16_t>(1u << *n);
    command.value = payload == "ON" ? command.mask : 0;
  } else if (subtopic == "outputs/set") {
    // With false as the last argument, bad JSON yields a discarded value instead of an exception.
    const nlohmann::json body = nlohmann::json::parse(payload, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
      *error = "payload is not a JSON object";
      return std::nullopt;
    }
    // Read before the other members are checked, so that their errors can still be answered with
    // the id.
    if (body.contains("id")) {
      if (!body["id"].is_string() && !body["id"].is_number()) {
        *error = "\"id\" must be a string or a number";
        return std::nullopt;
      }
      *id = body["id"];
    }
    for (const auto& [key, unused] : body.items()) {
      if (key != "id" && key != "outputs" && key != "value") {
        *error = "unknown member \"" + key + "\"";
        return std::nullopt;
      }
    }
    const bool has_outputs = body.contains("outputs"), has_value = body.contains("value");
    // Equal means both or neither was given.
    if (has_outputs == has_value) {
      *error = "give either \"outputs\" or \"value\"";
      return std::nullopt;
    }
    if (has_value) {
      const nlohmann::json& value = body["value"];
      // Refuses negative numbers and fractions, and compares in 64 bits so that 65536 is not cut
      // down to 0.
      if (!value.is_number_unsigned() || value.get<uint64_t>() > 0xFFFF) {
        *error = "\"value\" must be an integer from 0 to 65535";
        return std::nullopt;
      }
      command.mask = 0xFFFF;
      command.value = static_cast<uint16_t>(value.get<uint64_t>());
    } else {
      const nlohmann::json& outputs = body["outputs"];
      if (!outputs.is_object() || outputs.empty()) {
        *error = "\"outputs\" must be a non-empty object";
        return std::nullopt;
      }
      for (const auto& [key, state] : outputs.items()) {
        const std::optional<int> n = OutputNumber(key);
        if (!n) {
          *error = "no output \"" + key + "\" (0 to 15)";
          return std::nullopt;
        }
        // JSON comparison respects types: 1 is not true, and "on" is not "ON".
        const bool on = state == true || state == "ON";
        if (!on && state != false && state != "OFF") {
          *error = "output " + key + ": true, false, \"ON\" or \"OFF\"";
          return std::nullopt;
        }
        const uint16_t bit = static_cast<uint16_t>(1u << *n);
        command.mask = static_cast<uint16_t>(command.mask | bit);
        if (on) command.value = static_cast<uint16_t>(command.value | bit);
      }
    }
    command.id = *id;
  } else {
    *error = "unknown command topic \"" + subtopic + "\"";
    return std::nullopt;
  }
  // Outputs asked for but not allowed: mask 0x28 (3 and 5) with commandable 0x08 leaves 0x20, so
  // output 5 refuses the whole command.
  const uint16_t refused = static_cast<uint16_t>(command.mask & ~commandable);
  if (refused != 0) {
    *error = Refused(refused);
    return std::nullopt;
  }
  return command;
}

std::string ResultPayload(const nlohmann::json& id, bool ok, const std::string& error) {
  nlohmann::json result;
  result["id"] = id;
  result["ok"] = ok;
  if (!ok) result["error"] = error;
  return result.dump();
}

}  // namespace brivex_gateway
