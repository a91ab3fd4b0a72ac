/*
 * Checks how a configuration is found, adapted and reported, using real files in a temporary
 * working directory. A small server type stands behind the Voviridod adapter, so the expected JSON
 * and warnings depend on nothing but the site keys in the input. Adapter registration is
 * process-wide and happens once, on the first call of a helper, so tests that need the adapter
 * call that helper before loading. Results are compared as exact text, log lines and error
 * messages included.
 */
#include "cmd/config_loading.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "ferniconfig/configadapters.h"
#include "ferniconfig/voviridod/adapter.h"
#include "lib/base/files.h"
#include "lib/json/value.h"
#include "lib/log/test_util.h"

namespace ferni::cmd {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace vov = ferniconfig::voviridod;

// Lists the site keys; warns on a site named "warn".
class SitesServerType final : public vov::ServerType {
 public:
  // Gathers the keys of the blocks in input order into one array, so blocks a.test and warn give
  // {"sites":["a.test","warn"]}. The warning takes its file and line from the key's token, which
  // lets a test check that positions survive tokenizing.
  vov::SetupResult Setup(const std::vector<vov::ServerBlock>& blocks,
                         const ferniconfig::AdapterOptions&) const override {
    vov::SetupResult r;
    lib::json::Value sites = lib::json::Value::MakeArray();
    for (const vov::ServerBlock& b : blocks) {
      for (const vov::Token& key : b.keys) {
        if (key.text == "warn")
          r.warnings.push_back({.file = key.file, .line = key.line, .directive = "d", .message = "w"});
        sites.push(key.text);
      }
    }
    lib::json::Value doc = lib::json::Value::MakeObject();
    doc.set("sites", std::move(sites));
    r.config = vov::ConfigDocument(std::move(doc));
    return r;
  }
};

// Registers the Voviridod adapter over the test server type unless the
// program's own is linked in.
bool testAdapterRegistered() {
  // The static initializer runs once, so repeated calls do not register the adapter twice. The
  // result stays false when another adapter already had the name, and tests that need this server
  // type's output then skip themselves.
  static const bool registered = [] {
    if (ferniconfig::GetAdapter("voviridod")) return false;
    ferniconfig::RegisterAdapter("voviridod", std::make_shared<vov::Adapter>(std::make_shared<SitesServerType>()));
    return true;
  }();
  return registered;
}

// Runs each test in a fresh working directory.
class ConfigLoadingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = (std::filesystem::temp_directory_path() / "config_loading_test.XXXXXX").string();
    // mkdtemp overwrites the X characters in place, so dir_ holds the real path afterwards.
    ASSERT_NE(mkdtemp(dir_.data()), nullptr);
    old_cwd_ = std::filesystem::current_path();
    // The default file is looked up by a relative name, so the working directory decides whether a
    // test sees one.
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    // Leaves the directory before deleting it, so the process is not left in a removed working
    // directory.
    std::filesystem::current_path(old_cwd_);
    std::filesystem::remove_all(dir_);
  }
  void write(const std::string& name, std::string_view text) { ASSERT_FALSE(lib::WriteFile(name, text, 0600)); }

  std::string dir_;
  std::filesystem::path old_cwd_;
};

TEST(IsVoviridodTest, Names) {
  struct Case {
    const char* file;
    const char* adapter;
    bool yes;
  };
  // The adapter column shows the precedence: "other" defeats a matching file name, while
  // "voviridod" applies even to x.json. With both empty there is no match, which lets a load
  // without any file end without an adapter.
  const Case cases[] = {
      {"Voviridod", "", true},         {"voviridod.prod", "", true},   {"Voviridod.yaml", "", true},
      {"conf/site.voviridod", "", true}, {"C:\\x\\VOVIRIDOD", "", true}, {"Voviridod.json", "", false},
      {"MyVoviridod", "", false},      {"Voviridod", "other", false},  {"x.json", "voviridod", true},
      {"", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isVoviridod(c.file, c.adapter), c.yes) << c.file << " " << c.adapter;
}

TEST_F(ConfigLoadingTest, NothingToLoad) {
  // With the adapter present, the load really tries the default file and has to accept that it is
  // missing.
  testAdapterRegistered();
  Result<LoadedConfig> r = loadConfigWithLogger(std::nullopt, "", "");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->json, "");
  EXPECT_EQ(r->file, "");
  EXPECT_EQ(r->adapter, "");
}

