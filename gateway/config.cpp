// The gateway's TOML configuration (brivex-gateway.toml(5) describes every key):
//
//   [mqtt]       url (mqtt:// or mqtts://host[:port]), prefix, client_id, username,
//                password_file, ca_file, cert_file, key_file, keepalive_s
//   [[module]]   name, address, period_ms, digital_inputs, digital_outputs, analog_inputs,
//                commandable_outputs, deadband, min_interval_ms, max_interval_ms
//   [module.analog.N]  per-input deadband, min_interval_ms, max_interval_ms, name
//   [module.names]     di / do / ai = { N = "name" }
//   [homeassistant]    discovery, prefix
//   [metrics]          listen (host:port; the table alone turns the endpoint on)
//   [sparkplug]        group_id, edge_node_id, primary_host_id, aliases, state_file
//
// Unknown keys are errors: a misspelt key silently falling back to its default is the
// kind of mistake that is found only on the plant floor.
#include "config.h"

#include <toml++/toml.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <map>
#include <sstream>
#include <string_view>
#include <tuple>

#include "sparkplug/sparkplug_config_parse.h"

namespace brivex_gateway {
namespace {

// 24 * 3600 * 1000 milliseconds, well within a 32-bit int, which Int() relies on when it narrows a
// checked value.
constexpr int kMaxIntervalMs = 86'400'000;  // a day

// Reads values out of toml++ tables and reports what is wrong with them. No method stops the parse
// or throws on a bad value: each adds an entry to the shared error list and lets the caller go on,
// so one run can show several mistakes. Whether the configuration is usable is decided at the end
// of ParseConfig, by whether that list is empty.
class Checker {
 public:
  // The list is borrowed, not owned, and must outlive the checker. ParseSparkplug appends to the
  // same one.
  explicit Checker(std::vector<ConfigError>* errors) : errors_(errors) {}

  void Error(const toml::source_region& where, std::string message) {
    errors_->push_back({static_cast<int>(where.begin.line), static_cast<int>(where.begin.column),
                        std::move(message)});
  }
  // Places the error at the value. OnlyKeys and ChannelKey pass a key's own source instead,
  // because there the key is at fault.
  void Error(const toml::node& node, std::string message) {
    Error(node.source(), std::move(message));
  }

  // Reports the keys of `table` that are not in `known`, with a guess when one is close.
  void OnlyKeys(const toml::table& table, std::string_view where,
                std::initializer_list<std::string_view> known) {
    for (auto&& [key, node] : table) {
      // The keys of a table are unique in TOML, so an unknown key is reported once per table.
      if (std::find(known.begin(), known.end(), key.str()) != known.end()) continue;
      std::string message = "unknown key '" + std::string(key.str()) + "' in " + std::string(where);
      std::string_view best;
      // Starting at 3 with a strict comparison admits guesses of at most two edits, and the first
      // of equally close candidates wins. "keepalive" is two insertions from "keepalive_s" and
      // gets the hint; "period" is three from "period_ms" and gets none.
      size_t best_distance = 3;
      for (std::string_view candidate : known) {
        size_t distance = Distance(key.str(), candidate);
        if (distance < best_distance) {
          best_distance = distance;
          best = candidate;
        }
      }
      if (!best.empty()) message += " (did you mean '" + std::string(best) + "'?)";
      Error(key.source(), message);
    }
  }

  static std::string TypeName(const toml::node& node) {
    switch (node.type()) {
      case toml::node_type::string:
        return "a string";
      case toml::node_type::integer:
        return "an integer";
      case toml::node_type::floating_point:
        return "a floating-point number";
      case toml::node_type::boolean:
        return "a boolean";
      case toml::node_type::table:
        return "a table";
      case toml::node_type::array:
        return "an array";
      // TOML has separate types for dates, times and date-times; one wording covers them, since no
      // key read here takes any of them.
      default:
        return "a date or time";
    }
  }

  void WrongType(const toml::node& node, std::string_view key, std::string_view wanted) {
    Error(node, std::string(key) + " must be " + std::string(wanted) + ", not " + TypeName(node));
  }

