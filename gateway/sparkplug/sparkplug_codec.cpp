/*
 * Translates between this node's plain structs and the protobuf messages on the wire. Encode
 * copies a payload field by field and leaves absent parts unset. DecodeCommand goes the other way:
 * it parses the bytes, matches the metrics to the caller's list of writable ones and stops at the
 * first that fails. Accepted writes are gathered aside and moved into the result only at the end,
 * so a caller finds either writes or an error.
 */
#include "sparkplug_codec.h"

#include "sparkplug/sparkplug_b.pb.h"

namespace brivex_gateway::sparkplug {

namespace pb = ::brivex::sparkplug::pb;

namespace {

// The type held in the variant picks the protobuf field; metric.type is not looked at here. If the
// two disagreed, the message would announce one datatype and carry another.
void SetValue(const Metric& metric, pb::Payload::Metric* out) {
  std::visit(
      [out](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, bool>) {
          out->set_boolean_value(value);
        } else if constexpr (std::is_same_v<T, uint32_t>) {
          out->set_int_value(value);
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          out->set_long_value(value);
        } else if constexpr (std::is_same_v<T, float>) {
          out->set_float_value(value);
        } else {
          out->set_string_value(value);
        }
      },
      metric.value);
}

// A name decides when there is one: an unknown name is not rescued by a matching alias. An entry
// without an alias matches by name only, since an empty optional equals no number.
const Writable* Find(const pb::Payload::Metric& metric, const std::vector<Writable>& writable) {
  for (const Writable& w : writable) {
    if (metric.has_name() && metric.name() == w.name) return &w;
    if (!metric.has_name() && metric.has_alias() && w.alias == metric.alias()) return &w;
  }
  return nullptr;
}

std::string Describe(const pb::Payload::Metric& metric) {
  if (metric.has_name()) return "'" + metric.name() + "'";
  if (metric.has_alias()) return "alias " + std::to_string(metric.alias());
  return "without name or alias";
}

}  // namespace

std::string Encode(const Payload& payload) {
  pb::Payload out;
  out.set_timestamp(payload.timestamp);
  // 0 is a real sequence number, the one a birth carries, so absence is told by the optional and
  // not by the value.
  if (payload.seq) out.set_seq(*payload.seq);
  for (const Metric& metric : payload.metrics) {
    pb::Payload::Metric* m = out.add_metrics();
    if (!metric.name.empty()) m->set_name(metric.name);
    if (metric.alias) m->set_alias(*metric.alias);
    m->set_timestamp(payload.timestamp);
    m->set_datatype(static_cast<uint32_t>(metric.type));
    SetValue(metric, m);
    if (!metric.properties.empty()) {
      pb::Payload::PropertySet* set = m->mutable_properties();
      for (const auto& [key, value] : metric.properties) {
        set->add_keys(key);
        pb::Payload::PropertyValue* v = set->add_values();
        v->set_type(static_cast<uint32_t>(DataType::kString));
        v->set_string_value(value);
      }
    }
  }
  return out.SerializeAsString();
}

Command DecodeCommand(std::string_view bytes, const std::vector<Writable>& writable) {
  Command command;
  if (bytes.size() > kMaxCommandBytes) {
    command.error = "payload of " + std::to_string(bytes.size()) + " bytes, more than " +
                    std::to_string(kMaxCommandBytes);
    return command;
  }
  pb::Payload payload;
  // The cast to int cannot overflow, because the size was bounded above.
  if (!payload.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    command.error = "not a Sparkplug B payload (protobuf)";
    return command;
  }
  if (payload.metrics_size() == 0) {
    command.error = "no metric";
    return command;
  }
  std::vector<Write> writes;
  for (const pb::Payload::Metric& metric : payload.metrics()) {
    const Writable* target = Find(metric, writable);
    if (target == nullptr) {
      command.error = "metric " + Describe(metric) + " is unknown or cannot be written";
      return command;
    }
    // The datatype may be left out, but one that is given must be Boolean.
    if (metric.has_datatype() && metric.datatype() != static_cast<uint32_t>(DataType::kBoolean)) {
      command.error = "metric " + Describe(metric) + " has datatype " +
                      std::to_string(metric.datatype()) + ", not Boolean";
      return command;
    }
    // boolean_value() reads as false when another field is set, so without this check an integer 1
    // would be taken as "switch off".
    if (metric.is_null() || metric.value_case() != pb::Payload::Metric::kBooleanValue) {
      command.error = "metric " + Describe(metric) + " has no Boolean value";
      return command;
    }
    // One write per output: a payload repeating one would queue thousands of writes.
    for (const Write& earlier : writes)
      if (earlier.name == target->name) {
        command.error = "metric " + Describe(metric) + " is written twice";
        return command;
      }
    writes.push_back({target->name, metric.boolean_value()});
  }
  command.writes = std::move(writes);
  return command;
}

}  // namespace brivex_gateway::sparkplug
