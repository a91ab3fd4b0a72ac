/*
 * Tests the file-system app by provisioning it against a registry, by its JSON form, and through
 * the global option parsed from configuration text. Two modules registered for these tests serve
 * as back ends: TestFS, whose Open fails with its tag, and NotFS, which is no file system. The
 * tests tell registered file systems apart by opening "/" through whose and comparing the text it
 * returns. configContext gives each context a registry of its own, so names from one do not reach
 * another.
 */
#include "modules/fernifs/filesystem.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ferni/config.h"
#include "ferni/context.h"
#include "ferni/filesystems.h"
#include "ferniconfig/httpfernifile/global_options.h"
#include "ferniconfig/voviridod/parser.h"
#include "lib/async/ctx.h"
#include "lib/base/format.h"
#include "lib/log/default_logger.h"
#include "lib/log/test_util.h"

namespace ferni::fernifs {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A back end that exists only here: every Open fails with its tag.
class TestFS final : public Module, public Provisioner, public lib::fs::FS, public ferniconfig::voviridod::Unmarshaler {
 public:
  std::string tag;
  // Makes Provision fail, to exercise errors from loading a module.
  bool fail = false;

  //   testfs [<tag>] { fail }
  Error UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) override {
    // Steps onto the module's name, so that NextArg below reads what follows it: in "testfs A" the
    // tag becomes "A".
    d.Next();
    if (d.NextArg()) tag = d.Val();
    while (d.NextBlock(0)) fail = d.Val() == "fail";
    return {};
  }

  ModuleInfo FerniModule() const override { return MakeModuleInfo<TestFS>("ferni.fs.testfs"); }
  Error Provision(Context&) override { return fail ? Error("back end unavailable") : Error(); }
  lib::Result<std::unique_ptr<lib::fs::File>> Open(std::string_view name) const override {
    return Error(tag + ":" + std::string(name));
  }
};
FERNI_JSON_FIELDS(TestFS, (tag, "tag", omitempty), (fail, "fail", omitempty));
FERNI_REGISTER_MODULE(TestFS);

// A module of the namespace that cannot open anything.
class NotFS final : public Module, public ferniconfig::voviridod::Unmarshaler {
 public:
  std::string tag;
  ModuleInfo FerniModule() const override { return MakeModuleInfo<NotFS>("ferni.fs.notfs"); }
  Error UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) override {
    d.Next();
    return {};
  }
};
FERNI_JSON_FIELDS(NotFS, (tag, "tag", omitempty));
FERNI_REGISTER_MODULE(NotFS);

// A context with a configuration of its own, hence its own registry.
Context configContext() {
  auto cfg = std::make_shared<Config>();
  cfg->file_systems = std::make_shared<FileSystemMap>();
  return Context::Over(lib::async::Background(), cfg);
}

Filesystems decode(std::string_view json) {
  Filesystems app;
  EXPECT_FALSE(lib::json::StrictUnmarshalJSON(json, app));
  return app;
}

// Names a file system by what opening "/" does: "none" for a null pointer, "os" when it succeeds,
// and otherwise the error text, which for a TestFS tagged A is "A:/".
std::string whose(const std::shared_ptr<const lib::fs::FS>& fsys) {
  if (!fsys) return "none";
  auto f = fsys->Open("/");
  return f.ok() ? "os" : f.error().message();
}

// What the default logger writes while it lives, as JSON lines.
class LogCapture {
 public:
  // Declare it before the contexts: the default logger is then replaced before Provision asks for
  // a logger, and restored only after they are destroyed.
  LogCapture()
      : out_(std::make_shared<lib::log::MemoryWriter>()),
        previous_(lib::log::ReplaceDefaultLogger(lib::log::Logger(lib::log::NewTestCore(out_)))) {}
  ~LogCapture() { lib::log::ReplaceDefaultLogger(previous_); }
  std::vector<std::string> lines() const { return out_->lines(); }

 private:
  // Must stay declared before previous_, whose initializer already hands out_ to the test core;
  // members are initialized in declaration order.
  std::shared_ptr<lib::log::MemoryWriter> out_;
  lib::log::Logger previous_;
};

