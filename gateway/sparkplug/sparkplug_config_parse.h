// Reading the [sparkplug] table, for config.cpp: its problems are reported like the rest
// of the file's, at their line and column.
#pragma once

#include <toml++/toml.h>

#include <string>
#include <vector>

#include "config.h"
#include "sparkplug_config.h"

namespace brivex_gateway {

// `client_id` is the [mqtt] one, the node id when the table names none.
SparkplugConfig ParseSparkplug(const toml::table& table, const std::string& client_id,
                               std::vector<ConfigError>* errors);

}  // namespace brivex_gateway
