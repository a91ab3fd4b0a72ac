#include "lib/http/body_admission.h"

#include <gtest/gtest.h>

#include "lib/http/errors.h"

namespace ferni::lib::http {
namespace {

constexpr auto kNever = async::Clock::time_point::max();

// What a handler did: the status and Content-Length it set (0, null: none),
// whether the request was HEAD, and its body writes.
struct Handling {
  const char* name;
  int status;
  const char* content_length;
  bool head;
  std::vector<int64_t> writes;
};

// The admission before the writes, with the handler's fields in h.
BodyAdmission Started(const Handling& c, Header& h) {
  BodyAdmission b;
  if (c.status) b.SetStatus(c.status);
  if (c.content_length) h.Set("Content-Length", c.content_length);
  return b;
}

TEST(BodyAdmission, WritesAreCheckedAndCounted) {
  struct Case {
    Handling handling;
    const Error* last_err;  // of the last write; null: none
    bool last_sent;
    int64_t written;
  };
  const Case cases[] = {
      {{"a body defaults the status to 200", 0, nullptr, false, {5}}, nullptr, true, 5},
      {{"within the declared length", 200, "10", false, {4, 6}}, nullptr, true, 10},
      {{"past the declared length", 200, "10", false, {4, 7}}, &ErrContentLength(), false, 4},
      {{"HEAD counts without sending", 200, "10", true, {10}}, nullptr, false, 10},
      {{"HEAD still checks the length", 200, "3", true, {4}}, &ErrContentLength(), false, 0},
      {{"no body for 204", 204, nullptr, false, {1}}, &ErrBodyNotAllowed(), false, 0},
      {{"no body for 304", 304, nullptr, false, {1}}, &ErrBodyNotAllowed(), false, 0},
      {{"an empty write sends nothing", 200, nullptr, false, {0}}, nullptr, false, 0},
      {{"an invalid length declares nothing", 200, "ten", false, {100}}, nullptr, true, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.handling.name);
    Header h;
    BodyAdmission b = Started(c.handling, h);
    Error err;
    bool send = false;
    for (int64_t n : c.handling.writes) err = b.Admit(n, h, false, c.handling.head, kNever, send);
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

// A handler that declares a length and returns: its body must not pass for
// complete when it wrote less, even if it wrote nothing at all.
TEST(BodyAdmission, TheHandlersEndChecksTheDeclaredLength) {
  struct Case {
    Handling handling;
    bool trailers;
    bool ends_short;
    int64_t length_sent;  // with the head, committed at the end
  };
  const Case cases[] = {
      {{"declared, nothing written", 0, "10", false, {}}, false, true, 10},
      {{"declared, less written", 200, "10", false, {4}}, false, true, 10},
      {{"declared and written", 200, "10", false, {10}}, false, false, 10},
      {{"HEAD declares without a body", 0, "10", true, {}}, false, false, 10},
      {{"undeclared: what was written", 0, nullptr, false, {7}}, false, false, 7},
      {{"undeclared and empty", 0, nullptr, false, {}}, false, false, 0},
      {{"undeclared HEAD: unknown", 0, nullptr, true, {}}, false, false, -1},
      {{"trailers follow: unknown", 0, nullptr, false, {7}}, true, false, -1},
      {{"no body for 304", 304, "10", false, {}}, false, false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.handling.name);
    Header h;
    BodyAdmission b = Started(c.handling, h);
    const bool head = c.handling.head;
    bool send = false;
    for (int64_t n : c.handling.writes) EXPECT_FALSE(b.Admit(n, h, false, head, kNever, send));
    EXPECT_EQ(b.EndsShortAtFinish(h, false, head), c.ends_short);
    b.LearnAtCommit(h);
    EXPECT_EQ(b.LengthToSend(true, c.trailers, head), c.length_sent);
  }
  // A head sent before the end (a flush) carries only a declared length.
  BodyAdmission b;
  Header h;
  b.DefaultStatus();
  b.LearnAtCommit(h);
  EXPECT_EQ(b.LengthToSend(false, false, false), -1);
}

}  // namespace
}  // namespace ferni::lib::http