TEST(FilesystemsTest, RegistersWhileProvisionedAndUnregistersOnCleanup) {
  LogCapture log;
  Context ctx = configContext();
  Context other = configContext();
  Filesystems app = decode(R"({"filesystems":[
      {"name":"a","file_system":{"backend":"testfs","tag":"A"}},
      {"name":"b","file_system":{"backend":"testfs","tag":"B"}}]})");
  ASSERT_FALSE(app.Provision(ctx));
  // Held on its own to show that the names leave the registry at Cleanup, while the registry
  // itself lives on.
  std::shared_ptr<FileSystemMap> registry = ctx.FileSystems();
  EXPECT_EQ(whose(registry->Get("a")), "A:/");
  EXPECT_EQ(whose(registry->Get("b")), "B:/");
  EXPECT_EQ(whose(other.FileSystems()->Get("a")), "none");  // another configuration sees nothing

  EXPECT_FALSE(app.Start());
  EXPECT_FALSE(app.Stop());
  ASSERT_FALSE(app.Cleanup());
  EXPECT_EQ(whose(registry->Get("a")), "none");
  EXPECT_EQ(whose(registry->Get("b")), "none");
  auto line = [](std::string_view msg, std::string_view fs) {
    return lib::Sprintf(R"({"level":"debug","logger":"ferni.filesystems","msg":"%s","fs":"%s"})", msg, fs);
  };
  // ElementsAre also fixes the order and allows no further lines: Cleanup unregisters in the order
  // of registration.
  EXPECT_THAT(log.lines(), ElementsAre(line("registering fs", "a"), line("registering fs", "b"),
                                       line("unregistering fs", "a"), line("unregistering fs", "b")));
}

// Later entries for the same name win. The third entry has no file_system, so it replaces X with
// null and x is gone; the fourth does the same to default, whose lookup then falls back to a file
// system that can open "/", hence "os".
TEST(FilesystemsTest, EntryWithoutFileSystemUnregistersItsName) {
  Context ctx = configContext();
  Filesystems app = decode(R"({"filesystems":[
      {"name":"default","file_system":{"backend":"testfs","tag":"D"}},
      {"name":"x","file_system":{"backend":"testfs","tag":"X"}},
      {"name":"x"},
      {"name":"default"}]})");
  ASSERT_FALSE(app.Provision(ctx));
  EXPECT_EQ(whose(ctx.FileSystems()->Default()), "os");
  EXPECT_EQ(whose(ctx.FileSystems()->Get("x")), "none");
}

TEST(FilesystemsTest, BackEndsThatFailToLoad) {
  struct Case {
    const char* json;
    const char* want;
  };
  // In turn: a module whose own Provision fails, a name that is not registered, an object without
  // the backend key, and a module that loads but is no lib::fs::FS.
  const Case cases[] = {
      {R"({"filesystems":[{"name":"a","file_system":{"backend":"testfs","fail":true}}]})", "back end unavailable"},
      {R"({"filesystems":[{"name":"a","file_system":{"backend":"nope"}}]})", "ferni.fs.nope"},
      {R"({"filesystems":[{"name":"a","file_system":{"tag":"A"}}]})", "backend"},
      {R"({"filesystems":[{"name":"a","file_system":{"backend":"notfs"}}]})",
       "module ferni.fs.notfs is not a supported file system implementation"},
  };
  for (const Case& c : cases) {
    Context ctx = configContext();
    Filesystems app = decode(c.json);
    Error err = app.Provision(ctx);
    ASSERT_TRUE(err) << c.json;
    EXPECT_THAT(err.message(), StartsWith("loading file system module: ")) << c.json;
    EXPECT_THAT(err.message(), HasSubstr(c.want)) << c.json;
    // Provision returns before Register, so a failed entry must leave no trace under its name.
    EXPECT_EQ(whose(ctx.FileSystems()->Get("a")), "none") << c.json;
  }
}

