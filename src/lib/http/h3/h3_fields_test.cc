/*
 * Checks the field mapping and the connection ID table without a transport. Request tests feed
 * name and value pairs through the finish helper and compare the returned status and the Request.
 * Response tests fill a Header and compare the complete output list, so an extra field or a
 * changed order fails them too.
 */
#include "lib/http/h3/h3_fields.h"

#include <gtest/gtest.h>

namespace ferni::lib::http::h3 {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// The default limits are wide enough for ordinary heads, so a case that is about limits has to
// exceed them or pass its own.
int finish(const Fields& fields, Request& req, std::size_t max_bytes = 4096, std::size_t max_fields = 100) {
  RequestHead head(max_bytes, max_fields);
  for (const auto& [n, v] : fields) head.OnField(n, v);
  return head.Finish(req);
}

// The two cookie fields have another field between them, which shows that joining doesn't depend
// on them being adjacent.
TEST(H3RequestHead, MapsPseudoFieldsAndCookies) {
  Request req;
  ASSERT_EQ(finish({{":method", "POST"},
                    {":scheme", "https"},
                    {":authority", "example.com:8443"},
                    {":path", "/a/b?x=1"},
                    {"cookie", "a=1"},
                    {"content-length", "5"},
                    {"cookie", "b=2"},
                    {"x-thing", "v"}},
                   req),
            0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.host, "example.com:8443");
  EXPECT_EQ(req.request_uri, "/a/b?x=1");
  EXPECT_EQ(req.url.path, "/a/b");
  EXPECT_EQ(req.header.Get("Cookie"), "a=1; b=2");
  EXPECT_EQ(req.header.Get("X-Thing"), "v");
  EXPECT_EQ(req.content_length, 5);
}

TEST(H3RequestHead, RefusesMalformedOrOversizedHeads) {
  struct Case {
    const char* name;
    Fields fields;
    int status;
  };
  // Each head breaks one rule and is otherwise complete, so the status can be put down to that
  // rule. The last one passes the 4096-byte default with a single 5000-byte value.
  const Case cases[] = {
      {"no method", {{":scheme", "https"}, {":path", "/"}}, 400},
      {"no path", {{":method", "GET"}, {":scheme", "https"}}, 400},
      {"pseudo after regular", {{":method", "GET"}, {"a", "b"}, {":path", "/"}, {":scheme", "https"}}, 400},
      {"duplicate pseudo", {{":method", "GET"}, {":method", "GET"}, {":path", "/"}, {":scheme", "https"}}, 400},
      {"unknown pseudo", {{":method", "GET"}, {":foo", "x"}, {":path", "/"}, {":scheme", "https"}}, 400},
      {"upper-case name", {{":method", "GET"}, {":path", "/"}, {":scheme", "https"}, {"X-A", "1"}}, 400},
      {"connection field", {{":method", "GET"}, {":path", "/"}, {":scheme", "https"}, {"connection", "x"}}, 400},
      {"bad length", {{":method", "GET"}, {":path", "/"}, {":scheme", "https"}, {"content-length", "x"}}, 400},
      {"star not options", {{":method", "GET"}, {":path", "*"}, {":scheme", "https"}}, 400},
      {"too large", {{":method", "GET"}, {":path", "/"}, {":scheme", "https"}, {"x", std::string(5000, 'a')}}, 431},
  };
  for (const Case& c : cases) {
    // A fresh Request per case keeps what a refused head left behind from reaching the next.
    Request req;
    EXPECT_EQ(finish(c.fields, req), c.status) << c.name;
  }
  Request req;
  Fields many{{":method", "GET"}, {":path", "/"}, {":scheme", "https"}};
  // Five regular fields against a limit of 4: the fifth raises the count to 5 and is refused. The
  // three pseudo-fields don't count.
  for (int i = 0; i < 5; ++i) many.emplace_back("x-" + std::to_string(i), "v");
  EXPECT_EQ(finish(many, req, 4096, 4), 431);
}

TEST(H3RequestHead, ConnectWithoutProtocolTakesAuthorityOnly) {
  Request req;
  ASSERT_EQ(finish({{":method", "CONNECT"}, {":authority", "host:443"}}, req), 0);
  EXPECT_EQ(req.url.host, "host:443");
  Request bad;
  // The same kind of request with a :path added is refused, as plain CONNECT may carry neither
  // scheme nor path.
  EXPECT_EQ(finish({{":method", "CONNECT"}, {":authority", "h:1"}, {":path", "/"}}, bad), 400);
}

TEST(H3Fields, ResponseFieldsAreLowerCaseAndFiltered) {
  Header h;
  h.Set("Content-Type", "text/plain");
  h.Set("Connection", "close");
  h.Set("Content-Length", "3");
  h.Set("Trailer:X-Sum", "1");
  // The line break makes the value invalid, so this field must be missing from both lists below.
  h.Set("Bad", "a\nb");
  Fields out;
  AppendFields(h, out, true);
  EXPECT_EQ(out, (Fields{{"content-type", "text/plain"}}));
  // AppendFields adds to the list it is given, so the first result has to go before the second
  // call.
  out.clear();
  AppendFields(h, out, false);
  EXPECT_EQ(out, (Fields{{"content-type", "text/plain"}, {"content-length", "3"}}));
}

TEST(H3Fields, TrailersFromAnnouncementAndPrefix) {
  Header h;
  // Connection is announced and also set below, yet must not come out as a trailer.
  h.Set("Trailer", "X-Checksum, Connection");
  h.Set("X-Checksum", "abc");
  h.Set("Connection", "close");
  h.Set("Trailer:X-Late", "1");
  Fields out;
  CollectTrailers(h, out);
  // Announced names come before prefixed ones, because CollectTrailers makes two passes over the
  // header.
  EXPECT_EQ(out, (Fields{{"x-checksum", "abc"}, {"x-late", "1"}}));
}

TEST(H3Fields, AltSvc) {
  EXPECT_EQ(AltSvcValue({}), "");
  EXPECT_EQ(AltSvcValue({443}), "h3=\":443\"; ma=2592000");
  EXPECT_EQ(AltSvcValue({443, 8443}), "h3=\":443\"; ma=2592000,h3=\":8443\"; ma=2592000");
}

TEST(H3CidTable, RoutesEveryIdOfAConnection) {
  int a = 0, b = 0;
  CidTable<int> t;
  EXPECT_TRUE(t.Add("cid-a1", &a));
  EXPECT_TRUE(t.Add("cid-a2", &a));
  EXPECT_TRUE(t.Add("cid-b1", &b));
  EXPECT_FALSE(t.Add("cid-a1", &b));  // an ID leads to one connection
  EXPECT_EQ(t.Find("cid-a2"), &a);
  // The refused Add left the first owner in place.
  EXPECT_EQ(t.Find("cid-a1"), &a);
  EXPECT_EQ(t.Find("nope"), nullptr);
  t.Remove("cid-a1");
  EXPECT_EQ(t.Find("cid-a1"), nullptr);
  // One ID of this connection is already gone; the call must remove the other and leave the second
  // connection's entry, hence a final size of 1.
  t.RemoveConn(&a);
  EXPECT_EQ(t.Find("cid-a2"), nullptr);
  EXPECT_EQ(t.Find("cid-b1"), &b);
  EXPECT_EQ(t.Size(), 1u);
}

}  // namespace
}  // namespace ferni::lib::http::h3
