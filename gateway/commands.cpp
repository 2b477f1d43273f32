#include "commands.h"

#include <set>
#include <vector>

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

// The one-output payload: what people and home-automation tools send for a switch. Nothing
// else (no spaces, no "yes"), so that a typo is refused instead of guessed.
std::optional<bool> SwitchState(const std::string& payload) {
  std::string lower;
  for (char c : payload) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  if (lower == "on" || lower == "true" || lower == "1") return true;
  if (lower == "off" || lower == "false" || lower == "0") return false;
  return std::nullopt;
}

std::string Refused(uint16_t refused) {
  std::string list;
  for (int n = 0; n < 16; ++n)
    if ((refused >> n) & 1) list += (list.empty() ? "" : ", ") + std::to_string(n);
  return "output " + list + " not commandable";
}

// The payload as a JSON object, or nullopt with the reason. Stricter than the parser
// alone: its lexer ends the input at a NUL byte (so "{...}\0junk" would pass as "{...}"),
// and a key given twice would silently keep its last value, so that "outputs" could say
// two things at once and a second "id" hide the first sender's. `*twice` tells the first
// key given twice (empty: none), `*id_twice` whether it was the top level's "id".
std::optional<nlohmann::json> ParseBody(const std::string& payload, std::string* error,
                                        std::string* twice, bool* id_twice) {
  twice->clear();
  *id_twice = false;
  if (const size_t nul = payload.find('\0'); nul != std::string::npos) {
    *error = "payload has a NUL byte (at byte " + std::to_string(nul) + ")";
    return std::nullopt;
  }
  struct Level {
    std::string name;  // the key the object is the value of; empty at the top
    std::set<std::string> keys;
  };
  std::vector<Level> levels;
  std::string last_key;
  auto watch = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    if (event == Event::object_start) {
      levels.push_back({levels.empty() ? std::string() : last_key, {}});
    } else if (event == Event::object_end) {
      if (!levels.empty()) levels.pop_back();
    } else if (event == Event::key && !levels.empty()) {
      last_key = parsed.get<std::string>();
      if (!levels.back().keys.insert(last_key).second) {
        if (levels.size() == 1 && last_key == "id") *id_twice = true;
        if (twice->empty())
          *twice = levels.size() == 1
                       ? "member \"" + last_key + "\" given twice"
                       : "\"" + levels.back().name + "\" has \"" + last_key + "\" twice";
      }
    }
    return true;
  };
  nlohmann::json body = nlohmann::json::parse(payload, watch, false);
  if (body.is_discarded() || !body.is_object()) {
    *error = "payload is not a JSON object";
    return std::nullopt;
  }
  return body;
}

// A numeric id is echoed only when every JSON reader holds it exactly: an integer within
// the 53 bits of a double. Larger ones, and fractions, would come back as another number.
constexpr int64_t kMaxExactId = (int64_t{1} << 53) - 1;

bool ExactId(const nlohmann::json& id) {
  if (id.is_string()) return true;
  if (id.is_number_unsigned()) return id.get<uint64_t>() <= static_cast<uint64_t>(kMaxExactId);
  if (id.is_number_integer()) {
    const int64_t n = id.get<int64_t>();
    return n >= -kMaxExactId && n <= kMaxExactId;
  }
  return false;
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
  if (subtopic.rfind("do/", 0) == 0 && subtopic.size() > 7 &&
      subtopic.compare(subtopic.size() - 4, 4, "/set") == 0) {
    const std::string number = subtopic.substr(3, subtopic.size() - 7);
    const std::optional<int> n = OutputNumber(number);
    if (!n) {
      *error = "no output \"" + number + "\" (0 to 15)";
      return std::nullopt;
    }
    const std::optional<bool> on = SwitchState(payload);
    if (!on) {
      *error = "payload must be ON or OFF (in any case), true or false, 1 or 0";
      return std::nullopt;
    }
    command.mask = static_cast<uint16_t>(1u << *n);
    command.value = *on ? command.mask : 0;
  } else if (subtopic == "outputs/set") {
    std::string twice;
    bool id_twice = false;
    const std::optional<nlohmann::json> parsed = ParseBody(payload, error, &twice, &id_twice);
    if (!parsed) return std::nullopt;
    const nlohmann::json& body = *parsed;
    if (body.contains("id") && !id_twice) {
      if (!ExactId(body["id"])) {
        *error = "\"id\" must be a string or an integer from -" + std::to_string(kMaxExactId) +
                 " to " + std::to_string(kMaxExactId) + " (it is echoed exactly, never rounded)";
        return std::nullopt;
      }
      *id = body["id"];
    }
    // Refused with the id when it was given once: its sender learns why.
    if (!twice.empty()) {
      *error = twice;
      return std::nullopt;
    }
    for (const auto& [key, unused] : body.items()) {
      if (key != "id" && key != "outputs" && key != "value") {
        *error = "unknown member \"" + key + "\"";
        return std::nullopt;
      }
    }
    const bool has_outputs = body.contains("outputs"), has_value = body.contains("value");
    if (has_outputs == has_value) {
      *error = "give either \"outputs\" or \"value\"";
      return std::nullopt;
    }
    if (has_value) {
      const nlohmann::json& value = body["value"];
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
