/*
 * Tests the report state machine through a channel that records what it is sent: a load cycle, the
 * filter after stopping, and reports made with no channel. The state under test is process-wide,
 * so the tests drop the channel at both ends to keep one test's status out of the next.
 */
#include "ferni/notify/notify.h"

#include <gtest/gtest.h>

#include <vector>

namespace ferni::notify {
namespace {

struct Recorded {
  Status status;
  Change change;
  std::string cause;
};

class RecordingChannel final : public StatusChannel {
 public:
  lib::Error Send(const Status& status, Change change, const lib::Error& cause) override {
    // The cause is kept as text; a report without an error records an empty string.
    sent.push_back({status, change, cause ? cause.message() : ""});
    return {};
  }
  std::vector<Recorded> sent;
};

// Each test starts from a fresh state and leaves one behind.
class NotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The null call resets the state, stopping flag included; installing the channel then makes
    // sent[0] a kCurrent report of start pending.
    SetGlobalStatus(nullptr);
    SetGlobalStatus(channel);
  }
  void TearDown() override { SetGlobalStatus(nullptr); }

  std::shared_ptr<RecordingChannel> channel = std::make_shared<RecordingChannel>();
};

const Status kRunningStatus{.State = kRunning, .Accepts = kAcceptStop | kAcceptShutdown};

TEST_F(NotifyTest, ReportsOverALoadCycle) {
  // installing the channel sent the last status: start pending
  ASSERT_EQ(channel->sent.size(), 1u);
  EXPECT_EQ(channel->sent[0].status, Status{.State = kStartPending});
  EXPECT_EQ(channel->sent[0].change, Change::kCurrent);

  Reloading();
  Ready();
  Reloading();
  Error(lib::Error("bad config"), 0);
  Ready();
  // One report from installing plus five calls: indexes 1 to 5 are Reloading, Ready, Reloading,
  // Error, Ready.
  ASSERT_EQ(channel->sent.size(), 6u);
  EXPECT_EQ(channel->sent[1].change, Change::kReloading);
  EXPECT_EQ(channel->sent[2].status, kRunningStatus);
  EXPECT_EQ(channel->sent[4].status, Status{.State = kStopPending});
  EXPECT_EQ(channel->sent[4].change, Change::kError);
  EXPECT_EQ(channel->sent[4].cause, "bad config");
  // Error left stop pending, but the stopping flag was not set, so the next Ready brought running
  // back.
  EXPECT_EQ(LastStatus(), kRunningStatus);

  Interrogate();
  ASSERT_EQ(channel->sent.size(), 7u);
  EXPECT_EQ(channel->sent[6].status, kRunningStatus);
  EXPECT_EQ(channel->sent[6].change, Change::kCurrent);
}

TEST_F(NotifyTest, StoppingIsFinal) {
  Ready();
  EXPECT_FALSE(Stopping());
  // a load still running when the stop came cannot report running again
  Reloading();
  Ready();
  EXPECT_EQ(LastStatus(), Status{.State = kStopPending});
  // Installing, Ready and Stopping make three; the Reloading and Ready after them sent nothing.
  ASSERT_EQ(channel->sent.size(), 3u);
  EXPECT_EQ(channel->sent[2].change, Change::kStopping);
  // stop pending reports still pass
  Error(lib::Error("late failure"), 7);
  EXPECT_EQ(LastStatus(), (Status{.State = kStopPending, .ServiceSpecificExitCode = 7}));

  // dropping the channel resets the machine
  SetGlobalStatus(nullptr);
  EXPECT_EQ(LastStatus(), Status{.State = kStartPending});
  Ready();
  EXPECT_EQ(LastStatus(), kRunningStatus);
}

TEST(NotifyWithoutChannel, ReportsOnlyUpdateTheLastStatus) {
  SetGlobalStatus(nullptr);
  Reloading();
  EXPECT_EQ(LastStatus(), Status{.State = kStartPending});
  Ready();
  EXPECT_EQ(LastStatus(), kRunningStatus);
  Interrogate();  // nowhere to send: nothing happens
  auto late = std::make_shared<RecordingChannel>();
  SetGlobalStatus(late);
  // A late channel gets one report, the current status, and no replay of the earlier Reloading and
  // Ready.
  ASSERT_EQ(late->sent.size(), 1u);
  EXPECT_EQ(late->sent[0].status, kRunningStatus);
  SetGlobalStatus(nullptr);
}

}  // namespace
}  // namespace ferni::notify
