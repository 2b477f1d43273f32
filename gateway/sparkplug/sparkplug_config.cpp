/*
 * Turns the [sparkplug] table into a config and chooses where the bdSeq file lies. Parsing does
 * not stop at a problem: it goes on the caller's list with its position, the field keeps its
 * default, and the next key is read. The returned config is therefore usable only if the list
 * gained nothing.
 */
#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "sparkplug_config_parse.h"

namespace brivex_gateway {
namespace {

void Error(std::vector<ConfigError>* errors, const toml::source_region& where,
           std::string message) {
  errors->push_back({static_cast<int>(where.begin.line), static_cast<int>(where.begin.column),
                     std::move(message)});
}

// The ids are topic levels of their own: no separator, wildcard or NUL.
std::optional<std::string> CheckId(std::string_view key, const std::string& id) {
  if (id.empty()) return std::string(key) + " must not be empty";
  // The explicit length keeps the NUL in the set; built from the bare literal, the view would end
  // before it and hold three characters.
  if (id.find_first_of(std::string_view("/+#\0", 4)) != std::string::npos)
    return std::string(key) + " '" + id + "' must not contain '/', '+', '#' or NUL";
  return std::nullopt;
}

// The id at `key`, checked; `*out` left alone when the key is absent or wrong.
bool ReadId(const toml::table& table, std::string_view key, std::string* out,
            std::vector<ConfigError>* errors) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return false;
  if (!node->is_string()) {
    Error(errors, node->source(), std::string(key) + " must be a string");
    return false;
  }
  const std::string& id = node->as_string()->get();
  if (auto problem = CheckId(key, id)) {
    Error(errors, node->source(), *problem);
    return false;
  }
  *out = id;
  return true;
}

}  // namespace

SparkplugConfig ParseSparkplug(const toml::table& table, const std::string& client_id,
                               std::vector<ConfigError>* errors) {
  constexpr std::array<std::string_view, 5> kKeys = {"group_id", "edge_node_id", "primary_host_id",
                                                     "aliases", "state_file"};
  for (auto&& [key, node] : table) {
    if (std::find(kKeys.begin(), kKeys.end(), key.str()) == kKeys.end())
      Error(errors, key.source(), "unknown key '" + std::string(key.str()) + "' in [sparkplug]");
  }
  SparkplugConfig config;
  // ReadId also returns false for a group_id it has already reported, so the second test keeps a
  // wrong one from being called missing as well.
  if (!ReadId(table, "group_id", &config.group_id, errors) && table.get("group_id") == nullptr)
    Error(errors, table.source(), "[sparkplug] has no group_id");
  if (!ReadId(table, "edge_node_id", &config.edge_node_id, errors) &&
      table.get("edge_node_id") == nullptr) {
    // The client_id obeys the rules of an id only when it has to serve as one: "plant/gw1" is
    // refused here, but passes when edge_node_id is given.
    if (auto problem = CheckId("client_id", client_id)) {
      Error(errors, table.source(),
            "[sparkplug] has no edge_node_id and the client_id cannot stand for it: " + *problem);
    } else {
      config.edge_node_id = client_id;
    }
  }
  // The result is not needed: an absent key leaves the id empty, which means no host, while an id
  // written as "" is reported.
  ReadId(table, "primary_host_id", &config.primary_host_id, errors);
  if (const toml::node* node = table.get("aliases")) {
    if (node->is_boolean()) {
      config.aliases = node->as_boolean()->get();
    } else {
      Error(errors, node->source(), "aliases must be true or false");
    }
  }
  if (const toml::node* node = table.get("state_file")) {
    if (node->is_string() && !node->as_string()->get().empty()) {
      config.state_file = node->as_string()->get();
    } else {
      Error(errors, node->source(), "state_file must be a file name");
    }
  }
  return config;
}

std::string BdSeqPath(const SparkplugConfig& config, const std::string& config_file,
                      const char* state_directory) {
  constexpr const char* kName = "sparkplug-bdseq";
  if (!config.state_file.empty()) return config.state_file;
  // A string_view must not be built from a null pointer, so an unset variable becomes an empty
  // list.
  const std::string_view directories = state_directory == nullptr ? "" : state_directory;
  // Without a colon find gives npos and substr takes the whole text; "/var/lib/a:/var/lib/b" gives
  // "/var/lib/a".
  const std::string_view first = directories.substr(0, directories.find(':'));
  if (!first.empty()) return std::string(first) + "/" + kName;
  const size_t slash = config_file.rfind('/');
  if (slash == std::string::npos) return kName;
  // The slash is kept, so "/etc/gw/main.toml" gives "/etc/gw/sparkplug-bdseq" and a file in the
  // root directory works too.
  return config_file.substr(0, slash + 1) + kName;
}

}  // namespace brivex_gateway