  // Each getter leaves *out alone and reports when the value is absent-compatible but
  // wrong; returns whether the key was present and right.
  bool String(const toml::table& table, std::string_view key, std::string* out) {
    const toml::node* node = table.get(key);
    // An absent key and a wrong one both return false, but only the wrong one is reported. A
    // caller for which the key is required must look at table.get() itself to tell the two apart,
    // as ParseMqtt does for url and ParseModule for name and address.
    if (node == nullptr) return false;
    if (!node->is_string()) {
      WrongType(*node, key, "a string");
      return false;
    }
    *out = node->as_string()->get();
    if (out->find('\0') != std::string::npos) {
      Error(*node, std::string(key) + " must not contain NUL");
      return false;
    }
    return true;
  }

  bool Bool(const toml::table& table, std::string_view key, bool* out) {
    const toml::node* node = table.get(key);
    if (node == nullptr) return false;
    // Only TOML's own true and false pass: 1 and "true" have other types and are reported.
    if (!node->is_boolean()) {
      WrongType(*node, key, "true or false");
      return false;
    }
    *out = node->as_boolean()->get();
    return true;
  }

  // Both bounds are inclusive and must fit in an int, because the result is narrowed to one.
  bool Int(const toml::table& table, std::string_view key, int64_t low, int64_t high, int* out) {
    const toml::node* node = table.get(key);
    if (node == nullptr) return false;
    if (!node->is_integer()) {
      WrongType(*node, key, "an integer");
      return false;
    }
    int64_t value = node->as_integer()->get();
    // The range is tested on the 64-bit value, before the cast. Narrowed first, 4294967306 (2^32 +
    // 10) would become 10 and pass as a valid period.
    if (value < low || value > high) {
      Error(*node, std::string(key) + " must be from " + std::to_string(low) + " to " +
                       std::to_string(high) + ", not " + std::to_string(value));
      return false;
    }
    *out = static_cast<int>(value);
    return true;
  }

  // deadband = 0.05 (volts) or "2%" (of the last published value).
  bool Deadband(const toml::table& table, AnalogRule* rule) {
    const toml::node* node = table.get("deadband");
    if (node == nullptr) return false;
    // TOML keeps 1 and 1.0 as different types, so both are taken; otherwise a whole number of
    // volts would need a decimal point.
    if (node->is_integer() || node->is_floating_point()) {
      double value = node->is_integer() ? static_cast<double>(node->as_integer()->get())
                                        : node->as_floating_point()->get();
      // TOML has nan and inf literals. NaN fails every comparison, so the negated form catches it
      // where value < 0 would not; isfinite then removes infinity.
      if (!(value >= 0) || !std::isfinite(value)) {
        Error(*node, "deadband must be a voltage of 0 or more");
        return false;
      }
      rule->deadband = value;
      // Clearing the flag matters for [module.analog.N], whose rule starts as a copy of the
      // module's. With "2%" on the module and 0.05 on the input, a flag left set would turn 0.05
      // volts into 0.05 percent.
      rule->percent = false;
      return true;
    }
    if (node->is_string()) {
      const std::string& text = node->as_string()->get();
      double value = 0;
      if (text.size() >= 2 && text.back() == '%') {
        const char* first = text.data();
        // Points at the '%', so only the text before it is parsed. For "2%" the range is the
        // single character "2".
        const char* last = text.data() + text.size() - 1;
        auto [end, ec] = std::from_chars(first, last, value);
        // The number must fill the whole range up to '%': "2 %" stops at the space and falls
        // through to the general message. from_chars also understands "nan" and "inf", hence the
        // isfinite test. A real number outside 0 to 100, such as "150%", gets its own message
        // below.
        if (ec == std::errc() && end == last && std::isfinite(value)) {
          if (value < 0 || value > 100) {
            Error(*node, "a deadband percentage must be from 0% to 100%, not " + text);
            return false;
          }
          rule->deadband = value;
          rule->percent = true;
          return true;
        }
      }
      Error(*node,
            "deadband must be a voltage or a percentage such as \"2%\", not \"" + text + "\"");
      return false;
    }
    WrongType(*node, "deadband", "a voltage or a percentage such as \"2%\"");
    return false;
  }

