// The [sparkplug] table: its defaults, and each mistake reported at its place.
#include "config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace brivex_gateway {
namespace {

using ::testing::HasSubstr;

std::optional<Config> Parse(const std::string& sparkplug, std::vector<ConfigError>* errors,
                            const std::string& client_id = "gw-7") {
  const std::string text = "[mqtt]\nurl = \"mqtt://127.0.0.1\"\nclient_id = \"" + client_id +
                           "\"\n\n[sparkplug]\n" + sparkplug;
  return ParseConfig(text, "t.toml", errors);
}

// A missing table is no mistake: parsing succeeds and the optional stays empty.
TEST(SparkplugConfig, AbsentTableMeansNoNode) {
  std::vector<ConfigError> errors;
  auto config = ParseConfig("[mqtt]\nurl = \"mqtt://127.0.0.1\"\n", "t.toml", &errors);
  ASSERT_TRUE(config);
  EXPECT_FALSE(config->sparkplug);
}

// With only group_id given, edge_node_id is taken from the client_id "gw-7", the host and state
// file stay empty and aliases are off.
TEST(SparkplugConfig, KeysAndDefaults) {
  struct Case {
    std::string table;
    SparkplugConfig expected;
  } cases[] = {
      {"group_id = \"cell\"\n", {"cell", "gw-7", "", false, ""}},
      {"group_id = \"cell\"\nedge_node_id = \"n1\"\nprimary_host_id = \"scada\"\naliases = true\n"
       "state_file = \"/var/lib/gw/bdseq\"\n",
       {"cell", "n1", "scada", true, "/var/lib/gw/bdseq"}},
  };
  for (const Case& c : cases) {
    std::vector<ConfigError> errors;
    auto config = Parse(c.table, &errors);
    // Parsing could fail without recording an error, so the list is checked before its first entry
    // is printed.
    ASSERT_TRUE(config) << c.table << (errors.empty() ? "" : FormatError("t.toml", errors[0]));
    ASSERT_TRUE(config->sparkplug);
    EXPECT_EQ(*config->sparkplug, c.expected) << c.table;
  }
}

TEST(SparkplugConfig, MistakesAreReportedAtTheirPlace) {
  struct Case {
    std::string table;
    std::string client_id;
    int line, column;
    std::string message;
  } cases[] = {
      {"", "gw", 5, 1, "[sparkplug] has no group_id"},
      {"group_id = \"\"\n", "gw", 6, 12, "group_id must not be empty"},
      {"group_id = \"a/b\"\n", "gw", 6, 12, "must not contain '/', '+', '#' or NUL"},
      {"group_id = 7\n", "gw", 6, 12, "group_id must be a string"},
      {"group_id = \"g\"\nedge_node_id = \"n#\"\n", "gw", 7, 16, "edge_node_id 'n#'"},
      {"group_id = \"g\"\nprimary_host_id = \"h+\"\n", "gw", 7, 19, "primary_host_id 'h+'"},
      {"group_id = \"g\"\naliases = \"yes\"\n", "gw", 7, 11, "aliases must be true or false"},
      {"group_id = \"g\"\nalias = true\n", "gw", 7, 1, "unknown key 'alias' in [sparkplug]"},
      {"group_id = \"g\"\nstate_file = \"\"\n", "gw", 7, 14, "state_file must be a file name"},
      {"group_id = \"g\"\nstate_file = 3\n", "gw", 7, 14, "state_file must be a file name"},
      {"group_id = \"g\"\n", "plant/gw", 5, 1, "no edge_node_id and the client_id cannot"},
  };
  for (const Case& c : cases) {
    std::vector<ConfigError> errors;
    EXPECT_FALSE(Parse(c.table, &errors, c.client_id)) << c.table;
    // One mistake must give exactly one error, without follow-ups. This has to stop the test on
    // failure, as errors[0] is read next.
    ASSERT_EQ(errors.size(), 1u) << c.table;
    EXPECT_EQ(errors[0].line, c.line) << c.table;
    EXPECT_EQ(errors[0].column, c.column) << c.table;
    EXPECT_THAT(errors[0].message, HasSubstr(c.message)) << c.table;
  }
}

// A given state_file wins over everything else. Next comes the state directory, of which only the
// first entry of a colon-separated list counts, so "/var/lib/a:/var/lib/b" gives /var/lib/a. Null
// and an empty string both mean there is none, and the file then goes beside the configuration
// file; a bare "gw.toml" has no directory part, so the result is a bare name too.
TEST(SparkplugConfig, BdSeqFileIsTheGivenOneThenTheStateDirectoryThenBesideTheFile) {
  struct Case {
    std::string state_file, config_file;
    // A pointer rather than a string, so that a case can tell unset (null) from set but empty.
    const char* state_directory;
    std::string expected;
  } cases[] = {
      {"/srv/bdseq", "/etc/gw.toml", "/var/lib/brivex-gateway", "/srv/bdseq"},
      {"", "/etc/gw.toml", "/var/lib/brivex-gateway", "/var/lib/brivex-gateway/sparkplug-bdseq"},
      {"", "/etc/gw.toml", "/var/lib/a:/var/lib/b", "/var/lib/a/sparkplug-bdseq"},
      {"", "/etc/brivex/gw.toml", nullptr, "/etc/brivex/sparkplug-bdseq"},
      {"", "/etc/brivex/gw.toml", "", "/etc/brivex/sparkplug-bdseq"},
      {"", "gw.toml", nullptr, "sparkplug-bdseq"},
  };
  for (const Case& c : cases) {
    SparkplugConfig config{"g", "n", "", false, c.state_file};
    EXPECT_EQ(BdSeqPath(config, c.config_file, c.state_directory), c.expected)
        << c.state_file << " " << c.config_file << " "
        << (c.state_directory ? c.state_directory : "unset");
  }
}

}  // namespace
}  // namespace brivex_gateway
