#include "modules/fernihttp/fileserver/open_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <future>
#include <map>
#include <string>
#include <thread>

#include "ferni/filesystems.h"
#include "lib/async/asio.h"
#include "lib/async/runtime.h"
#include "lib/fs/os_fs.h"
#include "lib/time/http_date.h"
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

// Runs f on the loop of rt and waits for it.
template <class F>
void onLoop(lib::async::Runtime& rt, F f) {
  std::promise<void> done;
  boost::asio::post(rt.LoopAt(0).IoContext(), [&] {
    f();
    done.set_value();
  });
  done.get_future().wait();
}

int fdOf(OpenedFile& f) { return dynamic_cast<lib::fs::NativeHandle*>(f.get())->Fd(); }

std::string readAll(OpenedFile& f) {
  std::string buf(16, '\0');
  lib::Result<size_t> n = dynamic_cast<lib::fs::ReaderAt*>(f.get())->ReadAt(buf, 0);
  return n.ok() ? buf.substr(0, *n) : std::string("error");
}

void waitPast(std::chrono::milliseconds d) { std::this_thread::sleep_for(d + std::chrono::milliseconds(60)); }

// Requests on one loop that open the same file share its descriptor and its
// header values across loop turns; once the cache's time has passed, a
// replaced, deleted or renamed file is seen as it is now. Off a loop
// nothing is shared.
TEST(OpenFile, CachedPerLoopForABoundedTime) {
  TempSite site;
  site.file("a.txt", "first");
  site.file("gone.txt", "soon gone");
  site.file("moved.txt", "moving");
  const std::string a = site.path("a.txt"), gone = site.path("gone.txt"), moved = site.path("moved.txt");
  lib::async::Runtime rt({.loops = 1});

  OpenedFile kept;
  int first_fd = -1;
  onLoop(rt, [&] {
    OpenedFile x, y;
    FileStat sx, sy;
    ASSERT_FALSE(openFile(osFS(), a, x, sx));
    ASSERT_FALSE(openFile(osFS(), a, y, sy));
    EXPECT_EQ(fdOf(x), fdOf(y));
    EXPECT_EQ(sy.size, 5);
    ASSERT_NE(x.headerValues(), nullptr);
    EXPECT_EQ(x.headerValues()->etag, calculateEtag(sx));
    EXPECT_EQ(x.headerValues()->last_modified, lib::FormatHTTPDate(sx.mod_time));
    // Positions are each file's own, whatever the other reads.
    std::string buf(3, '\0');
    ASSERT_TRUE(x.get()->Read(buf).ok());
    EXPECT_EQ(buf, "fir");
    ASSERT_TRUE(y.get()->Read(buf).ok());
    EXPECT_EQ(buf, "fir");
    first_fd = fdOf(x);
    kept.swap(x);
    OpenedFile g, m;
    FileStat sg, sm;
    ASSERT_FALSE(openFile(osFS(), gone, g, sg));
    ASSERT_FALSE(openFile(osFS(), moved, m, sm));
    // Directories are not kept.
    OpenedFile d;
    FileStat sd;
    ASSERT_FALSE(openFile(osFS(), site.dir(), d, sd));
    EXPECT_EQ(d.headerValues(), nullptr);
  });

  site.file("a.txt.new", "second!");
  ASSERT_EQ(::rename(site.path("a.txt.new").c_str(), a.c_str()), 0);
  ASSERT_EQ(::unlink(gone.c_str()), 0);
  ASSERT_EQ(::rename(moved.c_str(), site.path("elsewhere.txt").c_str()), 0);
  // Within the bound a later turn still shares what it opened.
  onLoop(rt, [&] {
    OpenedFile x;
    FileStat sx;
    ASSERT_FALSE(openFile(osFS(), a, x, sx));
    EXPECT_EQ(fdOf(x), first_fd);
  });

  waitPast(kFileCacheTTL);
  onLoop(rt, [&] {
    OpenedFile x;
    FileStat sx;
    ASSERT_FALSE(openFile(osFS(), a, x, sx));
    EXPECT_EQ(sx.size, 7);
    EXPECT_EQ(readAll(x), "second!");
    EXPECT_EQ(x.headerValues()->etag, calculateEtag(sx));
    OpenedFile g, m;
    FileStat sg, sm;
    EXPECT_TRUE(lib::Is(openFile(osFS(), gone, g, sg), lib::ErrNotExist()));
    EXPECT_TRUE(lib::Is(openFile(osFS(), moved, m, sm), lib::ErrNotExist()));
    ASSERT_FALSE(openFile(osFS(), site.path("elsewhere.txt"), m, sm));
    EXPECT_EQ(readAll(m), "moving");
  });
  // A response that still holds the old descriptor reads the old file.
  EXPECT_EQ(readAll(kept), "first");
  kept.close();

  // Off a loop every open is the caller's own.
  OpenedFile x, y;
  FileStat sx, sy;
  ASSERT_FALSE(openFile(osFS(), a, x, sx));
  ASSERT_FALSE(openFile(osFS(), a, y, sy));
  EXPECT_NE(fdOf(x), fdOf(y));
  EXPECT_EQ(x.headerValues(), nullptr);
}