  // "all" or a list of channel numbers; bit n of *out is channel n.
  bool Channels(const toml::table& table, std::string_view key, uint16_t* out) {
    const toml::node* node = table.get(key);
    if (node == nullptr) return false;
    if (node->is_string()) {
      if (node->as_string()->get() == "all") {
        *out = 0xFFFF;
        return true;
      }
      Error(*node, std::string(key) + " must be \"all\" or a list of numbers from 0 to 15");
      return false;
    }
    if (!node->is_array()) {
      WrongType(*node, key, "\"all\" or a list of numbers from 0 to 15");
      return false;
    }
    // Collected apart from *out, so that a list with a bad entry changes nothing there. An empty
    // list is valid and gives 0, no channels.
    uint16_t bits = 0;
    bool good = true;
    for (const toml::node& item : *node->as_array()) {
      if (!item.is_integer()) {
        WrongType(item, std::string(key) + " entries", "numbers from 0 to 15");
        // The loop goes on after a bad entry so that each one in the list is reported at its own
        // position.
        good = false;
        continue;
      }
      int64_t n = item.as_integer()->get();
      if (n < 0 || n > 15) {
        Error(item, std::string(key) + ": " + std::to_string(n) + " is not a channel (0 to 15)");
        good = false;
        continue;
      }
      // [0, 3, 5] gives 1 + 8 + 32 = 41. A channel listed twice sets the same bit again and is not
      // an error.
      bits = static_cast<uint16_t>(bits | (1u << n));
    }
    if (good) *out = bits;
    return good;
  }

  // A key naming a channel: "0" to "15".
  std::optional<int> ChannelKey(const toml::key& key, std::string_view what) {
    std::string_view text = key.str();
    int n = -1;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // The end test refuses trailing text such as "3a", and the last condition refuses a leading
    // zero: "05" is a different TOML key from "5", so both could stand in one table and name the
    // same channel.
    if (ec != std::errc() || end != text.data() + text.size() || n < 0 || n > 15 ||
        (text.size() > 1 && text[0] == '0')) {
      Error(key.source(),
            std::string(what) + " '" + std::string(text) + "' is not a channel (0 to 15)");
      return std::nullopt;
    }
    return n;
  }

  // The pointer returned refers into the parsed document and is valid only as long as that
  // document; ParseConfig keeps the root table alive for the whole check.
  const toml::table* Table(const toml::node& node, std::string_view key) {
    if (!node.is_table()) {
      WrongType(node, key, "a table");
      return nullptr;
    }
    return node.as_table();
  }

 private:
  // Levenshtein distance: the fewest single-character insertions, deletions and replacements that
  // turn a into b. One row of the usual table is kept and overwritten for each character of a. For
  // "di" and "do" the row goes 0 1 2, then 1 0 1, then 2 1 1, and the last cell, 1, is the answer.
  static size_t Distance(std::string_view a, std::string_view b) {
    std::vector<size_t> row(b.size() + 1);
    // Turning an empty string into the first j characters of b takes j insertions.
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
      // Holds the cell up and to the left, which the single row no longer has once row[j - 1] is
      // overwritten.
      size_t diagonal = row[0];
      row[0] = i;
      for (size_t j = 1; j <= b.size(); ++j) {
        // Saved before row[j] changes, because it is the diagonal of the next column.
        size_t above = row[j];
        row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
        diagonal = above;
      }
    }
    return row[b.size()];
  }

  std::vector<ConfigError>* errors_;
};

// The characters allowed in a module name, which becomes one level of an MQTT topic, so '/', '+'
// and '#' must stay out. The two host checks use it as well, adding '.' and ':'.
bool TopicLevelChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// mqtt://host[:port] or mqtts://host[:port]; host a name, an IPv4 address or [IPv6].
std::optional<std::string> ParseUrl(const std::string& url, MqttConfig* mqtt) {
  // Views into url are cut down step by step, and *mqtt is written only after the last check, so a
  // refused url leaves its fields as they were.
  std::string_view rest = url;
  bool tls;
  if (rest.starts_with("mqtt://")) {
    tls = false;
    rest.remove_prefix(7);
  } else if (rest.starts_with("mqtts://")) {
    tls = true;
    rest.remove_prefix(8);
  } else {
    return "url must start with mqtt:// or mqtts://";
  }
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  std::string_view host;
  std::string_view port_text;
  // The brackets are needed because an IPv6 address has colons of its own. "[::1]:8884" gives the
  // host "::1" and the port text "8884".
  if (rest.starts_with("[")) {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return "url: unclosed '[' in the host";
    host = rest.substr(1, close - 1);
    rest.remove_prefix(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return "url: only a port may follow the host";
      port_text = rest.substr(1);
      if (port_text.empty()) return "url: empty port";
    }
  } else {
    // Splits at the first colon, so an IPv6 address without brackets does not get through: "::1"
    // leaves an empty host, and "fe80::1" leaves ":1" as the port.
    size_t colon = rest.find(':');
    // With no colon, find() returns npos and substr() takes everything that is left.
    host = rest.substr(0, colon);
    if (colon != std::string_view::npos) {
      port_text = rest.substr(colon + 1);
      if (port_text.empty()) return "url: empty port";
    }
  }
  if (host.empty()) return "url: no host";
  for (char c : host) {
    if (!(TopicLevelChar(c) || c == '.' || c == ':')) {
      return "url: the host has a character that is not allowed: '" + std::string(1, c) + "'";
    }
  }
  // The registered MQTT ports, 8883 with TLS and 1883 without; they stand when the url gives no
  // port.
  int port = tls ? 8883 : 1883;
  if (!port_text.empty()) {
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // Comparing end with the end of the text refuses "1883x". A number too large for an int comes
    // back with an error code, so it is refused too.
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port < 1 ||
        port > 65535) {
      return "url: the port must be a number from 1 to 65535, not '" + std::string(port_text) + "'";
    }
  }
  mqtt->url = url;
  mqtt->host = std::string(host);
  mqtt->port = port;
  mqtt->tls = tls;
  return std::nullopt;
}

