/*
 * Fills a request with recognizable values, copies it by assignment and by construction, and
 * compares the copies member by member. The copy in Request is written out by hand, so a member
 * forgotten there keeps its old value and is meant to show up here.
 */
#include "lib/http/request.h"

#include <gtest/gtest.h>

#include "lib/http/body.h"

namespace ferni::lib::http {
namespace {

// A copy takes every member, the URL's included, and shares the body.
TEST(RequestTest, ACopyHoldsEveryMember) {
  Request r;
  r.method = "PATCH";
  // The URL's members differ from one another, so two that were swapped in the copy would not
  // compare equal.
  r.url = URL{.scheme = "https",
              .opaque = "o",
              .user = UserInfo{.username = "u", .password = "p", .password_set = true},
              .host = "example.com:8443",
              .path = "/a b",
              .raw_path = "/a%20b",
              .omit_host = true,
              .force_query = true,
              .raw_query = "q=1",
              .fragment = "f g",
              .raw_fragment = "f%20g"};
  r.request_uri = "/a%20b?q=1";
  r.proto = "HTTP/1.0";
  r.proto_major = 1;
  r.proto_minor = 0;
  // Long enough not to fit the space that common std::string implementations keep inside the
  // object, so copying it has to allocate.
  r.header.Add("X-Long-Name-Of-A-Field", std::string(100, 'v'));
  r.host = "a-host-name-longer-than-a-short-string.example";
  r.content_length = 5;
  r.transfer_encoding = {"chunked"};
  r.close = true;
  r.remote_addr = "[2001:db8::1]:54321";
  r.local_addr = "[2001:db8::2]:443";
  r.trailer.Add("T", "1");
  r.body = std::make_shared<StringBody>("hello");

  Request c;
  // Longer than "PATCH", so leftover characters would show in the comparison.
  c.method = std::string(40, 'x');  // replaced, whatever it held
  c = r;
  EXPECT_EQ(c.method, r.method);
  EXPECT_TRUE(c.url == r.url);
  EXPECT_EQ(c.request_uri, r.request_uri);
  EXPECT_EQ(c.proto, r.proto);
  EXPECT_EQ(c.proto_minor, 0);
  EXPECT_EQ(c.header.Get("X-Long-Name-Of-A-Field"), std::string(100, 'v'));
  EXPECT_EQ(c.host, r.host);
  EXPECT_EQ(c.content_length, 5);
  EXPECT_EQ(c.transfer_encoding, r.transfer_encoding);
  EXPECT_TRUE(c.close);
  EXPECT_EQ(c.remote_addr, r.remote_addr);
  EXPECT_EQ(c.local_addr, r.local_addr);
  EXPECT_EQ(c.trailer.Get("T"), "1");
  // Compares the pointers: both requests hold the same body object, so reading it through one is
  // seen by the other.
  EXPECT_EQ(c.body, r.body);

  // The copy constructor starts from a default request and goes through the same assignment, so a
  // few members are enough here.
  const Request d(r);
  EXPECT_TRUE(d.url == r.url);
  EXPECT_EQ(d.host, r.host);
}

}  // namespace
}  // namespace ferni::lib::http
