/*
 * Exercises FileStorage against a real temporary directory, then dataDir and homeDir against
 * changed environment variables. Each fixture test gets its own root from mkdtemp and keeps the
 * storage in a data folder below it, which leaves room beside the storage for files that keys must
 * not reach. The helpers run one storage task to its end before returning, so the steps of a test
 * happen strictly in order. Outcomes are checked through the storage's own calls and, for modes
 * and stray files, directly on the file system.
 */
#include "morvane/filestorage.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "lib/base/files.h"
#include "lib/time/clock.h"
#include "morvane/test_support.h"

namespace ferni::morvane {
namespace {

using ::ferni::morvane::testing::TaskRunner;
using Keys = std::vector<std::string>;

class FileStorageTest : public ::testing::Test {
 protected:
  // mkdtemp writes the final name over the X's, so it needs the writable buffer of a std::string.
  // The data folder is not created here: the first Store has to make it, which is why the mode of
  // the root can be checked as well.
  FileStorageTest() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "morvane-fs-XXXXXX").string();
    root_ = mkdtemp(tmpl.data());
    storage_.Path = root_ + "/data";
  }
  ~FileStorageTest() override { std::filesystem::remove_all(root_); }

  // An Error is true when it holds a failure, so ASSERT_FALSE around this call means that the
  // store worked.
  Error Store(const std::string& key, const std::string& value) { return run_.Run(storage_.Store(ctx_, key, value)); }
  Result<std::string> Load(const std::string& key) { return run_.Run(storage_.Load(ctx_, key)); }
  Result<Keys> List(const std::string& prefix, bool recursive) {
    return run_.Run(storage_.List(ctx_, prefix, recursive));
  }
  // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type, so
  // folders and files both compare with plain octal modes.
  static mode_t Mode(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  TaskRunner run_;
  Ctx ctx_;
  std::string root_;
  FileStorage storage_;
};

TEST_F(FileStorageTest, StoreLoadReplace) {
  // With this mask an ordinary 0666 file would end up as 0644 and a 0777 folder as 0755, so the
  // stricter modes expected below must come from the storage itself.
  umask(022);
  ASSERT_FALSE(Store("acme/a.test/a.key", "one"));
  ASSERT_FALSE(Store("acme/a.test/a.key", "two"));
  Result<std::string> v = Load("acme/a.test/a.key");
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(*v, "two");
  EXPECT_TRUE(run_.Run(storage_.Exists(ctx_, "acme/a.test/a.key")));
  EXPECT_TRUE(run_.Run(storage_.Exists(ctx_, "acme")));

  // Values are private to the user, and so are the folders made for them.
  EXPECT_EQ(Mode(storage_.Path + "/acme/a.test/a.key"), 0600);
  EXPECT_EQ(Mode(storage_.Path + "/acme/a.test"), 0700);
  EXPECT_EQ(Mode(storage_.Path + "/acme"), 0700);
  EXPECT_EQ(Mode(storage_.Path), 0700);
}

TEST_F(FileStorageTest, AbsentKey) {
  // Deleting what is not there counts as success, while Load, Stat and List report absence as
  // ErrNotExist, which callers can tell from other failures.
  EXPECT_FALSE(run_.Run(storage_.Delete(ctx_, "nothing/here")));
  EXPECT_FALSE(run_.Run(storage_.Exists(ctx_, "nothing")));
  Result<std::string> v = Load("nothing");
  EXPECT_TRUE(lib::Is(v.error(), lib::ErrNotExist())) << v.error().message();
  Result<KeyInfo> info = run_.Run(storage_.Stat(ctx_, "nothing"));
  EXPECT_TRUE(lib::Is(info.error(), lib::ErrNotExist())) << info.error().message();
  Result<Keys> keys = List("nothing", false);
  EXPECT_TRUE(lib::Is(keys.error(), lib::ErrNotExist())) << keys.error().message();
}

TEST_F(FileStorageTest, StatTellsValuesFromFolders) {
  ASSERT_FALSE(Store("certificates/ca/a/a.crt", "12345"));
  Result<KeyInfo> file = run_.Run(storage_.Stat(ctx_, "certificates/ca/a/a.crt"));
  ASSERT_TRUE(file.ok()) << file.error().message();
  EXPECT_EQ(file->Key, "certificates/ca/a/a.crt");
  EXPECT_EQ(file->Size, 5);
  EXPECT_TRUE(file->IsTerminal);
  // Only an upper bound on the age is checked, with a minute of slack for slow machines.
  EXPECT_LT(lib::Since(file->Modified), 60 * lib::kSecond);
  Result<KeyInfo> dir = run_.Run(storage_.Stat(ctx_, "certificates/ca"));
  ASSERT_TRUE(dir.ok());
  EXPECT_FALSE(dir->IsTerminal);
}

TEST_F(FileStorageTest, ListsInLexicalOrder) {
  // Stored out of order, so a sorted listing cannot just echo the order of insertion.
  for (const char* key : {"certificates/ca-two/b/b.crt", "certificates/ca-one/z/z.crt", "certificates/ca-one/a/a.crt",
                          "certificates/ca-one/a/a.key", "ocsp/x"}) {
    ASSERT_FALSE(Store(key, "v"));
  }
  Result<Keys> flat = List("certificates", false);
  ASSERT_TRUE(flat.ok()) << flat.error().message();
  // A flat listing gives the direct children only, but as full keys from the root, ready to be
  // passed back to the storage.
  EXPECT_EQ(*flat, (Keys{"certificates/ca-one", "certificates/ca-two"}));

  Result<Keys> deep = List("certificates/ca-one", true);
  ASSERT_TRUE(deep.ok());
  // A recursive listing includes folders as well as values, each folder ahead of its contents; the
  // prefix itself is left out.
  EXPECT_EQ(*deep, (Keys{"certificates/ca-one/a", "certificates/ca-one/a/a.crt", "certificates/ca-one/a/a.key",
                         "certificates/ca-one/z", "certificates/ca-one/z/z.crt"}));

  // Locks live below the same root.
  ASSERT_FALSE(run_.Run(storage_.Lock(ctx_, "issue_cert_a")));
  Result<Keys> top = List("", false);
  ASSERT_TRUE(top.ok());
  EXPECT_EQ(*top, (Keys{"certificates", "locks", "ocsp"}));
  Result<Keys> all = List("", true);
  ASSERT_TRUE(all.ok());
  EXPECT_NE(std::find(all->begin(), all->end(), "locks/issue_cert_a.lock"), all->end());
  // Released before the fixture's destructor removes the tree that the lock file lives in.
  ASSERT_FALSE(run_.Run(storage_.Unlock(ctx_, "issue_cert_a")));
}

TEST_F(FileStorageTest, ListStopsWhenCtxEnded) {
  ASSERT_FALSE(Store("a/b", "v"));
  auto [ctx, cancel] = lib::async::WithCancel(ctx_);
  // Cancelled before List starts, so the error cannot depend on timing; ctx_ is the parent and is
  // not ended by this.
  cancel();
  Result<Keys> keys = run_.Run(storage_.List(ctx, "a", true));
  EXPECT_TRUE(lib::Is(keys.error(), lib::ErrCanceled())) << keys.error().message();
}

TEST_F(FileStorageTest, DeleteRemovesFolders) {
  ASSERT_FALSE(Store("certificates/ca/a/a.crt", "v"));
  ASSERT_FALSE(Store("certificates/ca/a/a.key", "v"));
  // Deleting a folder key takes everything below it, and the parent folder stays.
  ASSERT_FALSE(run_.Run(storage_.Delete(ctx_, "certificates/ca")));
  EXPECT_FALSE(run_.Run(storage_.Exists(ctx_, "certificates/ca")));
  EXPECT_TRUE(run_.Run(storage_.Exists(ctx_, "certificates")));
}

TEST_F(FileStorageTest, KeysStayBelowTheRoot) {
  ASSERT_TRUE(lib::MkdirAll(root_ + "/outside", 0700).ok());
  ASSERT_FALSE(lib::WriteFile(root_ + "/outside/secret", "s", 0600));
  // The second key steps into "a", back to the root and then out of it, ending at the same
  // existing file as the first. Because that file exists, a failing Load means refusal and not
  // mere absence.
  for (const char* key : {"../outside/secret", "a/../../outside/secret", "..", "x/../.."}) {
    EXPECT_FALSE(Load(key).ok()) << key;
    EXPECT_TRUE(Store(key, "v")) << key;
    EXPECT_TRUE(run_.Run(storage_.Delete(ctx_, key))) << key;
    EXPECT_FALSE(run_.Run(storage_.Exists(ctx_, key))) << key;
    EXPECT_FALSE(storage_.Filename(key).ok()) << key;
  }
  EXPECT_TRUE(lib::FileExists(root_ + "/outside/secret"));
  // Absolute-looking keys are still below the root.
  EXPECT_EQ(*storage_.Filename("/a/b"), storage_.Path + "/a/b");
  // The root itself is no value: neither stored into nor deleted.
  ASSERT_FALSE(Store("a", "v"));
  // Both the empty key and "a/.." resolve to the root. The value "a" must outlive both attempts,
  // which shows that nothing was removed before the error.
  EXPECT_TRUE(run_.Run(storage_.Delete(ctx_, "")));
  EXPECT_TRUE(run_.Run(storage_.Delete(ctx_, "a/..")));
  EXPECT_TRUE(run_.Run(storage_.Exists(ctx_, "a")));
  // The explicit length keeps the NUL inside the key. Cut off there as a C string, the path would
  // name the existing value "a" and overwrite it.
  EXPECT_TRUE(Store(std::string("a\0b", 3), "v"));
}

TEST_F(FileStorageTest, EmptyRootIsRefused) {
  FileStorage unrooted;
  Error err = run_.Run(unrooted.Store(ctx_, "a", "v"));
  EXPECT_TRUE(err);
  // Without a root, the key would resolve against the working directory, so that is where a stray
  // file would show up.
  EXPECT_FALSE(lib::FileExists("a"));
  EXPECT_FALSE(run_.Run(unrooted.Load(ctx_, "a")).ok());
  EXPECT_FALSE(run_.Run(unrooted.List(ctx_, "", false)).ok());
  EXPECT_TRUE(run_.Run(unrooted.Lock(ctx_, "x")));
  EXPECT_FALSE(lib::FileExists("locks"));
}

TEST(DataDirTest, FollowsTheEnvironment) {
  struct Env {
    const char* name;
    std::string saved;
    bool had;
  };
  std::vector<Env> envs;
  for (const char* name : {"XDG_DATA_HOME", "HOME", "HOMEDRIVE", "HOMEPATH", "USERPROFILE"}) {
    const char* v = getenv(name);
    // The value is copied because later setenv calls may invalidate the pointer from getenv; had
    // tells an unset variable from an empty one.
    envs.push_back({name, v ? v : "", v != nullptr});
  }
  auto set = [](const char* name, const char* value) { setenv(name, value, 1); };

  set("XDG_DATA_HOME", "/xdg");
  set("HOME", "/home/u");
  EXPECT_EQ(dataDir(), "/xdg/morvane");
  set("XDG_DATA_HOME", "");
  // An empty XDG_DATA_HOME counts as unset, so the path is built from HOME.
  EXPECT_EQ(dataDir(), "/home/u/.local/share/morvane");
  set("HOME", "");
  set("HOMEDRIVE", "C:");
  set("HOMEPATH", "");
  set("USERPROFILE", "/profile");
  // HOMEDRIVE alone is not enough: with HOMEPATH empty, USERPROFILE is used.
  EXPECT_EQ(homeDir(), "/profile");
  set("HOMEPATH", "/Users/u");
  // Once both halves are set they are joined and win over USERPROFILE.
  EXPECT_EQ(homeDir(), "C:/Users/u");
  set("HOMEDRIVE", "");
  set("USERPROFILE", "");
  // HOMEPATH is still set here but has lost its drive, so no source is left and the current
  // directory is the last resort.
  EXPECT_EQ(homeDir(), ".");

  // The environment belongs to the whole process, so later tests would see these values if they
  // were not put back.
  for (const Env& e : envs) {
    if (e.had) {
      setenv(e.name, e.saved.c_str(), 1);
    } else {
      unsetenv(e.name);
    }
  }
}

}  // namespace
}  // namespace ferni::morvane