// Returns the problem, or nullopt when the prefix is good. Used for both the gateway's own prefix
// and Home Assistant's. Several levels are fine: "plant/line1" passes, "plant//line1" does not.
std::optional<std::string> CheckPrefix(const std::string& prefix) {
  // Has to come first: the tests below read the first and last characters.
  if (prefix.empty()) return "prefix must not be empty";
  if (prefix.find_first_of("+#") != std::string::npos) {
    return "prefix must not contain the wildcards '+' or '#'";
  }
  if (prefix.find('\0') != std::string::npos) return "prefix must not contain NUL";
  if (prefix[0] == '$') return "prefix must not start with '$' (the broker's own topics)";
  if (prefix.front() == '/' || prefix.back() == '/' || prefix.find("//") != std::string::npos) {
    return "prefix must not have empty levels (a leading, trailing or doubled '/')";
  }
  return std::nullopt;
}

// Dotted IPv4, four decimal numbers without leading zeros (which some read as octal).
std::optional<std::array<int32_t, 4>> ParseIpv4(std::string_view text) {
  std::array<int32_t, 4> bytes{};
  for (int i = 0; i < 4; ++i) {
    // The last part takes all the remaining text instead of looking for a dot. That is how
    // "1.2.3.4.5" fails: its last part is "4.5", and from_chars stops at the dot. "1.2.3" fails
    // earlier, when no third dot is found.
    size_t dot = i < 3 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return std::nullopt;
    std::string_view part = text.substr(0, dot);
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return std::nullopt;
    int value = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (ec != std::errc() || end != part.data() + part.size() || value > 255) return std::nullopt;
    bytes[static_cast<size_t>(i)] = value;
    text.remove_prefix(i < 3 ? dot + 1 : dot);
  }
  return bytes;
}

