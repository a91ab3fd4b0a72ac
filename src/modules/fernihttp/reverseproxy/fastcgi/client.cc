/*
 * Writes one FastCGI request to a connection and hands back the reader for the application's
 * answer. Get, Head, Options and Post fill in the method and length variables and go through
 * Request, while Do checks the variables and sends the records. Do takes the body's size from
 * CONTENT_LENGTH, so that variable must be set first. Writer and reader share conn_, and so do the
 * deadlines, which have to be set before the exchange they are meant to limit.
 */
#include "modules/fernihttp/reverseproxy/fastcgi/client.h"

#include "lib/base/format.h"
#include "lib/base/strconv.h"
#include "lib/base/strings.h"
#include "modules/fernihttp/handler_error.h"
#include "modules/fernihttp/reverseproxy/fastcgi/writer.h"

namespace ferni::fernihttp::reverseproxy::fastcgi {

namespace {

const lib::Error& errNoLength() {
  static const lib::Error kErr = lib::Error::Lasting(
      "request body has no known length; increase request_buffers so the body can be buffered in full to determine "
      "it");
  return kErr;
}

const lib::Error& errInvalidLength() {
  static const lib::Error kErr = lib::Error::Lasting("request body length is not a valid CONTENT_LENGTH");
  return kErr;
}

}  // namespace

// The reader is built from conn_, so conn_ must stay declared before reader_ in the class: members
// are initialised in declaration order.
client::client(lib::net::ConnPtr conn, uint16_t request_id, bool capture_stderr, lib::log::Logger logger)
    : conn_(std::move(conn)),
      req_id_(request_id),
      capture_stderr_(capture_stderr),
      logger_(std::move(logger)),
      reader_(conn_) {}

lib::Error client::SetReadTimeout(lib::Duration d) {
  // Zero returns early and leaves a deadline set before in force.
  if (d.Nanoseconds() == 0) return {};
  read_deadline_ = lib::async::Clock::now() + d.ToChrono();
  conn_.SetReadDeadline(read_deadline_);
  return {};
}

lib::Error client::SetWriteTimeout(lib::Duration d) {
  if (d.Nanoseconds() == 0) return {};
  conn_.SetWriteDeadline(lib::async::Clock::now() + d.ToChrono());
  return {};
}

lib::async::Task<lib::Result<streamReader*>> client::Do(const envVars& env, lib::http::Reader* body) {
  // A missing or empty length, and a negative one such as "-1", give the "no known length" error;
  // text such as "abc" gives the invalid one with the parse error wrapped in. All are status 411.
  const std::optional<std::string_view> cl = env.Get("CONTENT_LENGTH");
  if (!cl || cl->empty()) co_return fernihttp::Error(411, errNoLength());
  lib::Result<int64_t> length = lib::ParseInt(*cl, 10, 64);
  if (!length) co_return fernihttp::Error(411, lib::Errorf("%w: %w", errInvalidLength(), length.error()));
  if (*length < 0) co_return fernihttp::Error(411, errNoLength());
  // A pair the application cannot read in one record is refused before
  // anything is sent, rather than cut.
  for (std::size_t i = 0; i < env.size(); ++i) {
    if (env.wireLen(i) <= kMaxWrite) continue;
    const envVars::Item pair = env[i];
    co_return fernihttp::Error(431, lib::Errorf("fastcgi parameter %s is too long: %d bytes", pair.first,
                                                static_cast<int64_t>(pair.first.size() + pair.second.size())));
  }

  // A small request is laid out whole before its one write.
  streamWriter w(conn_, req_id_);
  w.putRecord(RecordType::kBeginRequest, beginRequestBody());
  // next carries the position from putPairs to writePairs, which goes on with the pairs that did
  // not fit.
  if (std::size_t next = 0; !w.putPairs(env, next)) {
    if (lib::Error err = co_await w.writePairs(env, next)) co_return err;
  }
  // Switched even without a body, because FastCGI marks the end of standard input with an empty
  // record of this type.
  w.setType(RecordType::kStdin);
  // NoBody is a shared object recognised by its address; it is treated like a null body.
  if (body != nullptr && body != lib::http::NoBody().get()) {
    if (lib::Error err = co_await w.copyFrom(*body, *length)) co_return err;
  }
  w.FlushStream();
  lib::Error err;
  // sendNow returns false when it could not settle the write at once, and only then is the
  // coroutine Flush awaited.
  if (!w.sendNow(err)) err = co_await w.Flush();
  if (err) co_return err;
  // Points into this client, so the client must outlive every use of the reader.
  co_return &reader_;
}

// These only set variables before the exchange: no coroutine of their own.
lib::async::Task<lib::Result<lib::http::ResponsePtr>> client::Get(envVars& env, lib::http::Reader* body,
                                                                  int64_t length) {
  // Written into the caller's own env, which the returned task goes on using by reference: env and
  // body must live until that task is done.
  env.Set("REQUEST_METHOD", "GET");
  env.Set("CONTENT_LENGTH", std::to_string(length));
  return Request(env, body);
}

lib::async::Task<lib::Result<lib::http::ResponsePtr>> client::Head(envVars& env) {
  env.Set("REQUEST_METHOD", "HEAD");
  // An explicit "0" is needed because Do refuses a request with no length, even one without a
  // body.
  env.Set("CONTENT_LENGTH", "0");
  return Request(env, nullptr);
}

lib::async::Task<lib::Result<lib::http::ResponsePtr>> client::Options(envVars& env) {
  env.Set("REQUEST_METHOD", "OPTIONS");
  env.Set("CONTENT_LENGTH", "0");
  return Request(env, nullptr);
}

lib::async::Task<lib::Result<lib::http::ResponsePtr>> client::Post(envVars& env, std::string_view method,
                                                                   std::string_view body_type,
                                                                   lib::http::Reader* body, int64_t length) {
  std::string m = lib::ToUpperASCII(method);
  // This path does not send GET: an empty method or "get" becomes "POST", while "put" is sent as
  // "PUT".
  if (m.empty() || m == "GET") m = "POST";
  env.Set("REQUEST_METHOD", m);
  env.Set("CONTENT_LENGTH", std::to_string(length));
  env.Set("CONTENT_TYPE", body_type.empty() ? std::string_view("application/x-www-form-urlencoded") : body_type);
  return Request(env, body);
}

}  // namespace ferni::fernihttp::reverseproxy::fastcgi
