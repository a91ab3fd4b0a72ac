// The service status reports of a configuration load.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "ferni/lifecycle.h"
#include "ferni/lifecycle_internal.h"
#include "ferni/notify/notify.h"

namespace ferni {
namespace {

class RecordingChannel final : public notify::StatusChannel {
 public:
  lib::Error Send(const notify::Status&, notify::Change change, const lib::Error&) override {
    changes.push_back(change);
    return {};
  }
  std::vector<notify::Change> changes;
};

TEST(LoadStatus, ReportsEachLoad) {
  // mkdtemp writes the final name over the X characters, so the template has to be a writable
  // array and not a string literal.
  char tmpl[] = "/tmp/ferni-loadstatus-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
  setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
  // Both variables are set before this call, so that directories derived from them fall inside the
  // temporary one.
  recomputeDirectories();
  auto channel = std::make_shared<RecordingChannel>();
  notify::SetGlobalStatus(nullptr);
  notify::SetGlobalStatus(channel);
  // Drops whatever arrived while the channel was being installed; each comparison below must see
  // the changes of one load only.
  channel->changes.clear();

  using C = notify::Change;
  const std::string doc = R"({"admin":{"disabled":true}})";
  ASSERT_FALSE(Load(doc, false));
  EXPECT_EQ(channel->changes, (std::vector<C>{C::kReloading, C::kReady}));
  EXPECT_EQ(notify::LastStatus().State, notify::kRunning);

  channel->changes.clear();
  ASSERT_FALSE(Load(doc, false));  // unchanged counts as success
  EXPECT_EQ(channel->changes, (std::vector<C>{C::kReloading, C::kReady}));

  channel->changes.clear();
  // A true Error means the load failed. The sequence must still end in kReady, after kError, or
  // the service would be left reported as failing.
  ASSERT_TRUE(Load(R"({"nonsense":1})", false));
  EXPECT_EQ(channel->changes, (std::vector<C>{C::kReloading, C::kError, C::kReady}));
  EXPECT_EQ(notify::LastStatus().State, notify::kRunning);  // the running configuration runs on

  Stop();
  notify::SetGlobalStatus(nullptr);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ferni