TEST(FilesystemsTest, JSONForm) {
  lib::Result<std::string> empty = lib::json::Marshal(Filesystems());
  ASSERT_TRUE(empty.ok());
  EXPECT_THAT(*empty, StartsWith(R"({"filesystems":)"));  // written even when there is none

  // The empty second entry shows that unset members are left out, and the first that the raw
  // module object passes through without being loaded.
  const char* kJSON = R"({"filesystems":[{"name":"a","file_system":{"backend":"testfs"}},{}]})";
  lib::Result<std::string> round = lib::json::Marshal(decode(kJSON));
  ASSERT_TRUE(round.ok());
  EXPECT_EQ(*round, kJSON);

  Filesystems bad;
  EXPECT_THAT(lib::json::StrictUnmarshalJSON(R"({"filesystems":[{"nmae":"a"}]})", bad).message(),
              HasSubstr(R"(unknown field "nmae")"));
}

TEST(FilesystemsTest, IsRegisteredAsAnApp) {
  lib::Result<ModuleInfo> info = GetModule("ferni.filesystems");
  ASSERT_TRUE(info.ok());
  std::shared_ptr<Module> m = info->New();
  EXPECT_NE(dynamic_cast<App*>(m.get()), nullptr);
  EXPECT_NE(dynamic_cast<CleanerUpper*>(m.get()), nullptr);
}

// The global option "filesystem", line after line as a global options block
// holds it (lines begin on line 2): the app's JSON, or the error.
TEST(FilesystemsTest, GlobalOption) {
  struct Case {
    std::string_view block;
    std::string want;
  };
  // The expected module object has its members in key order, so fail comes before tag although
  // TestFS lists tag first.
  const Case cases[] = {
      {"filesystem assets testfs", R"({"filesystems":[{"name":"assets","file_system":{"backend":"testfs"}}]})"},
      {"filesystem assets testfs A {\n\tfail\n}\nfilesystem default testfs B",
       R"({"filesystems":[{"name":"assets","file_system":{"backend":"testfs","fail":true,"tag":"A"}},)"
       R"({"name":"default","file_system":{"backend":"testfs","tag":"B"}}]})"},
      {"filesystem assets", "wrong argument count or unexpected line ending after 'assets', at Testfile:2"},
      {"filesystem", "wrong argument count or unexpected line ending after 'filesystem', at Testfile:2"},
      {"filesystem assets nope",
       "getting module named 'ferni.fs.nope': module not registered: ferni.fs.nope, at Testfile:2"},
      {"filesystem assets notfs",
       "module ferni.fs.notfs (" + lib::DemangledTypeName(typeid(NotFS)) +
           ") is not a supported file system implementation (requires lib::fs::FS), at Testfile:2"},
  };
  // Fetched by name rather than calling parseFilesystems, so the registration under "filesystem"
  // is tested too.
  const ferniconfig::httpfernifile::UnmarshalGlobalFunc* option =
      ferniconfig::httpfernifile::GetGlobalOption("filesystem");
  ASSERT_NE(option, nullptr);
  for (const Case& c : cases) {
    ferniconfig::voviridod::ParseResult parsed =
        ferniconfig::voviridod::Parse("Testfile", "{\n" + std::string(c.block) + "\n}\n");
    ASSERT_FALSE(parsed.error) << parsed.error.message();
    // Carries the app from one occurrence to the next; it starts empty, so parseFilesystems finds
    // no earlier app the first time.
    std::any stored;
    std::string got;
    for (const ferniconfig::voviridod::Segment& seg : parsed.blocks.at(0).segments) {
      ferniconfig::voviridod::Dispenser d(seg.tokens);
      Result<std::any> value = (*option)(d, stored);
      if (!value) {
        got = value.error().message();
        break;
      }
      stored = *value;
      const auto& app = std::any_cast<const std::shared_ptr<Module>&>(stored);
      EXPECT_EQ(GetModuleID(app.get()), "ferni.filesystems");
      // Overwritten each time: after two occurrences it holds the app with both entries, which is
      // what the second case expects.
      got = *MarshalModule(*app);
    }
    EXPECT_EQ(got, c.want) << c.block;
  }
}

}  // namespace
}  // namespace ferni::fernifs
