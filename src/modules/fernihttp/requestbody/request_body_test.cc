/*
 * Checks the body limit, the replacement text and the directive's parsing. For the first two,
 * run() puts a RequestBody in front of a handler that reads the whole body, and reports what that
 * handler saw along with the error that came back. Trickle stands in for a body of undeclared
 * length, so that the limit is met while reading and not by the length check.
 */
#include "modules/fernihttp/requestbody/request_body.h"

#include <gtest/gtest.h>

#include "modules/fernihttp/handler_error.h"
#include "modules/fernihttp/staticresp/test_util.h"

namespace ferni::fernihttp::requestbody {
namespace {

using testing::MakeRequest;
using testing::Serve;

// A body that hands out its bytes a few at a time and has no declared length.
class Trickle final : public lib::http::Body {
 public:
  explicit Trickle(std::string s) : s_(std::move(s)) {}
  lib::async::Task<lib::Result<size_t>> Read(std::span<char> buf) override {
    if (pos_ >= s_.size()) co_return lib::ErrEOF();
    // With the text 0123456789a and a large buffer this gives 4, 4 and 3 bytes. Under a limit of
    // 10, two bytes are left before the third read, so MaxBytesReader asks for 3, gets 3 and
    // passes on 2; the read after that fails.
    const size_t n = std::min<size_t>({buf.size(), 4, s_.size() - pos_});
    std::copy_n(s_.data() + pos_, n, buf.data());
    pos_ += n;
    co_return n;
  }

 private:
  std::string s_;
  size_t pos_ = 0;
};

struct Result {
  lib::Error err;
  bool next_ran = false;
  std::string body_read;
  int64_t content_length = 0;
};

// Serves r through a request_body handler whose next handler reads the body.
Result run(RequestBody& h, lib::http::Request r) {
  Result res;
  HandlerFunc reader([&](lib::http::ResponseWriter&, lib::http::Request& req) -> lib::async::Task<lib::Error> {
    res.next_ran = true;
    res.content_length = req.content_length;
    // Bytes read before an error stay in body_read, which lets a test check both the error and
    // what came through ahead of it.
    lib::Error err = co_await lib::http::ReadAll(*req.body, res.body_read);
    co_return err;
  });
  // RequestBody takes its next handler as an argument, while Serve wants a plain Handler; Chain
  // binds the two together.
  struct Chain final : ferni::Handler {
    RequestBody& h;
    ferni::Handler& next;
    Chain(RequestBody& h, ferni::Handler& next) : h(h), next(next) {}
    lib::async::Task<lib::Error> ServeHTTP(lib::http::ResponseWriter& w, lib::http::Request& r) override {
      return h.ServeHTTP(w, r, next);
    }
  } chain(h, reader);
  res.err = Serve(chain, std::move(r))->err;
  return res;
}

int statusOf(const lib::Error& err) {
  // An error that carries no HandlerError, or no error at all, gives 0.
  const HandlerError* he = AsHandlerError(err);
  return he ? he->status_code : 0;
}

TEST(RequestBody, MaxSize) {
  RequestBody h;
  h.max_size = 10;
  // Exactly at the limit: all 10 bytes pass, and the probe for an 11th finds the end of the body,
  // which is no error.
  Result fits = run(h, MakeRequest("POST", "/", "0123456789"));
  EXPECT_FALSE(fits.err);
  EXPECT_EQ(fits.body_read, "0123456789");

  // A declared length over the limit never reaches the next handler.
  Result declared = run(h, MakeRequest("POST", "/", "0123456789a"));
  EXPECT_FALSE(declared.next_ran);
  EXPECT_EQ(statusOf(declared.err), 413);
  EXPECT_TRUE(lib::As<MaxBytesError>(declared.err));

  // Without a declared length the read that crosses the limit fails.
  lib::http::Request chunked = MakeRequest("POST", "/");
  // Since -1 is not above 10, the handler lets the request through and the limit falls to the
  // reader.
  chunked.content_length = -1;
  chunked.body = std::make_shared<Trickle>("0123456789a");
  Result streamed = run(h, std::move(chunked));
  EXPECT_TRUE(streamed.next_ran);
  EXPECT_EQ(statusOf(streamed.err), 413);
  EXPECT_EQ(streamed.body_read, "0123456789");
}

TEST(RequestBody, SetReplacesTheBody) {
  RequestBody h;
  // The known placeholder is filled in, while the unknown one stays in the text as written.
  h.set = "m={http.request.method} u={no.such}";
  Result r = run(h, MakeRequest("PUT", "/", "old"));
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.body_read, "m=PUT u={no.such}");
  EXPECT_EQ(r.content_length, static_cast<int64_t>(r.body_read.size()));

  // A request without a body gets one.
  lib::http::Request bare = MakeRequest("GET", "/");
  bare.body = lib::http::NoBody();
  h.set = "hello";
  Result b = run(h, std::move(bare));
  EXPECT_EQ(b.body_read, "hello");
  EXPECT_EQ(b.content_length, 5);

  // The set text counts against the limit.
  h.max_size = 3;
  // The set text is still "hello": its 5 bytes exceed 3, though the 1 byte sent would have fit.
  Result over = run(h, MakeRequest("POST", "/", "x"));
  EXPECT_FALSE(over.next_ran);
  EXPECT_EQ(statusOf(over.err), 413);
}

TEST(RequestBody, Voviridod) {
  RequestBody h;
  auto d = testing::Tokens("request_body {\n max_size 10KB\n set \"a b\"\n}");
  ASSERT_FALSE(h.UnmarshalVoviridod(d));
  // KB counts in thousands, so 10KB is 10000 bytes.
  EXPECT_EQ(testing::JSONOf(h), R"({"max_size":10000,"set":"a b"})");

  struct Case {
    std::string_view text, want;
  } errors[] = {
      {"request_body {\n max_size\n}", "wrong argument count"},
      {"request_body {\n max_size 1 2\n}", "wrong argument count"},
      {"request_body {\n max_size lots\n}", "parsing max_size: "},
      {"request_body {\n limit 1\n}", "unrecognized request_body subdirective 'limit'"},
  };
  for (const Case& c : errors) {
    // A new handler for each case, so that no setting carries over from the one before.
    RequestBody e;
    auto t = testing::Tokens(c.text);
    lib::Error err = e.UnmarshalVoviridod(t);
    ASSERT_TRUE(err) << c.text;
    EXPECT_NE(err.message().find(c.want), std::string::npos) << err.message();
  }
}

}  // namespace
}  // namespace ferni::fernihttp::requestbody
