#include "modules/fernihttp/fileserver/open_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <future>
#include <map>
#include <string>

#include "ferni/filesystems.h"
#include "lib/async/asio.h"
#include "lib/async/runtime.h"
#include "lib/fs/os_fs.h"
#include "modules/fernihttp/fileserver/etag.h"
#include "modules/fernihttp/fileserver/test_site.h"

namespace ferni::fernihttp::fileserver {
namespace {

using testing::TempSite;

const lib::fs::FS& osFS() {
  static const std::shared_ptr<const lib::fs::FS> fsys = FileSystemMap().Default();
  return *fsys;
}

// A file system whose failures are plain errors, not path errors: the path
// walk decides whether something is missing.
class PlainErrorFS final : public lib::fs::FS {
 public:
  std::map<std::string, bool, std::less<>> entries;  // name -> is a directory
  lib::Result<std::unique_ptr<lib::fs::File>> Open(std::string_view name) const override {
    auto it = entries.find(name);
    if (it == entries.end()) return lib::Error("no such entry");
    return std::unique_ptr<lib::fs::File>(new EntryFile(std::string(name), it->second));
  }

 private:
  struct EntryFile final : lib::fs::File {
    EntryFile(std::string n, bool d) : name(std::move(n)), dir(d) {}
    lib::Result<lib::fs::FileInfo> Stat() override {
      lib::fs::FileInfo info;
      info.name = name;
      info.mode = dir ? lib::fs::kModeDir : 0;
      return info;
    }
    lib::Result<size_t> Read(std::span<char>) override { return size_t{0}; }
    lib::Error Close() override { return {}; }
    std::string name;
    bool dir;
  };
};

TEST(MapDirOpenError, Kinds) {
  struct Case {
    std::string what;
    lib::Error err;
    FileErrorKind want;
  };
  const Case cases[] = {
      {"missing", lib::SysError("open", "/x", ENOENT), FileErrorKind::kNotExist},
      {"through a file", lib::SysError("open", "/f.txt/x", ENOTDIR), FileErrorKind::kNotExist},
      {"forbidden", lib::SysError("open", "/x", EACCES), FileErrorKind::kPermission},
      {"name too long", lib::SysError("open", "/x", ENAMETOOLONG), FileErrorKind::kInvalid},
      {"bad argument", lib::SysError("open", "/x", EINVAL), FileErrorKind::kInvalid},
      {"link loop", lib::SysError("open", "/x", ELOOP), FileErrorKind::kInvalid},
      {"descriptors ran out", lib::SysError("open", "/x", EMFILE), FileErrorKind::kOther},
      {"a plain path error", lib::fs::PathError("open", "/x", lib::Error("odd")), FileErrorKind::kInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(classifyFileError(mapDirOpenError(osFS(), c.err, "/x")), c.want);
  }
}

TEST(MapDirOpenError, WalksFileSystemsWithoutPathErrors) {
  PlainErrorFS fsys;
  fsys.entries = {{"site", true}, {"site/page.html", false}, {"site/dir", true}};
  const lib::Error opaque("storage hiccup");
  // A regular file on the way: the path names nothing.
  EXPECT_EQ(classifyFileError(mapDirOpenError(fsys, opaque, "site/page.html/x")), FileErrorKind::kNotExist);
  // Every element a directory: the failure is real.
  EXPECT_EQ(classifyFileError(mapDirOpenError(fsys, opaque, "site/dir")), FileErrorKind::kOther);
  // An element that cannot be read: its error as it is.
  EXPECT_EQ(classifyFileError(mapDirOpenError(fsys, opaque, "gone/x")), FileErrorKind::kOther);
}

TEST(OpenFile, OneOpenGivesFileAndInformation) {
  TempSite site;
  site.file("a.txt", "hello");
  site.mkdir("d");
  ::mkfifo(site.path("pipe").c_str(), 0644);

  OpenedFile f;
  FileStat st;
  ASSERT_FALSE(openFile(osFS(), site.path("a.txt"), f, st));
  EXPECT_EQ(st.size, 5);
  EXPECT_FALSE(st.dir);
  ASSERT_TRUE(dynamic_cast<lib::fs::NativeHandle*>(f.get()));  // zero-copy capable
  char buf[8];
  auto n = dynamic_cast<lib::fs::ReaderAt*>(f.get())->ReadAt(buf, 1);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string_view(buf, *n), "ello");

  ASSERT_FALSE(openFile(osFS(), site.path("d"), f, st));
  EXPECT_TRUE(st.dir);
  // A named pipe without a writer opens at once instead of blocking.
  EXPECT_FALSE(openFile(osFS(), site.path("pipe"), f, st));

  const lib::Error missing = openFile(osFS(), site.path("nope"), f, st);
  EXPECT_TRUE(lib::Is(missing, lib::ErrNotExist()));
  EXPECT_FALSE(f);
  const std::string with_nul = site.path("a.txt") + std::string("\0.png", 5);
  EXPECT_EQ(classifyFileError(mapDirOpenError(osFS(), openFile(osFS(), with_nul, f, st), with_nul)),
            FileErrorKind::kInvalid);

  // Another file system goes through its own Open.
  FileSystemMap registry;
  registry.Register("plain", std::make_shared<lib::fs::OsFS>());
  const auto wrapped = registry.Get("plain");
  ASSERT_FALSE(isOSFileSystem(*wrapped));
  ASSERT_FALSE(openFile(*wrapped, site.path("a.txt"), f, st));
  EXPECT_EQ(st.size, 5);
}

// Requests of one loop turn that open the same file share its descriptor,
// which outlives the turn while a response holds it; the next turn opens
// afresh and sees a file replaced in between. Off a loop nothing is shared.
TEST(OpenFile, SharedWithinOneLoopTurn) {
  TempSite site;
  site.file("a.txt", "first");
  const std::string name = site.path("a.txt");
  lib::async::Runtime rt({.loops = 1});
  auto onLoop = [&](auto f) {
    std::promise<void> done;
    boost::asio::io_context& io = rt.LoopAt(0).IoContext();
    // Posted from the loop, so the turn's own sweep runs before the next call.
    boost::asio::post(io, [&] {
      f();
      boost::asio::post(io, [&] { done.set_value(); });
    });
    done.get_future().wait();
  };
  auto read = [](OpenedFile& f) {
    std::string buf(16, '\0');
    lib::Result<size_t> n = dynamic_cast<lib::fs::ReaderAt*>(f.get())->ReadAt(buf, 0);
    return n.ok() ? buf.substr(0, *n) : std::string("error");
  };

  OpenedFile kept;
  onLoop([&] {
    OpenedFile a, b;
    FileStat sa, sb;
    ASSERT_FALSE(openFile(osFS(), name, a, sa));
    ASSERT_FALSE(openFile(osFS(), name, b, sb));
    EXPECT_EQ(dynamic_cast<lib::fs::NativeHandle*>(a.get())->Fd(), dynamic_cast<lib::fs::NativeHandle*>(b.get())->Fd());
    EXPECT_EQ(sb.size, 5);
    // Positions are each file's own, whatever the other reads.
    std::string buf(3, '\0');
    ASSERT_TRUE(a.get()->Read(buf).ok());
    EXPECT_EQ(buf, "fir");
    ASSERT_TRUE(b.get()->Read(buf).ok());
    EXPECT_EQ(buf, "fir");
    kept.swap(a);
  });
  site.file("a.txt.new", "second!");
  ASSERT_EQ(::rename(site.path("a.txt.new").c_str(), name.c_str()), 0);
  onLoop([&] {
    OpenedFile c;
    FileStat sc;
    ASSERT_FALSE(openFile(osFS(), name, c, sc));
    EXPECT_EQ(sc.size, 7);
    EXPECT_EQ(read(c), "second!");
  });
  // A response that still holds the old descriptor reads the old file.
  EXPECT_EQ(read(kept), "first");

  OpenedFile x, y;
  FileStat sx, sy;
  ASSERT_FALSE(openFile(osFS(), name, x, sx));
  ASSERT_FALSE(openFile(osFS(), name, y, sy));
  EXPECT_NE(dynamic_cast<lib::fs::NativeHandle*>(x.get())->Fd(), dynamic_cast<lib::fs::NativeHandle*>(y.get())->Fd());
}

TEST(Etag, Calculated) {
  FileStat st;
  st.size = 100;
  st.mod_time = lib::Time::FromUnix(1000000000);
  EXPECT_EQ(calculateEtag(st), "\"7lieexzx4kxs-2s\"");
  st.mod_time = lib::Time::FromUnix(1);
  EXPECT_EQ(calculateEtag(st), "");
  st.mod_time = lib::Time::FromUnix(0);
  EXPECT_EQ(calculateEtag(st), "");
  st.mod_time = lib::Time::FromUnix(2);
  st.size = 0;
  EXPECT_EQ(calculateEtag(st), "\"x2qxvk-0\"");
}

TEST(Etag, FromFiles) {
  TempSite site;
  site.file("a.css.etag", "\"abc\"\r\n");
  site.file("b.css.sha", "\"sha\"");
  site.mkdir("c.css.etag");
  const std::vector<std::string> suffixes{".etag", ".sha"};
  EXPECT_EQ(*getEtagFromFile(osFS(), site.path("a.css"), suffixes), "\"abc\"\r");
  EXPECT_EQ(*getEtagFromFile(osFS(), site.path("b.css"), suffixes), "\"sha\"");
  EXPECT_EQ(*getEtagFromFile(osFS(), site.path("none.css"), suffixes), "");
  lib::Result<std::string> dir = getEtagFromFile(osFS(), site.path("c.css"), suffixes);
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().message().rfind("cannot read etag from file " + site.path("c.css.etag") + ": ", 0), 0u)
      << dir.error().message();
}

}  // namespace
}  // namespace ferni::fernihttp::fileserver
