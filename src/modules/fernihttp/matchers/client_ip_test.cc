/*
 * Tests the client address matcher on requests and on its configuration forms. The first test
 * provisions one matcher and runs it on requests whose client_ip variable and peer address point
 * to different answers. The second never provisions, so it sees the ranges just as they were read.
 */
#include "modules/fernihttp/matchers/client_ip.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "modules/fernihttp/staticresp/test_util.h"

namespace ferni::fernihttp::matchers {
namespace {

using ::testing::HasSubstr;

TEST(MatchClientIP, MatchesTheResolvedClientAddress) {
  MatchClientIP m;
  // One range of each family, so that IPv4, IPv6 and IPv4-mapped addresses can all be tried on the
  // same matcher.
  m.ranges = {"10.0.0.0/8", "2001:db8::/32"};
  Context ctx;
  ASSERT_FALSE(m.Provision(ctx));
  struct Case {
    std::optional<PlaceholderValue> client_ip;  // nullopt: the variable is removed
    std::string remote;
    bool want;
  };
  const Case cases[] = {
      // The variable decides, not the peer.
      {PlaceholderValue("10.1.2.3"), "192.0.2.1:5000", true},
      {PlaceholderValue("192.0.2.1"), "10.1.2.3:5000", false},
      {PlaceholderValue("10.1.2.3:8080"), "192.0.2.1:5000", true},
      {PlaceholderValue("2001:db8::7"), "192.0.2.1:5000", true},
      {PlaceholderValue("::ffff:10.1.2.3"), "192.0.2.1:5000", true},
      {PlaceholderValue(int64_t{10}), "10.1.2.3:5000", false},
      {std::nullopt, "10.1.2.3:5000", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.client_ip ? c.client_ip->String() : "no variable");
    lib::http::Request r = testing::MakeRequest("GET", "/");
    r.remote_addr = c.remote;
    RequestStateHandle st(r);
    SetVar(r, "client_ip", c.client_ip ? *c.client_ip : PlaceholderValue());
    ::testing::internal::CaptureStderr();
    lib::Result<bool> got = m.MatchWithError(r);
    // The capture spans the match alone, which keeps output from the setup out of the text checked
    // below.
    const std::string logged = ::testing::internal::GetCapturedStderr();
    // Holds for each case: an unusable address is a plain no, not an error.
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want);
    // A client address that is missing or no text is no address.
    if (!c.client_ip || c.client_ip->kind() != PlaceholderValue::Kind::kString) {
      EXPECT_THAT(logged, HasSubstr("getting client IP"));
    }
  }
}

TEST(MatchClientIP, JSONRegistrationAndVoviridod) {
  EXPECT_EQ(testing::JSONOf(MatchClientIP{}), "{}");
  Result<ModuleInfo> info = GetModule("http.matchers.client_ip");
  ASSERT_TRUE(info.ok());
  // Goes through the registry and the type's JSON record, so the registration and the field name
  // are tested together.
  std::shared_ptr<Module> module = info->New();
  ASSERT_FALSE(StrictUnmarshalJSON(R"({"ranges":["::1"]})", *info->type, info->record(module.get())));
  EXPECT_EQ(testing::JSONOf(dynamic_cast<const MatchClientIP&>(*module)), R"({"ranges":["::1"]})");

  struct Case {
    std::string text;
    std::string want;  // JSON, or the error
  };
  // The word private_ranges unfolds in place into six ranges. A repeated matcher line appends to
  // the list and duplicates stay, which is why ::1 appears twice.
  const Case cases[] = {
      {"client_ip 192.0.2.0/24 private_ranges\nclient_ip ::1",
       R"({"ranges":["192.0.2.0/24","192.168.0.0/16","172.16.0.0/12","10.0.0.0/8","127.0.0.1/8","fd00::/8","::1","::1"]})"},
      // Only remote_ip refuses the old option; here it is a range like any
      // other, refused when provisioned.
      {"client_ip forwarded", R"({"ranges":["forwarded"]})"},
      {"client_ip 10.0.0.0/8 {\n  x\n}", "malformed client_ip matcher: blocks are not supported, at Testfile:2"},
  };
  for (const Case& c : cases) {
    ferniconfig::voviridod::Dispenser d = testing::Tokens(c.text);
    MatchClientIP m;
    lib::Error err = m.UnmarshalVoviridod(d);
    EXPECT_EQ(err ? err.message() : testing::JSONOf(m), c.want) << c.text;
  }
}

}  // namespace
}  // namespace ferni::fernihttp::matchers