void ParseMqtt(Checker& check, const toml::table& table, MqttConfig* mqtt) {
  check.OnlyKeys(table, "[mqtt]",
                 {"url", "prefix", "client_id", "username", "password_file", "ca_file", "cert_file",
                  "key_file", "keepalive_s"});
  std::string url;
  // Stays false for a missing or refused url, when mqtt->tls says nothing about what the user
  // meant.
  bool url_ok = false;
  if (check.String(table, "url", &url)) {
    auto problem = ParseUrl(url, mqtt);
    if (problem) check.Error(*table.get("url"), *problem);
    url_ok = !problem;
  } else if (table.get("url") == nullptr) {
    check.Error(table.source(), "[mqtt] has no url (the broker's, such as mqtt://127.0.0.1:1883)");
  }
  if (check.String(table, "prefix", &mqtt->prefix)) {
    if (auto problem = CheckPrefix(mqtt->prefix)) check.Error(*table.get("prefix"), *problem);
  }
  if (check.String(table, "client_id", &mqtt->client_id) && mqtt->client_id.empty()) {
    check.Error(*table.get("client_id"), "client_id must not be empty");
  }
  check.String(table, "username", &mqtt->username);
  check.String(table, "password_file", &mqtt->password_file);
  check.String(table, "ca_file", &mqtt->ca_file);
  check.String(table, "cert_file", &mqtt->cert_file);
  check.String(table, "key_file", &mqtt->key_file);
  check.Int(table, "keepalive_s", 5, 65535, &mqtt->keepalive_s);

  // The lookup is dereferenced without a test, so a non-empty password_file must mean that the key
  // was given. This depends on the field starting out empty in MqttConfig; a non-empty default
  // there would make get() return null. The cert_file and key_file check below rests on the same
  // condition.
  if (!mqtt->password_file.empty() && mqtt->username.empty()) {
    check.Error(*table.get("password_file"), "password_file needs a username");
  }
  // True when exactly one of the two is set: a client certificate and its private key are of use
  // only together. The error is placed at the one that was given.
  if (mqtt->cert_file.empty() != mqtt->key_file.empty()) {
    const char* given = mqtt->cert_file.empty() ? "key_file" : "cert_file";
    check.Error(*table.get(given), mqtt->cert_file.empty() ? "key_file needs a cert_file"
                                                           : "cert_file needs a key_file");
  }
  // TLS files with a plain URL would be ignored: say so rather than connect in clear.
  if (url_ok && !mqtt->tls) {
    for (const char* key : {"ca_file", "cert_file", "key_file"}) {
      // Asks whether the key is present, not whether it has a value, so an empty ca_file beside a
      // plain url is reported as well.
      if (const toml::node* node = table.get(key)) {
        check.Error(*node, std::string(key) + " needs an mqtts:// url");
      }
    }
  }
}

void ParseHomeAssistant(Checker& check, const toml::table& table, HomeAssistantConfig* ha) {
  check.OnlyKeys(table, "[homeassistant]", {"discovery", "prefix"});
  check.Bool(table, "discovery", &ha->discovery);
  // The prefix is checked even when discovery is false, so a bad one does not wait until someone
  // turns discovery on.
  if (check.String(table, "prefix", &ha->prefix)) {
    if (auto problem = CheckPrefix(ha->prefix)) check.Error(*table.get("prefix"), *problem);
  }
}

// host:port, the host a name, an IPv4 address or [IPv6]; both parts needed, so that the
// address the endpoint is reachable at is always written out in the file.
std::optional<std::string> ParseListen(const std::string& listen, MetricsConfig* metrics) {
  // The same bracket rule as in ParseUrl, but with no scheme and no default port. *metrics is
  // again written only once everything has passed.
  std::string_view rest = listen;
  std::string_view host;
  if (rest.starts_with("[")) {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return "listen: unclosed '[' in the host";
    host = rest.substr(1, close - 1);
    rest.remove_prefix(close + 1);
    if (!rest.starts_with(":")) return "listen must be host:port, such as \"127.0.0.1:9108\"";
    rest.remove_prefix(1);
  } else {
    const size_t colon = rest.rfind(':');
    // The first and last colon must be the same one. In "::1:9108" nothing shows where the address
    // ends and the port begins, so it is refused and the message points to brackets.
    if (colon == std::string_view::npos || rest.find(':') != colon)
      return "listen must be host:port, such as \"127.0.0.1:9108\" ([...] around IPv6)";
    host = rest.substr(0, colon);
    rest.remove_prefix(colon + 1);
  }
  if (host.empty()) return "listen: no host";
  for (char c : host) {
    if (!(TopicLevelChar(c) || c == '.' || c == ':'))
      return "listen: the host has a character that is not allowed: '" + std::string(1, c) + "'";
  }
  int port = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), port);
  // "localhost:" arrives here with nothing left to parse and is refused like any other bad port.
  if (rest.empty() || ec != std::errc() || end != rest.data() + rest.size() || port < 1 ||
      port > 65535)
    return "listen: the port must be a number from 1 to 65535, not '" + std::string(rest) + "'";
  metrics->listen = listen;
  metrics->host = std::string(host);
  metrics->port = port;
  return std::nullopt;
}

void ParseMetrics(Checker& check, const toml::table& table, MetricsConfig* metrics) {
  check.OnlyKeys(table, "[metrics]", {"listen"});
  // Set before listen is read, so a [metrics] table without that key enables the endpoint at the
  // address MetricsConfig starts with.
  metrics->enabled = true;
  std::string listen;
  if (check.String(table, "listen", &listen)) {
    if (auto problem = ParseListen(listen, metrics)) check.Error(*table.get("listen"), *problem);
  }
}

