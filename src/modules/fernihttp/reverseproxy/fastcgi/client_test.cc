// The FastCGI client against a scripted application on the other end of a
// local socket: the records a request becomes, and how responses are read
// (header block, status, framing, standard error, ends with and without
// FCGI_END_REQUEST).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "ferni/admin_route_test_support.h"
#include "ferni/process_runtime.h"
#include "lib/net/tcp_conn.h"
#include "modules/fernihttp/handler_error.h"
#include "modules/fernihttp/reverseproxy/fastcgi/client.h"

namespace ferni::fernihttp::reverseproxy::fastcgi {
namespace {

using ferni::testing::RunOnRuntime;

// Plays both ends of a FastCGI exchange over a socket pair, so that what the client sends and how
// it reads a reply can be checked record by record. FakeApp runs the application's end on its own
// thread: it collects the request's records until FCGI_STDIN ends, then writes a canned reply and
// closes. exchange() drives the client on the runtime and gathers what came back in an Outcome,
// and several tests are tables of cases around it. The records may be looked at only after that
// thread has been joined, which records() sees to. Two tests leave the client out and read from a
// streamReader directly.
struct Record {
  RecordType type;
  std::string content;
};

// The default 0xff stands for the padding that paddingFor picks, so a padding of exactly 255 can't
// be asked for. The content length goes into a 16-bit field: content has to stay below 65536
// bytes, or the header would announce fewer bytes than follow.
std::string rec(RecordType type, std::string_view content, uint8_t padding = 0xff) {
  const uint8_t pad = padding == 0xff ? paddingFor(content.size()) : padding;
  std::string out(kHeaderLen, '\0');
  encodeHeader(out.data(), type, 1, static_cast<uint16_t>(content.size()), pad);
  out.append(content);
  out.append(pad, '\0');
  return out;
}
std::string stdout_(std::string_view s) { return rec(RecordType::kStdout, s); }
// The eight zero bytes are the body the protocol gives this record: application status 0, protocol
// status 0 (request complete) and reserved bytes.
std::string endRequest() { return rec(RecordType::kEndRequest, std::string(8, '\0')); }

// The application: reads the request's records up to the end of FCGI_STDIN,
// then writes `reply` and closes.
class FakeApp {
 public:
  // The thread starts in the constructor's body, once the members are initialized, because serve()
  // uses reply_ and records_. fds[1] is copied into the lambda since the array is gone when the
  // constructor returns.
  explicit FakeApp(std::string reply) : reply_(std::move(reply)) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    client_fd_ = fds[0];
    thread_ = std::thread([this, fd = fds[1]] { serve(fd); });
  }
  // Joins first, since the thread still uses the object's members. The descriptor is closed here
  // only if TakeConn did not hand it over.
  ~FakeApp() {
    if (thread_.joinable()) thread_.join();
    if (client_fd_ >= 0) ::close(client_fd_);
  }

