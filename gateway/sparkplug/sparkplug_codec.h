// Sparkplug B payloads as bytes: what the node sends, built from plain metrics, and the
// commands it receives, checked before anything acts on them. Nothing here keeps state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace brivex_gateway::sparkplug {

// The datatypes this node uses, by their number on the wire.
enum class DataType : uint32_t {
  kUInt32 = 7,
  kUInt64 = 8,
  kFloat = 9,
  kBoolean = 11,
  kString = 12
};

struct Metric {
  std::string name;  // empty: sent by its alias alone
  std::optional<uint64_t> alias;
  DataType type = DataType::kBoolean;
  // Must match `type`: bool, UInt32, UInt64, Float, String.
  std::variant<bool, uint32_t, uint64_t, float, std::string> value;
  std::vector<std::pair<std::string, std::string>> properties;  // String-typed
};

struct Payload {
  uint64_t timestamp = 0;       // UTC milliseconds
  std::optional<uint64_t> seq;  // NDEATH has none
  std::vector<Metric> metrics;
};

std::string Encode(const Payload& payload);

// Larger commands are refused unread: this node's are a few bytes per output, and a
// bound keeps a hostile publisher from making the broker thread parse megabytes.
constexpr size_t kMaxCommandBytes = 64 * 1024;

// A metric a command may write. All of this node's are Boolean.
struct Writable {
  std::string name;
  std::optional<uint64_t> alias;
};

struct Write {
  std::string name;  // resolved from the alias when the command gave only that
  bool value = false;
};

// The writes of an NCMD or DCMD, all of them checked: a command with any metric that is
// not valid is refused as a whole (`error` says why) and yields no write.
struct Command {
  std::vector<Write> writes;
  std::string error;
};

Command DecodeCommand(std::string_view bytes, const std::vector<Writable>& writable);

}  // namespace brivex_gateway::sparkplug
