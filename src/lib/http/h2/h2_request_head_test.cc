/*
 * Feeds header blocks straight into H2RequestHead, without a decoder or a stream, and checks the
 * verdict of End. A table of request heads covers the rules on pseudo-fields, names, values and
 * lengths, using literal names throughout. Separate tests cover trailers, which share the object
 * with the head before them, and fields identified by static table index, which take other
 * branches than literal names do.
 */
#include "lib/http/h2/h2_request_head.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace ferni::lib::http::detail {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// A complete, valid request, so a case that adds one field to it fails or passes because of that
// field alone.
const Fields kGet = {{":method", "GET"}, {":scheme", "https"}, {":path", "/a"}, {":authority", "x"}};

// Takes its list by value, so kGet itself stays unchanged and calls can be nested to add several
// fields.
Fields with(Fields f, std::pair<std::string, std::string> more) {
  f.push_back(std::move(more));
  return f;
}

// Index 0 marks every name as a literal, which sends it through the text compares and the token
// check. The null stream means nothing is passed on, and fields after a bad one are still offered,
// as the verdict comes only from End.
bool wellFormed(const Fields& fields, bool trailers = false) {
  H2RequestHead head;
  head.Begin(nullptr, trailers);
  for (const auto& [name, value] : fields) head.OnField(name, value, 0);
  return head.End();
}

// Cases that lack something, such as "no path", are refused by End; those with a bad field are
// already refused in OnField. The first extended CONNECT case fails because it has a scheme but
// neither path nor authority.
TEST(H2RequestHeadTest, RequestHeadsFollowTheRules) {
  // The NUL case gives its length, 3, because a string built from the bare literal would stop at
  // the NUL and hold just "a", a valid value.
  const struct {
    const char* what;
    Fields fields;
    bool ok;
  } cases[] = {
      {"plain GET", kGet, true},
      {"with fields", with(with(kGet, {"accept", "*/*"}), {"te", "trailers"}), true},
      {"no authority", {{":method", "GET"}, {":scheme", "http"}, {":path", "/"}}, true},
      {"OPTIONS *", {{":method", "OPTIONS"}, {":scheme", "http"}, {":path", "*"}}, true},
      {"CONNECT", {{":method", "CONNECT"}, {":authority", "example.com:443"}}, true},
      {"extended CONNECT", with(with({{":method", "CONNECT"}}, {":protocol", "websocket"}), {":scheme", "https"}),
       false},
      {"extended CONNECT in full",
       {{":method", "CONNECT"}, {":protocol", "websocket"}, {":scheme", "https"}, {":path", "/ws"}, {":authority", "x"}},
       true},
      {":protocol without CONNECT", with(kGet, {":protocol", "websocket"}), false},
      {"CONNECT with a path", {{":method", "CONNECT"}, {":authority", "x:1"}, {":path", "/"}}, false},
      {"CONNECT without authority", {{":method", "CONNECT"}}, false},
      {"no method", {{":scheme", "http"}, {":path", "/"}}, false},
      {"no path", {{":method", "GET"}, {":scheme", "http"}}, false},
      {"empty path", {{":method", "GET"}, {":scheme", "http"}, {":path", ""}}, false},
      {"relative path", {{":method", "GET"}, {":scheme", "http"}, {":path", "a/b"}}, false},
      {"space in path", {{":method", "GET"}, {":scheme", "http"}, {":path", "/a b"}}, false},
      {"duplicate method", with(kGet, {":method", "GET"}), false},
      {"pseudo after regular", {{":method", "GET"}, {"accept", "*/*"}, {":scheme", "http"}, {":path", "/"}}, false},
      {"unknown pseudo", with({{":method", "GET"}, {":scheme", "http"}, {":path", "/"}}, {":status", "200"}), false},
      {"bad method", {{":method", "G T"}, {":scheme", "http"}, {":path", "/"}}, false},
      {"bad scheme", {{":method", "GET"}, {":scheme", "1http"}, {":path", "/"}}, false},
      {"bad authority", {{":method", "GET"}, {":scheme", "http"}, {":path", "/"}, {":authority", "a/b"}}, false},
      {"uppercase name", with(kGet, {"Accept", "*/*"}), false},
      {"empty name", with(kGet, {"", "x"}), false},
      {"connection field", with(kGet, {"connection", "close"}), false},
      {"keep-alive", with(kGet, {"keep-alive", "1"}), false},
      {"transfer-encoding", with(kGet, {"transfer-encoding", "chunked"}), false},
      {"upgrade", with(kGet, {"upgrade", "h2c"}), false},
      {"te other than trailers", with(kGet, {"te", "gzip"}), false},
      {"CR in a value", with(kGet, {"x-a", "a\rb"}), false},
      {"NUL in a value", with(kGet, {"x-a", std::string("a\0b", 3)}), false},
      {"leading space", with(kGet, {"x-a", " a"}), false},
      {"trailing tab", with(kGet, {"x-a", "a\t"}), false},
      {"inner space", with(kGet, {"x-a", "a b"}), true},
      {"empty value", with(kGet, {"x-a", ""}), true},
      {"content-length", with(kGet, {"content-length", "12"}), true},
      {"bad content-length", with(kGet, {"content-length", "1x"}), false},
      {"repeated content-length", with(with(kGet, {"content-length", "3"}), {"content-length", "3"}), true},
      {"conflicting content-length", with(with(kGet, {"content-length", "3"}), {"content-length", "4"}), false},
  };
  // Prints the case's description on failure, since the compared values are only true or false.
  for (const auto& c : cases) EXPECT_EQ(wellFormed(c.fields), c.ok) << c.what;
}

TEST(H2RequestHeadTest, TrailersHoldNoPseudoFieldsAndTheLengthStays) {
  // Trailers pass without :method or any other pseudo-field, which a head would need.
  EXPECT_TRUE(wellFormed({{"x-checksum", "abc"}}, true));
  EXPECT_FALSE(wellFormed({{":path", "/"}}, true));
  // The ban on connection-specific fields holds in trailers as well.
  EXPECT_FALSE(wellFormed({{"connection", "close"}}, true));

  H2RequestHead head;
  head.Begin(nullptr, false);
  for (const auto& [name, value] : with(kGet, {"content-length", "5"})) head.OnField(name, value, 0);
  ASSERT_TRUE(head.End());
  // The same object goes on to the trailers, as a new one would start with no length at all.
  head.Begin(nullptr, true);
  head.OnField("content-length", "9", 0);  // a trailer does not change what the head declared
  EXPECT_TRUE(head.End());
  EXPECT_EQ(head.ContentLength(), 5);
}

// Gives real static indexes, so names are recognised by number and not by text.
TEST(H2RequestHeadTest, StaticNamesAreTrustedButStillChecked) {
  H2RequestHead head;
  head.Begin(nullptr, false);
  head.OnField(":method", "GET", 2);
  head.OnField(":scheme", "https", 7);
  head.OnField(":path", "/", 4);
  // Index 57 is refused by its own test, as the text compare for connection-specific names runs
  // only for index 0.
  head.OnField("transfer-encoding", "chunked", 57);
  EXPECT_FALSE(head.End());
  // Begin clears the malformed mark of the block above; otherwise the second half would fail
  // whatever it held.
  head.Begin(nullptr, false);
  head.OnField(":method", "GET", 2);
  // Indexes 2 and 3 are different table entries but both mean :method, so the second one is a
  // repeat despite its other value.
  head.OnField(":method", "POST", 3);
  EXPECT_FALSE(head.End());
}

}  // namespace
}  // namespace ferni::lib::http::detail