// Shared by [[module]] and [module.analog.N]. A key that is absent leaves its field alone, which
// is what lets an input inherit the module's value for each key separately.
void ParseRuleKeys(Checker& check, const toml::table& table, AnalogRule* rule) {
  check.Deadband(table, rule);
  check.Int(table, "min_interval_ms", 0, kMaxIntervalMs, &rule->min_interval_ms);
  check.Int(table, "max_interval_ms", 1, kMaxIntervalMs, &rule->max_interval_ms);
}

// Kept apart from ParseRuleKeys because the two limits may come from different tables. With
// min_interval_ms = 1000 on the module and max_interval_ms = 500 on input 3, each value is valid
// alone and only the merged rule shows the conflict. Equal limits are allowed.
void CheckInterval(Checker& check, const toml::table& table, const toml::node& fallback,
                   const AnalogRule& rule, const std::string& what) {
  if (rule.min_interval_ms <= rule.max_interval_ms) return;
  const toml::node* at = table.get("min_interval_ms");
  if (at == nullptr) at = table.get("max_interval_ms");
  // Neither key is in this table when an input has inherited a bad pair from its module; the error
  // then goes to the input's table.
  if (at == nullptr) at = &fallback;
  check.Error(*at, what + "min_interval_ms (" + std::to_string(rule.min_interval_ms) +
                       ") is more than max_interval_ms (" + std::to_string(rule.max_interval_ms) +
                       ")");
}

void ParseNames(Checker& check, const toml::table& table, ModuleConfig* module,
                std::array<const toml::node*, 16>* ai_named_at) {
  check.OnlyKeys(table, "[module.names]", {"di", "do", "ai"});
  for (auto&& [kind_key, kind_node] : table) {
    std::string kind(kind_key.str());
    std::array<std::string, 16>* names = kind == "di"   ? &module->di_names
                                         : kind == "do" ? &module->do_names
                                         : kind == "ai" ? &module->ai_names
                                                        : nullptr;
    // OnlyKeys has already reported this key.
    if (names == nullptr) continue;
    const toml::table* channels = check.Table(kind_node, "names." + kind);
    if (channels == nullptr) continue;
    for (auto&& [key, node] : *channels) {
      auto n = check.ChannelKey(key, "names." + kind);
      // A bad channel or name skips just that entry; the rest of the table is still checked.
      if (!n) continue;
      if (!node.is_string()) {
        check.WrongType(node, "names." + kind + "." + std::string(key.str()), "a string");
        continue;
      }
      const std::string& name = node.as_string()->get();
      if (name.empty()) {
        check.Error(node, "a channel name must not be empty");
        continue;
      }
      if (name.find('\0') != std::string::npos) {
        check.Error(node, "names." + kind + "." + std::string(key.str()) + " must not contain NUL");
        continue;
      }
      // Only analog inputs can be named in two places. The position recorded by ParseModule shows
      // that [module.analog.N] already named this one, and two names are refused even when they
      // are equal.
      if (kind == "ai" && (*ai_named_at)[static_cast<size_t>(*n)] != nullptr) {
        check.Error(node, "ai " + std::to_string(*n) + " is already named in [module.analog." +
                              std::to_string(*n) + "]");
        continue;
      }
      (*names)[static_cast<size_t>(*n)] = name;
    }
  }
}

