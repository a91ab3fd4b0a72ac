/*
 * Pins down how one loose argument is shared out between status and body, and how header flag
 * values are split, trimmed and merged. Table rows hold the inputs, followed by the status and
 * body expected back. Failures are checked by their exact message, apart from the table.
 */
#include "modules/fernihttp/respond/respond_args.h"

#include <gtest/gtest.h>

namespace ferni::fernihttp::respond {
namespace {

TEST(RespondArgs, UnflaggedArgumentIsStatusOrBody) {
  struct Case {
    std::vector<std::string> args;
    StatusAndBody flags;
    bool status_given;
    int64_t status;
    std::string body;
  };
  // "099" reads as 99, below the range, so it is ignored; "+301" shows that a sign is accepted.
  // The twenty nines do not fit 64 bits, so they count as text and become the body.
  const Case cases[] = {
      {{}, {200, ""}, false, 200, ""},
      {{"404"}, {200, ""}, false, 404, ""},
      {{"4040"}, {200, ""}, false, 200, ""},
      {{"42"}, {200, ""}, false, 200, ""},
      {{"099"}, {200, ""}, false, 200, ""},
      {{"+301"}, {200, ""}, false, 301, ""},
      {{"hello"}, {200, ""}, false, 200, "hello"},
      {{"404"}, {200, ""}, true, 200, "404"},      // --status 200 404
      {{"hello"}, {200, "x"}, false, 200, "x"},    // --body x hello
      {{"99999999999999999999"}, {200, ""}, false, 200, "99999999999999999999"},
  };
  for (const Case& c : cases) {
    lib::Result<StatusAndBody> got = applyUnflaggedArgs(c.args, c.flags, c.status_given);
    ASSERT_TRUE(got.ok()) << (c.args.empty() ? "" : c.args[0]);
    EXPECT_EQ(got->status, c.status) << (c.args.empty() ? "" : c.args[0]);
    EXPECT_EQ(got->body, c.body) << (c.args.empty() ? "" : c.args[0]);
  }

  EXPECT_EQ(applyUnflaggedArgs({"a", "b"}, {}, false).error().message(), "too many unflagged arguments");
  // With both flags given, the argument has nowhere to go.
  EXPECT_EQ(applyUnflaggedArgs({"hello"}, {200, "x"}, true).error().message(),
            "unflagged argument \"hello\" is overridden by flags");
}

TEST(RespondArgs, HeaderFlags) {
  // "x-one" and "X-One" share one canonical key, and only the first colon splits, which leaves "b:
  // c" as the value.
  lib::Result<lib::http::Header> h = parseHeaderFlags({"x-one: a", "  Content-Type :  text/html ", "X-One: b: c"});
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->Values("X-One"), std::vector<std::string_view>{"b: c"});
  EXPECT_EQ(h->Get("Content-Type"), "text/html");
  // The replacing value keeps the field's first place, ahead of Content-Type.
  EXPECT_EQ(h->Fields().front().name, "X-One");

  for (const char* bad : {"no colon", ": value", "Field:", "Field:   "}) {
    // The good value in front puts the bad one at index 1.
    lib::Result<lib::http::Header> got = parseHeaderFlags({"Ok: 1", bad});
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_EQ(got.error().message(),
              std::string("header 1: invalid format \"") + bad + "\" (expecting \"Field: value\")");
  }
}

}  // namespace
}  // namespace ferni::fernihttp::respond
