/*
 * Checks which Host values the request head accepts, by building a whole head for a GET and
 * comparing its exact bytes or its error. Accepted hosts must come out unchanged; each refused
 * byte is tried at the start, middle and end of a name.
 */
#include "lib/http/client/client_h1_head.h"

#include <gtest/gtest.h>

namespace ferni::lib::http::detail {
namespace {

Result<std::string> Head(std::string_view host) {
  Result<Request> req = NewRequest("GET", "http://example.com/a?b");
  if (!req) return req.error();
  // Set past the URL's parsing, so that the head writer's own check is what meets the bad bytes.
  req->host = std::string(host);
  std::string out;
  H1RequestFraming framing;
  if (Error err = AppendRequestHead(out, *req, ExchangeOptions(), true, framing)) return err;
  return out;
}

TEST(ClientH1HeadTest, HostsThatWouldSplitTheAuthorityAreRefused) {
  for (std::string_view host : {"example.com", "127.0.0.1:8080", "[::1]:80", "a-b.c_d~e!:1"}) {
    Result<std::string> head = Head(host);
    ASSERT_TRUE(head.ok()) << host << ": " << head.error().message();
    EXPECT_EQ(*head, "GET /a?b HTTP/1.1\r\nHost: " + std::string(host) + "\r\n\r\n");
  }
  for (char bad : {'\0', '\t', '\n', '\r', ' ', '\x7f', '/', '?', '#', '@', '\\'}) {
    for (std::string_view at : {"", "mid", "end"}) {
      // Built by count and character, since a NUL in a C string would end it early.
      std::string host = at == "" ? std::string(1, bad) + "h.com" : at == "mid" ? "h" + std::string(1, bad) + ".com"
                                                                                 : "h.com" + std::string(1, bad);
      Result<std::string> head = Head(host);
      ASSERT_FALSE(head.ok()) << int(bad) << " " << at;
      EXPECT_NE(head.error().message().find("invalid Host header"), std::string::npos) << head.error().message();
    }
  }
}

}  // namespace
}  // namespace ferni::lib::http::detail