// Fills *module as far as the table allows and reports the rest. The analog tables must be handled
// after the module-wide rule, which they start from, and before the names, which are checked
// against them.
void ParseModule(Checker& check, const toml::table& table, ModuleConfig* module) {
  check.OnlyKeys(
      table, "[[module]]",
      {"name", "address", "period_ms", "digital_inputs", "digital_outputs", "analog_inputs",
       "commandable_outputs", "deadband", "min_interval_ms", "max_interval_ms", "analog", "names"});
  if (check.String(table, "name", &module->name)) {
    const toml::node& node = *table.get("name");
    // all_of is true for an empty range, so the empty name needs its own test.
    if (module->name.empty() ||
        !std::all_of(module->name.begin(), module->name.end(), TopicLevelChar)) {
      check.Error(node, "module name '" + module->name +
                            "' must be one topic level of letters, digits, '-' and '_'");
    } else if (module->name == "gateway") {
      check.Error(node, "module name 'gateway' is taken by the gateway's own topics");
    }
  } else if (table.get("name") == nullptr) {
    check.Error(table.source(), "[[module]] has no name");
  }
  // Read into a local first: module->address stays empty unless the address is good, and
  // ParseConfig looks for duplicates only among addresses that are not empty.
  std::string address;
  if (check.String(table, "address", &address)) {
    auto bytes = ParseIpv4(address);
    const toml::node& node = *table.get("address");
    if (!bytes) {
      check.Error(node, "address '" + address + "' is not a dotted IPv4 address");
    } else if ((*bytes)[0] == 0 || (*bytes)[0] >= 224) {
      check.Error(node, "address '" + address + "' is not a module's (unicast) address");
    } else {
      module->address = address;
      module->address_bytes = *bytes;
    }
  } else if (table.get("address") == nullptr) {
    check.Error(table.source(), "[[module]] has no address");
  }
  check.Int(table, "period_ms", 10, 60000, &module->period_ms);
  check.Bool(table, "digital_inputs", &module->digital_inputs);
  check.Bool(table, "digital_outputs", &module->digital_outputs);
  check.Channels(table, "analog_inputs", &module->analog_inputs);
  check.Channels(table, "commandable_outputs", &module->commandable_outputs);

  AnalogRule rule;
  ParseRuleKeys(check, table, &rule);
  // Each of the 16 inputs starts with the module-wide rule. This must come before the loop below,
  // which changes single fields of single inputs and would otherwise be overwritten.
  module->analog.fill(rule);
  // For each analog input, the node of the name given in [module.analog.N], or null. It is filled
  // in below and handed to ParseNames.
  std::array<const toml::node*, 16> ai_named_at{};
  if (const toml::node* node = table.get("analog")) {
    if (const toml::table* inputs = check.Table(*node, "analog")) {
      for (auto&& [key, input_node] : *inputs) {
        auto n = check.ChannelKey(key, "analog input");
        if (!n) continue;
        const toml::table* input = check.Table(input_node, "analog." + std::string(key.str()));
        if (input == nullptr) continue;
        auto k = static_cast<size_t>(*n);
        check.OnlyKeys(*input, "[module.analog." + std::string(key.str()) + "]",
                       {"deadband", "min_interval_ms", "max_interval_ms", "name"});
        // Works on the input's copy of the module rule, so an input that sets only deadband keeps
        // the module's two intervals.
        ParseRuleKeys(check, *input, &module->analog[k]);
        CheckInterval(check, *input, input_node, module->analog[k],
                      "analog input " + std::to_string(*n) + ": ");
        std::string name;
        if (check.String(*input, "name", &name)) {
          if (name.empty()) {
            check.Error(*input->get("name"), "a channel name must not be empty");
          } else {
            module->ai_names[k] = name;
            ai_named_at[k] = input->get("name");
          }
        }
      }
    }
  }
  // The module-wide pair, for the inputs without their own.
  CheckInterval(check, table, table, rule, "");
  // Left until the analog tables are done, because ParseNames needs ai_named_at complete. Where
  // the tables stand in the file makes no difference.
  if (const toml::node* node = table.get("names")) {
    if (const toml::table* names = check.Table(*node, "names")) {
      ParseNames(check, *names, module, &ai_named_at);
    }
  }
}

}  // namespace

