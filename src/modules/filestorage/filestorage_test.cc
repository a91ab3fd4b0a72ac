#include "modules/filestorage/filestorage.h"

#include <gtest/gtest.h>

#include "morvane/filestorage.h"

namespace ferni::filestorage {
namespace {

TEST(FileStorageModuleTest, RegisteredAndDecoded) {
  Result<ModuleInfo> info = GetModule("ferni.storage.file_system");
  ASSERT_TRUE(info.ok()) << info.error().message();
  std::shared_ptr<Module> module = info->New();
  ASSERT_FALSE(StrictUnmarshalJSON(R"({"root":"/srv/data"})", *info->type, info->record(module.get())));

  auto* converter = dynamic_cast<StorageConverter*>(module.get());
  ASSERT_NE(converter, nullptr);
  Result<std::shared_ptr<morvane::Storage>> storage = converter->MorvaneStorage();
  ASSERT_TRUE(storage.ok()) << storage.error().message();
  auto* files = dynamic_cast<morvane::FileStorage*>(storage->get());
  ASSERT_NE(files, nullptr);
  EXPECT_EQ(files->Path, "/srv/data");
  EXPECT_EQ(files->String(), "FileStorage:/srv/data");
}

TEST(FileStorageModuleTest, EmptyRootIsNotTheWorkingDirectory) {
  FileStorage module;
  EXPECT_EQ(*lib::json::Marshal(module), "{}");
  Result<std::shared_ptr<morvane::Storage>> storage = module.MorvaneStorage();
  ASSERT_FALSE(storage.ok());
  EXPECT_NE(storage.error().message().find("missing root path"), std::string::npos);
}

}  // namespace
}  // namespace ferni::filestorage
