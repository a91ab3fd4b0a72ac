/*
 * Runs Redirect against a writer that keeps everything in memory, then checks the status, headers
 * and body it was left with. Each call runs to its end on an event loop of its own, so the tests
 * need no server or connection.
 */
#include "lib/http/redirect.h"

#include <gtest/gtest.h>

#include <future>

#include <boost/asio/io_context.hpp>

#include "lib/async/spawn.h"

namespace ferni::lib::http {
namespace {

// Its writes finish at once, so Redirect never has to wait for it.
class keepingWriter final : public ResponseWriter {
 public:
  http::Header& Header() override { return header; }
  async::Task<Error> WriteHeader(int code) override {
    // The first status wins; 0 means that none was written.
    if (status == 0) status = code;
    co_return Error();
  }
  async::Task<Error> Write(std::span<const char> data) override {
    body.append(data.data(), data.size());
    co_return Error();
  }
  http::Header header;
  int status = 0;
  std::string body;
};

Error run(keepingWriter& w, std::string_view method, std::string_view location) {
  Request r;
  r.method = std::string(method);
  // Redirect takes the request by reference, so r has to outlive the loop. run() returns when no
  // work is left, and by then the future holds the result.
  boost::asio::io_context ioc;
  std::future<Error> f = async::SpawnFuture(ioc.get_executor(), Redirect(w, r, location, 308));
  ioc.run();
  return f.get();
}

TEST(Redirect, WritesLocationAndANote) {
  keepingWriter get;
  // An Error tests true when it holds a failure, so false here means success.
  ASSERT_FALSE(run(get, "GET", "/a/?q=<x>&y"));
  EXPECT_EQ(get.status, 308);
  EXPECT_EQ(get.header.Get("Location"), "/a/?q=<x>&y");
  // The link is escaped, while the Location header above keeps the raw text.
  EXPECT_EQ(get.body, "<a href=\"/a/?q=&lt;x&gt;&amp;y\">Permanent Redirect</a>.\n");
  EXPECT_EQ(get.header.Get("Content-Length"), std::to_string(get.body.size()));

  keepingWriter head;
  ASSERT_FALSE(run(head, "HEAD", "/b/"));
  EXPECT_EQ(head.status, 308);
  EXPECT_EQ(head.body, "");

  keepingWriter post;
  ASSERT_FALSE(run(post, "POST", "/c"));
  EXPECT_EQ(post.status, 308);
  EXPECT_FALSE(post.header.Has("Content-Type"));
  EXPECT_EQ(post.body, "");
}

TEST(Redirect, RefusesLocationsThatWouldSplitTheHeader) {
  keepingWriter w;
  EXPECT_TRUE(run(w, "GET", "/a\r\nSet-Cookie: x=1"));
  // Nothing may have reached the writer: no status, and no Location left behind for a later
  // answer.
  EXPECT_EQ(w.status, 0);
  EXPECT_FALSE(w.header.Has("Location"));
}

}  // namespace
}  // namespace ferni::lib::http