TEST_F(ConfigLoadingTest, AdjacentVoviridodIsAdaptedAndLogged) {
  if (!testAdapterRegistered()) GTEST_SKIP() << "the program's Voviridod adapter is linked in";
  write("Voviridod", "a.test {\n}\nwarn {\n}\n");
  auto log_out = std::make_shared<lib::log::MemoryWriter>();
  Result<LoadedConfig> r = loadConfigWithLogger(lib::log::Logger(lib::log::NewTestCore(log_out)), "", "");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->json, R"({"sites":["a.test","warn"]})");
  EXPECT_EQ(r->file, "Voviridod");
  EXPECT_EQ(r->adapter, "voviridod");
  EXPECT_THAT(log_out->lines(),
              ElementsAre(R"({"level":"info","msg":"using adjacent Voviridod"})",
                          R"({"level":"info","msg":"adapted config to JSON","adapter":"voviridod"})",
                          R"({"level":"warn","msg":"d: w","adapter":"voviridod","file":"Voviridod","line":3})"));

  // adapt and validate pick the same file.
  EXPECT_EQ(configFileWithRespectToDefault(std::nullopt, "").value(), "Voviridod");
  // A given name is returned as it is, even though no file called other exists here.
  EXPECT_EQ(configFileWithRespectToDefault(std::nullopt, "other").value(), "other");
  std::filesystem::remove("Voviridod");
  EXPECT_EQ(configFileWithRespectToDefault(std::nullopt, "").value(), "");
}

TEST_F(ConfigLoadingTest, Failures) {
  testAdapterRegistered();
  // The closing brace is the 11th byte, which gives the offset 11 expected below. The .json ending
  // keeps this file away from the adapter despite its first part.
  write("Voviridod.json", "{\"apps\": [}");
  write("site.voviridod", "a {\n}\n");
  write("ok.json", "{\"apps\":{}}");
  struct Case {
    const char* file;
    const char* adapter;
    std::string error;
  };
  // The first case fails before any file is read. In the last one the file name alone would select
  // voviridod, but the explicit adapter name takes precedence and is then not found.
  const Case cases[] = {
      {"", "voviridod", "cannot adapt config without config file (use --config)"},
      {"missing.json", "", "reading config from file: open missing.json: no such file or directory"},
      {"Voviridod.json", "",
       "config is not valid JSON: invalid character '}' looking for beginning of value, at offset 11; did you mean "
       "to use a config adapter (the --adapter flag)?"},
      {"site.voviridod", "nope", "unrecognized config adapter: nope"},
  };
  for (const Case& c : cases) {
    Result<LoadedConfig> r = loadConfigWithLogger(std::nullopt, c.file, c.adapter);
    ASSERT_FALSE(r.ok()) << c.file;
    EXPECT_EQ(r.error().message(), c.error);
  }
  // Text that is already JSON comes back byte for byte, and the adapter stays empty.
  Result<LoadedConfig> ok = loadConfigWithLogger(std::nullopt, "ok.json", "");
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->json, "{\"apps\":{}}");
  EXPECT_EQ(ok->file, "ok.json");
  EXPECT_EQ(ok->adapter, "");
}

TEST_F(ConfigLoadingTest, EnvFileFlag) {
  write("a.env", "CONFIG_LOADING_TEST_A=1\n");
  lib::cli::FlagSet set;
  set.StringList("envfile", 0, {}, "");
  // One occurrence with a comma names two files; the first loads and the second is missing, so the
  // error has to name the second.
  ASSERT_FALSE(set.parse(std::vector<std::string>{"--envfile", "a.env,missing.env"}));
  EXPECT_EQ(handleEnvFileFlag(Flags(set)).message(),
            "loading additional environment variables: reading environment file: open missing.env: no such file or "
            "directory");
  EXPECT_STREQ(std::getenv("CONFIG_LOADING_TEST_A"), "1");  // files before the failing one stay loaded
  ::unsetenv("CONFIG_LOADING_TEST_A");

  // A command that does not define the flag gets an error back here, whereas Flags::String would
  // stop the process.
  lib::cli::FlagSet without;
  EXPECT_EQ(handleEnvFileFlag(Flags(without)).message(),
            "reading envfile flag: flag accessed but not defined: envfile");
}

}  // namespace
}  // namespace ferni::cmd
