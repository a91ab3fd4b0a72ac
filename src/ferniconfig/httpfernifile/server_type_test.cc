// What the golden tables cannot reach through the parser: blocks built
// directly, and the options that the global options block leaves.
#include "ferniconfig/httpfernifile/server_type.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ferniconfig/httpfernifile/server_options.h"
#include "ferniconfig/voviridod/parser.h"

namespace ferni::ferniconfig::httpfernifile {
namespace {

// Makes a block with braces but no segments. The fixed position is what the expected messages
// quote as "F:3".
voviridod::ServerBlock blockWithKeys(std::initializer_list<std::string> keys) {
  voviridod::ServerBlock b;
  b.has_braces = true;
  for (const std::string& k : keys) b.keys.push_back(voviridod::Token{.file = "F", .line = 3, .text = k});
  return b;
}

// Folds the outcome into one string, so errors and documents compare alike: "error: " marks a
// failed setup, "!" a failed encoding, and anything else is the JSON.
std::string setup(const std::vector<voviridod::ServerBlock>& blocks, const AdapterOptions& options = {}) {
  voviridod::SetupResult r = ServerType().Setup(blocks, options);
  if (r.error) return "error: " + r.error.message();
  Result<std::string> json = r.config.encode();
  return json ? *json : "!" + json.error().message();
}

TEST(Setup, KeysOfBlocksBuiltElsewhere) {
  EXPECT_EQ(setup({blockWithKeys({"@api"})}), "error: F:3: cannot define a matcher outside of a site block: '@api'");
  EXPECT_EQ(setup({blockWithKeys({"a.example", "bind"})}),
            "error: F:3: parsed 'bind' as a site address, but it is a known directive; directives must appear in a "
            "site block");
  // Only the first key is checked for "@"; a later one is an address.
  EXPECT_EQ(setup({blockWithKeys({"http://a.example", "@b:8080"})}, {{"http_port", 8080}}),
            R"({"apps":{"http":{"http_port":8080,"servers":{"srv0":{"listen":[":8080"],"routes":[{"match":[{"host":["a.example","@b"]}],"terminal":true}]}}}}})");
}

// The options without an address stand first in the input, so finding ":443" at index 0 shows that
// sorting took place.
TEST(EvaluateGlobalOptionsBlock, ServersOptionsLongestAddressFirst) {
  voviridod::ParseResult parsed = voviridod::Parse("F", "{\n\tservers {\n\t\tprotocols h1\n\t}\n\tservers :443 {\n"
                                                         "\t\tprotocols h2\n\t}\n}\n\na.example {\n}\n");
  ASSERT_FALSE(parsed.error) << parsed.error.message();
  std::vector<serverBlock> blocks;
  // Wraps the parsed blocks by hand, as Setup does before it calls this step.
  for (const voviridod::ServerBlock& b : parsed.blocks) blocks.push_back(serverBlock{.block = b});
  Options options;
  Result<std::vector<serverBlock>> rest = ServerType().evaluateGlobalOptionsBlock(blocks, options);
  ASSERT_TRUE(rest.ok()) << rest.error().message();
  // Only the site is left, as the options block is removed from the result.
  ASSERT_EQ(rest->size(), 1u);
  EXPECT_EQ(rest->front().block.keys.front().text, "a.example");
  // The cast names the list type, since the option holds a vector even though a parser call
  // returns a single serverOptions.
  const auto* servers = std::any_cast<std::vector<serverOptions>>(&options["servers"]);
  ASSERT_NE(servers, nullptr);
  ASSERT_EQ(servers->size(), 2u);
  EXPECT_EQ((*servers)[0].ListenerAddress, ":443");
  EXPECT_THAT((*servers)[0].Protocols, testing::ElementsAre("h2"));
  EXPECT_EQ((*servers)[1].ListenerAddress, "");
}

// A first block with keys is a site: it must come back in the list and leave the options
// untouched.
TEST(EvaluateGlobalOptionsBlock, NoOptionsBlock) {
  std::vector<serverBlock> blocks{serverBlock{.block = blockWithKeys({"a.example"})}};
  Options options;
  Result<std::vector<serverBlock>> rest = ServerType().evaluateGlobalOptionsBlock(blocks, options);
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(rest->size(), 1u);
  EXPECT_TRUE(options.empty());
}

}  // namespace
}  // namespace ferni::ferniconfig::httpfernifile