  lib::net::ConnPtr TakeConn() {
    const boost::asio::generic::stream_protocol proto(AF_UNIX, SOCK_STREAM);
    // The exchange leaves -1 behind, so the socket alone owns the descriptor and the destructor
    // doesn't close it a second time. Call it once per FakeApp.
    auto conn = lib::net::NewTcpConn(
        lib::net::TcpConn::Socket(ProcessRuntime().LoopAt(0).Executor(), proto, std::exchange(client_fd_, -1)), "app");
    return conn;
  }
  // What arrived (complete once the client has read the response).
  const std::vector<Record>& records() {
    // The join is what allows records_ to be read without a lock: the thread has stopped writing
    // it. It waits for serve() to return, so the client must have ended FCGI_STDIN or closed the
    // connection by then. A second call finds nothing to join.
    if (thread_.joinable()) thread_.join();
    return records_;
  }
  // Strings the content of all FCGI_PARAMS records together before decoding, so a pair would be
  // read correctly even if it ran across two records. Pairs come back as name=value in the order
  // sent; an empty value leaves just the name and the equals sign.
  std::vector<std::string> paramsPairs() {
    std::string all;
    for (const Record& r : records()) {
      if (r.type == RecordType::kParams) all += r.content;
    }
    std::vector<std::string> out;
    size_t i = 0;
    // Decodes one length and moves i past it. Below 128 it is a single byte; otherwise it is four
    // bytes, big-endian, with the top bit of the first as a marker that is masked off: 80 00 01 2c
    // is 300.
    auto len = [&]() -> size_t {
      const auto b = static_cast<unsigned char>(all[i]);
      if (b < 128) return all[i++];
      size_t n = (b & 0x7f) << 24 | static_cast<unsigned char>(all[i + 1]) << 16 |
                 static_cast<unsigned char>(all[i + 2]) << 8 | static_cast<unsigned char>(all[i + 3]);
      i += 4;
      return n;
    };
    while (i < all.size()) {
      // Both lengths stand before both texts, name first. The declarators are evaluated left to
      // right, which the shared i depends on.
      const size_t n = len(), v = len();
      out.push_back(all.substr(i, n) + "=" + all.substr(i + n, v));
      i += n + v;
    }
    return out;
  }

 private:
  void serve(int fd) {
    std::string in;
    char buf[65536];
    bool done = false;
    // A read may end in the middle of a record or bring several, so bytes gather in `in` and only
    // whole records are taken off its front. A closed connection or a failed read ends the loop
    // too, and the reply is still attempted.
    while (!done) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
      while (in.size() >= kHeaderLen) {
        const header h = decodeHeader(in.data());
        // Padding counts towards the record's size on the wire but is left out of the content that
        // is kept.
        const size_t total = kHeaderLen + h.ContentLength + h.PaddingLength;
        if (in.size() < total) break;
        records_.push_back({h.Type, in.substr(kHeaderLen, h.ContentLength)});
        in.erase(0, total);
        // An empty FCGI_STDIN record ends the request body. Replying only after it means the whole
        // request has been recorded before the client sees an answer.
        if (h.Type == RecordType::kStdin && h.ContentLength == 0) done = true;
      }
    }
    // MSG_NOSIGNAL makes writing to a client that has gone a failed send instead of a SIGPIPE,
    // which would end the test program. With an empty reply the connection is just closed.
    if (!reply_.empty()) (void)!::send(fd, reply_.data(), reply_.size(), MSG_NOSIGNAL);
    ::close(fd);
  }

  std::string reply_;
  int client_fd_ = -1;
  std::thread thread_;
  std::vector<Record> records_;
};

// Sets CONTENT_LENGTH in any case, because the client refuses a request without it (see
// RefusesBeforeSending).
envVars baseEnv(std::string length = "0") {
  envVars e;
  e.Set("CONTENT_LENGTH", std::move(length));
  e.Set("REQUEST_METHOD", "GET");
  return e;
}

// `err` is a failure of the request itself and leaves the rest at its defaults. `body_err` comes
// from reading the body, when status, header and the bytes before the error are already filled in.
struct Outcome {
  lib::Error err;
  int status = 0;
  std::string status_text;
  lib::http::Header header;
  std::string body;
  lib::Error body_err;
};

Outcome exchange(FakeApp& app, envVars env, std::string body = {}, lib::log::Logger logger = {}) {
  // The lambda captures nothing and takes everything as parameters: a coroutine keeps its
  // parameters in its own frame, while captures would live in the closure object, which may be
  // gone after a suspension.
  return RunOnRuntime([](FakeApp& app, envVars env, std::string body, lib::log::Logger logger) -> lib::async::Task<Outcome> {
    auto c = std::make_shared<client>(app.TakeConn(), 1, true, logger);
    // Request gets a bare pointer, so `reader` has to stay alive in this frame across the
    // co_await.
    lib::http::BodyPtr reader = lib::http::BodyFromString(body);
    Outcome out;
    lib::Result<lib::http::ResponsePtr> res = co_await c->Request(env, reader.get());
    if (!res) {
      out.err = res.error();
      co_return out;
    }
    out.status = (*res)->status_code;
    out.status_text = (*res)->status;
    out.header = (*res)->header;
    // Whatever arrived before an error stays in out.body; the cases with a reply cut short compare
    // both the partial body and the error.
    out.body_err = co_await lib::http::ReadAll(*(*res)->body, out.body);
    (*res)->body->Close();
    co_return out;
  }(app, std::move(env), std::move(body), std::move(logger)));
}

