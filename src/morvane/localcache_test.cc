#include "morvane/localcache.h"

#include <gtest/gtest.h>

#include "morvane/test_support.h"

namespace ferni::morvane {
namespace {

using ::ferni::morvane::testing::LogCapture;
using ::ferni::morvane::testing::MemoryStorage;
using ::ferni::morvane::testing::TaskRunner;
using Values = std::map<std::string, std::string>;

class LocalCacheTest : public ::testing::Test {
 protected:
  LocalCacheStorage Make(bool read_local) { return LocalCacheStorage(main_, local_, read_local, log_.logger()); }

  TaskRunner run_;
  LogCapture log_;
  std::shared_ptr<MemoryStorage> main_ = std::make_shared<MemoryStorage>();
  std::shared_ptr<MemoryStorage> local_ = std::make_shared<MemoryStorage>();
};

TEST_F(LocalCacheTest, ReadLocalServesFromTheCacheFirst) {
  LocalCacheStorage cache = Make(true);
  local_->Put("k", "cached");
  main_->Put("k", "main");
  EXPECT_EQ(*run_.Run(cache.Load({}, "k")), "cached");
  EXPECT_EQ(main_->Calls(), std::vector<std::string>{});

  // Missing locally: the main storage answers, silently, and fills the cache.
  main_->Put("m", "main m");
  EXPECT_EQ(*run_.Run(cache.Load({}, "m")), "main m");
  EXPECT_EQ(local_->Values().at("m"), "main m");
  EXPECT_EQ(log_.Text(), "");

  // A broken cache is logged and read around.
  local_->Fail("Load", "k", Error("cache broken"));
  EXPECT_EQ(*run_.Run(cache.Load({}, "k")), "main");
  EXPECT_NE(log_.Text().find(R"("msg":"loading from local cache; falling back to storage","key":"k")"),
            std::string::npos)
      << log_.Text();
}

TEST_F(LocalCacheTest, MainStorageDecides) {
  LocalCacheStorage cache = Make(false);
  local_->Put("k", "stale");
  main_->Put("k", "main");
  EXPECT_EQ(*run_.Run(cache.Load({}, "k")), "main");
  EXPECT_EQ(local_->Values().at("k"), "main");

  // A failed main load is returned and nothing is cached.
  Result<std::string> absent = run_.Run(cache.Load({}, "absent"));
  EXPECT_TRUE(lib::Is(absent.error(), lib::ErrNotExist()));
  EXPECT_EQ(local_->Values().count("absent"), 0u);

  // Stores: the main result counts; a failing cache is only logged.
  main_->Fail("Store", "bad");
  EXPECT_TRUE(run_.Run(cache.Store({}, "bad", "v")));
  EXPECT_EQ(local_->Values().count("bad"), 0u);
  local_->Fail("Store", "x", Error("cache full"));
  EXPECT_FALSE(run_.Run(cache.Store({}, "x", "v")));
  EXPECT_EQ(main_->Values().at("x"), "v");
  EXPECT_NE(log_.Text().find(R"("msg":"storing in local cache","key":"x","error":"cache full")"), std::string::npos)
      << log_.Text();

  // Deletes reach both; a cache failure is logged, the main result returned.
  local_->Fail("Delete", "x", Error("cache stuck"));
  EXPECT_FALSE(run_.Run(cache.Delete({}, "x")));
  EXPECT_EQ(main_->Values().count("x"), 0u);
  EXPECT_NE(log_.Text().find(R"("msg":"deleting from local cache","key":"x")"), std::string::npos) << log_.Text();
  main_->Fail("Delete", "k");
  EXPECT_TRUE(run_.Run(cache.Delete({}, "k")));
  EXPECT_EQ(local_->Values().count("k"), 0u);
}

}  // namespace
}  // namespace ferni::morvane
