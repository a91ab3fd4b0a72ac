#include "lib/http/body_admission.h"

#include <gtest/gtest.h>

#include "lib/http/errors.h"

namespace ferni::lib::http {
namespace {

constexpr auto kNever = async::Clock::time_point::max();

TEST(BodyAdmission, WritesAreCheckedAndCounted) {
  struct Case {
    const char* name;
    int status;  // 0: none written
    const char* content_length;
    bool head;
    std::vector<int64_t> writes;
    const Error* last_err;  // of the last write; null: none
    bool last_sent;
    int64_t written;
  };
  const Case cases[] = {
      {"a body defaults the status to 200", 0, nullptr, false, {5}, nullptr, true, 5},
      {"within the declared length", 200, "10", false, {4, 6}, nullptr, true, 10},
      {"past the declared length", 200, "10", false, {4, 7}, &ErrContentLength(), false, 4},
      {"HEAD counts without sending", 200, "10", true, {10}, nullptr, false, 10},
      {"HEAD still checks the length", 200, "3", true, {4}, &ErrContentLength(), false, 0},
      {"no body for 204", 204, nullptr, false, {1}, &ErrBodyNotAllowed(), false, 0},
      {"no body for 304", 304, nullptr, false, {1}, &ErrBodyNotAllowed(), false, 0},
      {"an empty write sends nothing", 200, nullptr, false, {0}, nullptr, false, 0},
      {"an invalid length declares nothing", 200, "ten", false, {100}, nullptr, true, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BodyAdmission b;
    Header h;
    if (c.status) b.SetStatus(c.status);
    if (c.content_length) h.Set("Content-Length", c.content_length);
    Error err;
    bool send = false;
    for (int64_t n : c.writes) err = b.Admit(n, h, false, c.head, kNever, send);
    if (c.last_err) {
      EXPECT_TRUE(Is(err, *c.last_err)) << err.message();
    } else {
      EXPECT_FALSE(err) << err.message();
    }
    EXPECT_EQ(send, c.last_sent);
    EXPECT_EQ(b.Written(), c.written);
    EXPECT_TRUE(b.StatusWritten());
  }
}

TEST(BodyAdmission, PastTheDeadlineNothingIsSent) {
  BodyAdmission b;
  Header h;
  bool send = true;
  Error err = b.Admit(3, h, false, false, async::Clock::now() - std::chrono::seconds(1), send);
  EXPECT_TRUE(Is(err, ErrIOTimeout())) << err.message();
  EXPECT_FALSE(send);
}

TEST(BodyAdmission, TheLengthIsReadUntilTheHeadIsCommitted) {
  BodyAdmission b;
  Header h;
  h.Set("Content-Length", "4");
  bool send = false;
  EXPECT_FALSE(b.Admit(2, h, false, false, kNever, send));
  // Changes after the first write do not move the declared length.
  h.Set("Content-Length", "100");
  EXPECT_TRUE(Is(b.Admit(3, h, true, false, kNever, send), ErrContentLength()));
  EXPECT_TRUE(b.EndsShort(false));
  EXPECT_FALSE(b.EndsShort(true));  // a HEAD answer has no body to end short
  EXPECT_FALSE(b.Admit(2, h, true, false, kNever, send));
  EXPECT_FALSE(b.EndsShort(false));
}

}  // namespace
}  // namespace ferni::lib::http
