/*
 * Checks the file storage module through both ways of configuring it: JSON decoded by way of the
 * module registry, and Voviridod text read by the "storage" global option. The JSON path goes on
 * to build the storage and looks at the path it was given. The text path stops at the module's
 * JSON or at the error message. Both ways hold to the same rule, that a storage without a root is
 * an error.
 */
#include "modules/filestorage/filestorage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ferniconfig/httpfernifile/global_options.h"
#include "ferniconfig/voviridod/lexer.h"
#include "morvane/filestorage.h"

namespace ferni::filestorage {
namespace {

TEST(FileStorageModuleTest, RegisteredAndDecoded) {
  Result<ModuleInfo> info = GetModule("ferni.storage.file_system");
  ASSERT_TRUE(info.ok()) << info.error().message();
  std::shared_ptr<Module> module = info->New();
  ASSERT_FALSE(StrictUnmarshalJSON(R"({"root":"/srv/data"})", *info->type, info->record(module.get())));

  // The registry hands out a plain Module, so reaching the sibling base StorageConverter takes a
  // dynamic cast.
  auto* converter = dynamic_cast<StorageConverter*>(module.get());
  ASSERT_NE(converter, nullptr);
  Result<std::shared_ptr<morvane::Storage>> storage = converter->MorvaneStorage();
  ASSERT_TRUE(storage.ok()) << storage.error().message();
  // A raw view into the object that storage owns, usable only while storage lives.
  auto* files = dynamic_cast<morvane::FileStorage*>(storage->get());
  ASSERT_NE(files, nullptr);
  EXPECT_EQ(files->Path, "/srv/data");
  EXPECT_EQ(files->String(), "FileStorage:/srv/data");
}

TEST(FileStorageModuleTest, EmptyRootIsNotTheWorkingDirectory) {
  FileStorage module;
  // omitempty drops the empty root, so the module is written as {} and not as {"root":""}.
  EXPECT_EQ(*lib::json::Marshal(module), "{}");
  Result<std::shared_ptr<morvane::Storage>> storage = module.MorvaneStorage();
  ASSERT_FALSE(storage.ok());
  EXPECT_NE(storage.error().message().find("missing root path"), std::string::npos);
}

// The storage global option naming this module: the module's JSON, or the
// error.
TEST(FileStorageModuleTest, StorageOption) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  const Case cases[] = {
      {"storage file_system /srv/data", R"({"root":"/srv/data"})"},
      {"storage file_system {\n\troot /srv/data\n}", R"({"root":"/srv/data"})"},
      {"storage file_system", "missing root path (to use default, omit storage config entirely), at Testfile:1"},
      {"storage file_system /a /b", "wrong argument count or unexpected line ending after '/b', at Testfile:1"},
      {"storage file_system /a {\n\troot /b\n}", "root already set, at Testfile:2"},
      {"storage file_system {\n\troot /a\n\troot /b\n}", "root already set, at Testfile:3"},
      {"storage file_system {\n\troot\n}", "wrong argument count or unexpected line ending after 'root', at Testfile:2"},
      {"storage file_system {\n\troot /a /b\n}", "wrong argument count or unexpected line ending after '/b', at Testfile:2"},
      {"storage file_system {\n\tpath /a\n}", "unrecognized parameter 'path', at Testfile:2"},
  };
  const ferniconfig::httpfernifile::UnmarshalGlobalFunc* option =
      ferniconfig::httpfernifile::GetGlobalOption("storage");
  ASSERT_NE(option, nullptr);
  for (const Case& c : cases) {
    Result<std::vector<ferniconfig::voviridod::Token>> tokens = ferniconfig::voviridod::Tokenize(c.text, "Testfile");
    ASSERT_TRUE(tokens.ok());
    ferniconfig::voviridod::Dispenser d(std::move(*tokens));
    Result<std::any> value = (*option)(d, std::any());
    std::string got;
    if (!value) {
      got = value.error().message();
    } else {
      // The option has to store exactly a std::shared_ptr<Module>; any_cast accepts no pointer to
      // a derived type and would throw.
      const auto& module = std::any_cast<const std::shared_ptr<Module>&>(*value);
      EXPECT_EQ(GetModuleID(module.get()), "ferni.storage.file_system");
      got = *MarshalModule(*module);
    }
    EXPECT_EQ(got, c.want) << c.text;
  }

  // The module's segment alone: nothing at all.
  FileStorage empty;
  // A default-built dispenser holds no tokens, not even the module's name, which is less than the
  // shortest case above.
  ferniconfig::voviridod::Dispenser none;
  EXPECT_THAT(empty.UnmarshalVoviridod(none).message(), ::testing::StartsWith("expected tokens"));
}

}  // namespace
}  // namespace ferni::filestorage