// Returns a configuration only when there is no error at all; a partly valid one is never handed
// out. `source` is the name given to toml++ for the text, and `errors` may be null when the caller
// needs only the yes or no.
std::optional<Config> ParseConfig(const std::string& text, const std::string& source,
                                  std::vector<ConfigError>* errors) {
  std::vector<ConfigError> local;
  // With a list always in place, the code below needs no null tests, and the check for an empty
  // list at the end works for both kinds of caller.
  if (errors == nullptr) errors = &local;
  errors->clear();
  toml::table root;
  try {
    root = toml::parse(text, source);
  } catch (const toml::parse_error& e) {
    errors->push_back({static_cast<int>(e.source().begin.line),
                       static_cast<int>(e.source().begin.column), std::string(e.description())});
    return std::nullopt;
  } catch (const std::exception& e) {
    errors->push_back({0, 0, e.what()});
    return std::nullopt;
  }

  Checker check(errors);
  Config config;
  check.OnlyKeys(root, "the file", {"mqtt", "module", "homeassistant", "metrics", "sparkplug"});
  if (const toml::node* node = root.get("mqtt")) {
    if (const toml::table* mqtt = check.Table(*node, "mqtt")) ParseMqtt(check, *mqtt, &config.mqtt);
  } else {
    errors->push_back({0, 0, "no [mqtt] table (the broker's url is needed)"});
  }

  if (const toml::node* node = root.get("homeassistant")) {
    if (const toml::table* ha = check.Table(*node, "homeassistant"))
      ParseHomeAssistant(check, *ha, &config.homeassistant);
  }
  if (const toml::node* node = root.get("metrics")) {
    if (const toml::table* metrics = check.Table(*node, "metrics"))
      ParseMetrics(check, *metrics, &config.metrics);
  }
  // Must follow the [mqtt] block, because config.mqtt.client_id is passed in and has to hold the
  // file's value by then.
  if (const toml::node* node = root.get("sparkplug")) {
    if (const toml::table* sparkplug = check.Table(*node, "sparkplug"))
      config.sparkplug = ParseSparkplug(*sparkplug, config.mqtt.client_id, errors);
  }

  if (const toml::node* node = root.get("module")) {
    // A single-bracketed [module] is a plain table and ends up here. A file with no module key at
    // all is accepted and gives an empty list.
    if (!node->is_array_of_tables()) {
      check.WrongType(*node, "module", "[[module]] tables");
    } else {
      // Both maps keep the node of the first use, for the line number in the message. The nodes
      // belong to root, which outlives the maps.
      std::map<std::string, const toml::node*> names;
      std::map<std::string, const toml::node*> addresses;
      for (const toml::node& item : *node->as_array()) {
        ModuleConfig module;
        const toml::table& table = *item.as_table();
        ParseModule(check, table, &module);
        if (!module.name.empty()) {
          // emplace leaves an existing entry as it is, so a third module with the same name is
          // also reported against the first one's line.
          auto [it, fresh] = names.emplace(module.name, table.get("name"));
          if (!fresh) {
            check.Error(*table.get("name"), "module name '" + module.name +
                                                "' is already used on line " +
                                                std::to_string(it->second->source().begin.line));
          }
        }
        if (!module.address.empty()) {
          auto [it, fresh] = addresses.emplace(module.address, table.get("address"));
          if (!fresh) {
            check.Error(*table.get("address"), "address " + module.address +
                                                   " is already used on line " +
                                                   std::to_string(it->second->source().begin.line));
          }
        }
        // The move comes last because the duplicate checks above still read the module's name and
        // address.
        config.modules.push_back(std::move(module));
      }
    }
  }

  // Errors are found in the order of the checks, table by table, which is not the order of the
  // file. Sorting by line and column lets a reader work downwards; the stable sort keeps errors at
  // the same position in the order they were found.
  std::stable_sort(errors->begin(), errors->end(), [](const ConfigError& a, const ConfigError& b) {
    return std::tie(a.line, a.column) < std::tie(b.line, b.column);
  });
  if (!errors->empty()) return std::nullopt;
  return config;
}

std::optional<Config> LoadConfig(const std::string& path, std::vector<ConfigError>* errors) {
  std::vector<ConfigError> local;
  if (errors == nullptr) errors = &local;
  errors->clear();
  // Binary mode hands the bytes to the TOML parser unchanged, with no newline translation on
  // platforms that do it.
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    errors->push_back({0, 0, std::string("cannot be read: ") + std::strerror(errno)});
    return std::nullopt;
  }
  std::ostringstream text;
  text << file.rdbuf();
  if (file.bad()) {
    errors->push_back({0, 0, "cannot be read"});
    return std::nullopt;
  }
  // The path doubles as the source name. An empty file gets this far and is then reported as
  // having no [mqtt] table.
  std::optional<Config> config = ParseConfig(text.str(), path, errors);
  // Set here only, since ParseConfig sees text and not a file of its own.
  if (config) config->file = path;
  return config;
}

std::string FormatError(const std::string& source, const ConfigError& error) {
  // Gives "gw.toml: message" for errors without a position and "gw.toml:12:3: message" for the
  // others, the form in which compilers report and many editors can follow.
  if (error.line <= 0) return source + ": " + error.message;
  return source + ":" + std::to_string(error.line) + ":" + std::to_string(error.column) + ": " +
         error.message;
}

}  // namespace brivex_gateway
