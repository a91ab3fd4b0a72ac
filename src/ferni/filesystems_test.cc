#include "ferni/filesystems.h"

#include <gtest/gtest.h>

#include "lib/fs/os_fs.h"

namespace ferni {
namespace {

// Answers every Open with an error naming itself, and can also Stat.
class NamedFS final : public lib::fs::FS, public lib::fs::StatFS {
 public:
  explicit NamedFS(std::string tag) : tag_(std::move(tag)) {}
  lib::Result<std::unique_ptr<lib::fs::File>> Open(std::string_view) const override { return lib::Error(tag_); }
  lib::Result<lib::fs::FileInfo> Stat(std::string_view) const override { return lib::Error(tag_ + " stat"); }

 private:
  std::string tag_;
};

// Which file system fsys is, by what opening through it gives.
std::string whose(const std::shared_ptr<const lib::fs::FS>& fsys) {
  if (!fsys) return "none";
  auto f = fsys->Open("/");
  return f.ok() ? "os" : f.error().message();
}

TEST(FileSystemMapTest, DefaultIsTheOperatingSystemsUntilReplaced) {
  FileSystemMap m;
  EXPECT_EQ(whose(m.Get(" default ")), "none");  // not there yet, and not brought in by a trimmed name
  EXPECT_EQ(whose(m.Get("")), "os");
  EXPECT_EQ(whose(m.Get(" default ")), "os");  // now held by the map

  m.Register("default", std::make_shared<NamedFS>("mine"));
  EXPECT_EQ(whose(m.Default()), "mine");
  m.Unregister("");
  EXPECT_EQ(whose(m.Default()), "os");

  m.Register("", std::make_shared<NamedFS>("mine"));
  EXPECT_EQ(whose(m.Get("default")), "mine");
  m.Register("default", nullptr);  // absent: resets the default
  EXPECT_EQ(whose(m.Default()), "os");
}

TEST(FileSystemMapTest, NamesAreTrimmedOnLookupOnly) {
  FileSystemMap m;
  m.Register("docs", std::make_shared<NamedFS>("docs"));
  m.Register(" blank ", std::make_shared<NamedFS>("blank"));
  EXPECT_EQ(whose(m.Get(" docs ")), "docs");
  EXPECT_EQ(whose(m.Get("docs")), "docs");
  EXPECT_EQ(whose(m.Get(" blank ")), "none");
  EXPECT_EQ(whose(m.Get("blank")), "none");
  EXPECT_EQ(whose(m.Get("other")), "none");

  m.Register("docs", std::make_shared<NamedFS>("docs2"));  // replaces
  EXPECT_EQ(whose(m.Get("docs")), "docs2");
  m.Register("docs", nullptr);  // absent: removes
  EXPECT_EQ(whose(m.Get("docs")), "none");
  m.Register("gone", std::make_shared<NamedFS>("gone"));
  m.Unregister("gone");
  EXPECT_EQ(whose(m.Get("gone")), "none");
}

TEST(FileSystemMapTest, OnlyOpenIsReachable) {
  FileSystemMap m;
  m.Register("named", std::make_shared<NamedFS>("named"));
  for (const auto& fsys : {m.Get("named"), m.Default()}) {
    ASSERT_TRUE(fsys);
    EXPECT_EQ(dynamic_cast<const lib::fs::StatFS*>(fsys.get()), nullptr);
    EXPECT_EQ(dynamic_cast<const lib::fs::GlobFS*>(fsys.get()), nullptr);
  }
  // The generic operations still work, through Open.
  EXPECT_EQ(lib::fs::Stat(*m.Get("named"), "x").error().message(), "named");
  lib::Result<lib::fs::FileInfo> root = lib::fs::Stat(*m.Default(), "/");
  ASSERT_TRUE(root.ok());
  EXPECT_TRUE(root->IsDir());
}

}  // namespace
}  // namespace ferni