// What a stat on a loop found is the answer there for the same bound; a
// path that was missing is looked up again every time, so a new file is
// seen at once. Off a loop every stat asks the system.
TEST(OpenFile, StatsThatFoundSomethingAreKeptForABoundedTime) {
  TempSite site;
  site.file("a.txt", "first");
  const std::string a = site.path("a.txt"), later = site.path("later.txt");
  lib::async::Runtime rt({.loops = 1});
  onLoop(rt, [&] {
    FileStat st;
    ASSERT_TRUE(tryStatFile(osFS(), a, st));
    EXPECT_EQ(st.size, 5);
    EXPECT_FALSE(tryStatFile(osFS(), later, st));
    ASSERT_TRUE(tryStatFile(osFS(), site.dir(), st));
    EXPECT_TRUE(st.dir);
  });

  ASSERT_EQ(::unlink(a.c_str()), 0);
  site.file("later.txt", "new");
  onLoop(rt, [&] {
    FileStat st;
    ASSERT_TRUE(tryStatFile(osFS(), a, st));
    EXPECT_EQ(st.size, 5);
    ASSERT_TRUE(tryStatFile(osFS(), later, st));
    EXPECT_EQ(st.size, 3);
  });
  FileStat off;
  EXPECT_FALSE(tryStatFile(osFS(), a, off));

  // A path longer than the limit is not kept: its stat asks every time.
  std::string deep = site.dir();
  while (deep.size() <= kMaxCachedStatPath) deep += "/.";
  onLoop(rt, [&] {
    FileStat st;
    ASSERT_TRUE(tryStatFile(osFS(), deep + "/later.txt", st));
  });
  ASSERT_EQ(::unlink(later.c_str()), 0);
  onLoop(rt, [&] {
    FileStat st;
    EXPECT_FALSE(tryStatFile(osFS(), deep + "/later.txt", st));
  });

  site.file("later.txt", "newer");
  waitPast(kFileCacheTTL);
  onLoop(rt, [&] {
    FileStat st;
    EXPECT_FALSE(tryStatFile(osFS(), a, st));
    EXPECT_TRUE(lib::Is(statFile(osFS(), a, st), lib::ErrNotExist()));
    ASSERT_TRUE(tryStatFile(osFS(), later, st));
    EXPECT_EQ(st.size, 5);
  });
}

// Each loop keeps at most its limit open (kMaxCachedFiles, or a share of
// the process's descriptors), and an idle loop closes them all once their
// time has passed.
TEST(OpenFile, CacheIsBoundedAndEmptiesWhenIdle) {
  TempSite site;
  lib::async::Runtime rt({.loops = 1});
  size_t limit = 0;
  onLoop(rt, [&] { limit = openFileCacheLimit(); });
  ASSERT_GT(limit, 0u);
  ASSERT_LE(limit, kMaxCachedFiles);
  const size_t n = limit + 20;
  for (size_t i = 0; i < n; ++i) site.file("f" + std::to_string(i), "x");
  onLoop(rt, [&] {
    for (size_t i = 0; i < n; ++i) {
      OpenedFile f;
      FileStat st;
      ASSERT_FALSE(openFile(osFS(), site.path("f" + std::to_string(i)), f, st));
      EXPECT_EQ(readAll(f), "x");
    }
    EXPECT_EQ(openFileCacheSize(), limit);
  });
  waitPast(2 * kFileCacheTTL);
  size_t left = 1;
  onLoop(rt, [&] { left = openFileCacheSize(); });
  EXPECT_EQ(left, 0u);
}

std::string_view held(OpenedFile& f) {
  const std::span<const char> c = dynamic_cast<lib::fs::InMemoryContents*>(f.get())->Contents();
  return {c.data(), c.size()};
}

// Small cached files are also held in memory, read once at their open, and
// let go with their entry; larger ones, empty ones and files off a loop are
// read from the descriptor.
TEST(OpenFile, SmallCachedFilesAreHeldInMemory) {
  TempSite site;
  const std::string small(kMaxHeldFileSize, 's');
  site.file("small.txt", small);
  site.file("large.txt", std::string(kMaxHeldFileSize + 1, 'l'));
  site.file("empty.txt", "");
  lib::async::Runtime rt({.loops = 1});
  onLoop(rt, [&] {
    OpenedFile s, l, e;
    FileStat st;
    ASSERT_FALSE(openFile(osFS(), site.path("small.txt"), s, st));
    EXPECT_EQ(held(s), small);
    ASSERT_FALSE(openFile(osFS(), site.path("large.txt"), l, st));
    EXPECT_TRUE(held(l).empty());
    ASSERT_FALSE(openFile(osFS(), site.path("empty.txt"), e, st));
    EXPECT_TRUE(held(e).empty());
    EXPECT_EQ(openFileCacheHeldBytes(), small.size());
    // Reads at an offset come from memory, and end where the file ends.
    char buf[4];
    auto n = dynamic_cast<lib::fs::ReaderAt*>(s.get())->ReadAt(buf, static_cast<int64_t>(small.size()) - 2);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(std::string_view(buf, *n), "ss");
    n = dynamic_cast<lib::fs::ReaderAt*>(s.get())->ReadAt(buf, static_cast<int64_t>(small.size()) + 10);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 0u);
  });
  waitPast(2 * kFileCacheTTL);
  size_t left = 1;
  onLoop(rt, [&] { left = openFileCacheHeldBytes(); });
  EXPECT_EQ(left, 0u);

  OpenedFile off_loop;
  FileStat st;
  ASSERT_FALSE(openFile(osFS(), site.path("small.txt"), off_loop, st));
  EXPECT_TRUE(held(off_loop).empty());
  EXPECT_EQ(readAll(off_loop), small.substr(0, 16));
}

// A process allowed few descriptors gives the caches a quarter of them.
TEST(OpenFile, CacheLimitFollowsTheDescriptorLimit) {
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < 800) GTEST_SKIP() << "hard limit too low";
  struct rlimit low = saved;
  low.rlim_cur = 800;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  size_t limit = 0;
  {
    lib::async::Runtime rt({.loops = 2});
    onLoop(rt, [&] { limit = openFileCacheLimit(); });
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(limit, 800u / 4 / 2);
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