TEST(FastCGIClient, RequestRecords) {
  struct Case {
    size_t body;
    std::vector<size_t> stdin_records;
  };
  // Bodies on either side of the 65500 bytes that one record takes. 65501 bytes go as 65500 and 1,
  // and 200000 as three full records and 3500, each time followed by the empty record that ends
  // the stream. An empty body is that empty record alone.
  const Case cases[] = {{0, {0}}, {65500, {65500, 0}}, {65501, {65500, 1, 0}}, {200000, {65500, 65500, 65500, 3500, 0}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    FakeApp app(stdout_("Status: 204\r\n\r\n") + endRequest());
    const std::string body(c.body, 'b');
    Outcome out = exchange(app, baseEnv(std::to_string(c.body)), body);
    ASSERT_FALSE(out.err) << out.err.message();
    EXPECT_EQ(out.status, 204);
    const std::vector<Record>& recs = app.records();
    // Begin, parameters and input make at least three records; stopping here keeps recs[0] from
    // being read out of an empty vector.
    ASSERT_GE(recs.size(), 3u);
    EXPECT_EQ(recs[0].type, RecordType::kBeginRequest);
    // The explicit size is needed because the text contains NUL bytes. In the protocol's layout
    // this is role 1 (responder) in two bytes, flags 0 (the application closes the connection
    // afterwards) and five reserved bytes.
    EXPECT_EQ(recs[0].content, std::string("\0\1\0\0\0\0\0\0", 8));
    std::vector<size_t> params, stdin_;
    std::string got_body;
    for (const Record& r : recs) {
      if (r.type == RecordType::kParams) params.push_back(r.content.size());
      if (r.type == RecordType::kStdin) {
        stdin_.push_back(r.content.size());
        got_body += r.content;
      }
    }
    // The parameter stream is ended by an empty record just as the input is.
    EXPECT_EQ(params.back(), 0u);
    EXPECT_EQ(stdin_, c.stdin_records);
    EXPECT_EQ(got_body, body);
  }
}

TEST(FastCGIClient, PairLengths) {
  FakeApp app(stdout_("\r\n") + endRequest());
  envVars env = baseEnv();
  // 127 is the longest name whose length fits in one byte and 128 the first that needs four. The
  // 300-byte value below needs four as well, and the empty value is a length of 0 with no text.
  env.Set(std::string(127, 'a'), "short");
  env.Set(std::string(128, 'b'), std::string(300, 'v'));
  env.Set("EMPTY", "");
  Outcome out = exchange(app, std::move(env));
  ASSERT_FALSE(out.err) << out.err.message();
  const std::vector<std::string> pairs = app.paramsPairs();
  EXPECT_EQ(pairs, (std::vector<std::string>{"CONTENT_LENGTH=0", "REQUEST_METHOD=GET", std::string(127, 'a') + "=short",
                                             std::string(128, 'b') + "=" + std::string(300, 'v'), "EMPTY="}));
  // A 128-byte name is written with four length bytes, the first 0x80.
  const std::string& params = app.records()[1].content;
  // Both lengths of this pair take four bytes (128 and 300), so the name's length starts eight
  // bytes before the name.
  const size_t at = params.find(std::string(128, 'b'));
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(params.substr(at - 8, 4), std::string("\x80\0\0\x80", 4));
}

TEST(FastCGIClient, ManyPairsFillRecordsWithWholePairs) {
  FakeApp app(stdout_("\r\n") + endRequest());
  envVars env = baseEnv();
  // Each pair takes 1010 to 1012 bytes: a name of 5 to 7, a value of 1000, and one and four bytes
  // of length. With the two pairs of baseEnv that makes 202326 bytes, more than the 196500 that
  // three records of 65500 hold, hence four records and 202 pairs below.
  for (int i = 0; i < 200; ++i) env.Set("VAR_" + std::to_string(i), std::string(1000, 'v'));
  Outcome out = exchange(app, std::move(env));
  ASSERT_FALSE(out.err) << out.err.message();
  int params = 0;
  for (const Record& r : app.records()) {
    // The empty record that ends the stream is not counted, and back() must not be called on it.
    if (r.type != RecordType::kParams || r.content.empty()) continue;
    ++params;
    EXPECT_LE(r.content.size(), kMaxWrite);
    // Each record ends on a pair boundary: its last pair is a whole one.
    EXPECT_EQ(r.content.back(), 'v');
  }
  EXPECT_EQ(params, 4);
  EXPECT_EQ(app.paramsPairs().size(), 202u);
}

TEST(FastCGIClient, RefusesBeforeSending) {
  struct Case {
    // Unset and empty are separate cases: nullopt leaves CONTENT_LENGTH out of the environment
    // altogether.
    std::optional<std::string> length;
    std::string extra_value;  // of one more variable
    int status;
    std::string message;
  };
  const std::string no_length =
      "request body has no known length; increase request_buffers so the body can be buffered in full to determine it";
  // In the last case the name has 4 bytes and the value 65500, hence the 65504 in the message,
  // which leaves out the length bytes.
  const Case cases[] = {
      {std::nullopt, "", 411, no_length},
      {"", "", 411, no_length},
      {"-1", "", 411, no_length},
      {"12x", "", 411, "request body length is not a valid CONTENT_LENGTH: "},
      // A value that no record could hold is not cut: the request is refused.
      {"0", std::string(65500, 'x'), 431, "fastcgi parameter LONG is too long: 65504 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // No reply is needed: once the refused request's connection is closed, the application's read
    // ends and its thread can be joined.
    FakeApp app("");
    envVars env;
    if (c.length) env.Set("CONTENT_LENGTH", *c.length);
    if (!c.extra_value.empty()) env.Set("LONG", c.extra_value);
    Outcome out = exchange(app, std::move(env));
    ASSERT_TRUE(out.err);
    const HandlerError* he = AsHandlerError(out.err);
    ASSERT_NE(he, nullptr);
    EXPECT_EQ(he->status_code, c.status);
    // Compared as a prefix, so that a message can go on with detail, as it may after the colon in
    // the 12x case.
    EXPECT_TRUE(he->err.message().starts_with(c.message)) << he->err.message();
  }
  // A long pair that still fits in one record goes whole.
  FakeApp app(stdout_("\r\n") + endRequest());
  envVars env = baseEnv();
  // 65488 bytes of value, 4 of name, one length byte for the name and four for the value make
  // 65497, just within the 65500 of a record. The 5 in the check below is for the name and equals
  // sign of the decoded pair.
  env.Set("LONG", std::string(65500 - 4 - 4 - 4, 'x'));
  Outcome out = exchange(app, std::move(env));
  ASSERT_FALSE(out.err) << out.err.message();
  EXPECT_EQ(app.paramsPairs().back().size(), 5 + 65488u);
}

TEST(FastCGIClient, Responses) {
  struct Case {
    std::string name;
    std::string reply;
    std::string method = "GET";
    // expected
    std::string err;  // of the request
    // Checked only when `err` is empty, so the error cases leave this field and those after it at
    // their defaults.
    int status = 0;
    std::string status_text;
    std::string body;
    std::string body_err;
  };
  const std::string end = endRequest();
  const std::string stderr_rec = rec(RecordType::kStderr, "warning: x");
  // The long header is cut to 60000 bytes because a record carries at most 65535; its name, value
  // and line end come in three records and must parse as one line. A body shorter than its
  // Content-Length fails only at its end, with abc already delivered, while bytes beyond the
  // length are dropped without an error. HEAD and 204 responses carry no body, so their length of
  // 10 is not waited for.
  const Case cases[] = {
      {"status with text", stdout_("Status: 404 Not Found\r\nX-A: 1\r\n\r\nnope") + end, "GET", "", 404, "Not Found",
       "nope"},
      {"status alone", stdout_("Status: 404\r\n\r\n") + end, "GET", "", 404, "", ""},
      {"status not a number", stdout_("Status: abc\r\n\r\n") + end, "GET", "strconv"},
      {"location means a redirect", stdout_("Location: /x\r\n\r\n") + end, "GET", "", 302, "", ""},
      {"plain lines and no status", stdout_("Content-Type: text/plain\n\nbody") + end, "GET", "", 200, "", "body"},
      {"header block ended by the end of the data", stdout_("X-A: 1\r\n") + end, "GET", "", 200, "", ""},
      {"header block across records", stdout_("X-Long: ") + stdout_(std::string(70000 - 8, 'h').substr(0, 60000)) +
                                          stdout_("\r\n\r\nafter") + end,
       "GET", "", 200, "", "after"},
      {"stderr between stdout records stays out of the body",
       stdout_("Content-Length: 6\r\n\r\nab") + stderr_rec + stdout_("cdef") + end, "GET", "", 200, "", "abcdef"},
      {"shorter than its length", stdout_("Content-Length: 10\r\n\r\nabc") + end, "GET", "", 200, "", "abc",
       "unexpected EOF"},
      {"longer than its length", stdout_("Content-Length: 3\r\n\r\nabcdef") + end, "GET", "", 200, "", "abc"},
      {"head is not held to its length", stdout_("Content-Length: 10\r\n\r\n") + end, "HEAD", "", 200, "", ""},
      {"204 is not held to its length", stdout_("Status: 204\r\nContent-Length: 10\r\n\r\n") + end, "GET", "", 204,
       "", ""},
      {"chunked", stdout_("Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n") + end, "GET", "", 200,
       "", "abcde"},
      {"padding skipped", rec(RecordType::kStdout, "X-A: 1\r\n\r\nhi", 5) + end, "GET", "", 200, "", "hi"},
      {"closed on a record boundary without an end", stdout_("\r\npartial"), "GET", "", 200, "", "partial",
       "fcgi: connection closed before FCGI_END_REQUEST"},
      {"closed inside a record header", stdout_("\r\npartial") + end.substr(0, 3), "GET", "", 200, "", "partial",
       "fcgi: connection closed before FCGI_END_REQUEST"},
      {"closed before any data", "", "GET", "fcgi: connection closed before FCGI_END_REQUEST"},
      {"bad version", std::string("\x02\x06\0\1\0\0\0\0", 8), "GET", "fcgi: invalid header version"},
      {"malformed header line", stdout_("no colon here\r\n\r\n") + end, "GET", "malformed MIME header line: no colon here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeApp app(c.reply);
    envVars env = baseEnv();
    // Replaces the GET of baseEnv. The HEAD case depends on it, since exchange() gives the client
    // the method only through the environment.
    env.Set("REQUEST_METHOD", c.method);
    Outcome out = exchange(app, std::move(env));
    if (!c.err.empty()) {
      // A prefix is enough here too, which lets the bad status case name just the start of the
      // number parser's message.
      EXPECT_TRUE(out.err.message().starts_with(c.err)) << out.err.message();
      continue;
    }
    ASSERT_FALSE(out.err) << out.err.message();
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.status_text, c.status_text);
    EXPECT_EQ(out.body, c.body);
    EXPECT_EQ(out.body_err ? out.body_err.message() : "", c.body_err);
  }
}

TEST(FastCGIClient, PostsForms) {
  const std::string path = ::testing::TempDir() + "/fcgi-form.txt";
  {
    std::FILE* f = std::fopen(path.c_str(), "w");
    std::fputs("file body", f);
    std::fclose(f);
  }
  for (bool with_file : {false, true}) {
    SCOPED_TRACE(with_file);
    FakeApp app(stdout_("\r\n") + endRequest());
    client::FormValues values;
    values["a"] = {"1", "x y"};
    std::map<std::string, std::string> files;
    files["upload"] = path;
    lib::Result<lib::http::ResponsePtr> res = RunOnRuntime(
        [](FakeApp& app, bool with_file, client::FormValues values,
           std::map<std::string, std::string> files) -> lib::async::Task<lib::Result<lib::http::ResponsePtr>> {
          auto c = std::make_shared<client>(app.TakeConn(), 1, false, lib::log::Logger());
          // The environment starts empty, so the content type and length checked below are the
          // ones that PostForm and PostFile put there.
          envVars env;
          if (with_file) co_return co_await c->PostFile(env, values, files);
          co_return co_await c->PostForm(env, values);
        }(app, with_file, values, files));
    ASSERT_TRUE(res) << res.error().message();
    std::string body, type, length;
    for (const Record& r : app.records()) {
      if (r.type == RecordType::kStdin) body += r.content;
    }
    for (const std::string& p : app.paramsPairs()) {
      if (p.starts_with("CONTENT_TYPE=")) type = p.substr(13);
      if (p.starts_with("CONTENT_LENGTH=")) length = p.substr(15);
    }
    // Checked for both kinds against the bytes that arrived, so a miscount of the multipart
    // framing would show.
    EXPECT_EQ(length, std::to_string(body.size()));
    if (!with_file) {
      EXPECT_EQ(type, "application/x-www-form-urlencoded");
      EXPECT_EQ(body, "a=1&a=x+y");
      continue;
    }
    ASSERT_TRUE(type.starts_with("multipart/form-data; boundary=")) << type;
    // 30 is the length of the prefix matched above. The boundary isn't known beforehand, so the
    // expected body is built around the one announced.
    const std::string b = type.substr(30);
    // The file's part comes after the plain values and names only fcgi-form.txt, without its
    // directory.
    EXPECT_EQ(body, "--" + b + "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--" + b +
                        "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx y\r\n--" + b +
                        "\r\nContent-Disposition: form-data; name=\"upload\"; filename=\"fcgi-form.txt\"\r\n"
                        "Content-Type: application/octet-stream\r\n\r\nfile body\r\n--" + b + "--\r\n");
  }
}

TEST(FastCGIClient, StandardErrorIsCapped) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  std::string wire;
  // Three records because one can't hold more than 65535 bytes; together they bring 90000, which
  // is over the cap.
  for (int i = 0; i < 3; ++i) wire += rec(RecordType::kStderr, std::string(30000, 'e'));
  wire += stdout_("data") + endRequest();
  // Sent from a thread because the socket's buffer may not hold it all, and send would then block
  // until the reader below takes some. The thread borrows wire and fds, so it has to be joined
  // before they go out of scope.
  std::thread writer([&] {
    (void)!::send(fds[1], wire.data(), wire.size(), MSG_NOSIGNAL);
    ::close(fds[1]);
  });
  const boost::asio::generic::stream_protocol proto(AF_UNIX, SOCK_STREAM);
  lib::net::ConnPtr conn =
      lib::net::NewTcpConn(lib::net::TcpConn::Socket(ProcessRuntime().LoopAt(0).Executor(), proto, fds[0]), "app");
  struct Got {
    std::string data;
    size_t kept = 0, dropped = 0;
  };
  // Text past the cap must still be taken off the wire, or the stdout record behind it would not
  // be reached. Kept and dropped bytes together have to account for all 90000.
  Got got = RunOnRuntime([](lib::net::Conn& c) -> lib::async::Task<Got> {
    streamReader r(c);
    Got g;
    lib::Error err = co_await lib::http::ReadAll(r, g.data);
    (void)err;
    g.kept = r.stderrText().size();
    g.dropped = r.stderrDropped();
    co_return g;
  }(*conn));
  writer.join();
  EXPECT_EQ(got.data, "data");
  EXPECT_EQ(got.kept, kMaxStderr);
  EXPECT_EQ(got.dropped, 90000 - kMaxStderr);
}

// What is buffered is read without waiting, across padding and standard
// error records; a record header cut short waits for the rest.
TEST(FastCGIClient, BufferedRecordsAreReadWithoutWaiting) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  const std::string second = stdout_("cd");
  // Ends three bytes into the header of the second stdout record, behind a complete standard error
  // record.
  const std::string first = stdout_("ab") + rec(RecordType::kStderr, "e") + second.substr(0, 3);
  const std::string rest = second.substr(3) + endRequest();
  std::promise<void> gap;
  std::future<void> gap_seen = gap.get_future();
  std::thread writer([&] {
    (void)!::send(fds[1], first.data(), first.size(), MSG_NOSIGNAL);
    // Holds the rest back until the reader has met the cut. Sent at once, it could arrive early
    // and the expected wait would turn into cd.
    gap_seen.wait();
    (void)!::send(fds[1], rest.data(), rest.size(), MSG_NOSIGNAL);
    ::close(fds[1]);
  });
  const boost::asio::generic::stream_protocol proto(AF_UNIX, SOCK_STREAM);
  lib::net::ConnPtr conn =
      lib::net::NewTcpConn(lib::net::TcpConn::Socket(ProcessRuntime().LoopAt(0).Executor(), proto, fds[0]), "app");
  const std::string log = RunOnRuntime([&gap](lib::net::Conn& c) -> lib::async::Task<std::string> {
    streamReader r(c);
    std::string log;
    char buf[64];
    // Turns a result into text right away, because the bytes lie in the one buf that the next read
    // overwrites.
    auto said = [&](const lib::Result<std::size_t>& n) {
      if (n.ok()) return std::string(buf, *n);
      return std::string(lib::Is(n.error(), lib::ErrEOF()) ? "end" : n.error().message());
    };
    // An empty optional means that nothing can be returned from what is buffered; it is neither an
    // end nor an error.
    auto now = [&] {
      std::optional<lib::Result<std::size_t>> n = r.ReadNow(buf);
      return n ? said(*n) : std::string("wait");
    };
    log += now() + "|";  // nothing read yet
    lib::Result<std::size_t> n = co_await r.Read(buf);
    log += said(n) + "|";
    // Passes over the padding and the standard error record, then stops at the three bytes of
    // header.
    log += now() + "|";
    // Has to stand between the two reads: any earlier and the check above could find the rest
    // already there, any later and the Read below would wait for bytes that are not sent.
    gap.set_value();
    n = co_await r.Read(buf);
    log += said(n) + "|";
    log += now() + "|" + r.stderrText();
    co_return log;
  }(*conn));
  writer.join();
  EXPECT_EQ(log, "wait|ab|wait|cd|end|e");
}

TEST(FastCGIClient, MissingEndRequestIsAnUnexpectedEnd) {
  FakeApp app(stdout_("Content-Type: text/plain\r\n\r\nhalf of it"));
  // The header block is whole, so the request succeeds and the lost end shows only when the body
  // is read. The error is matched by kind here, while Responses compares its text.
  Outcome out = exchange(app, baseEnv());
  ASSERT_FALSE(out.err);
  EXPECT_TRUE(lib::Is(out.body_err, lib::ErrUnexpectedEOF()));
}

}  // namespace
}  // namespace ferni::fernihttp::reverseproxy::fastcgi
