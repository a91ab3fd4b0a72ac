#include "lib/http/request.h"

#include "lib/base/format.h"

namespace ferni::lib::http {

namespace {

// Text members are copied through one out-of-line function each: inlined,
// every string assignment is a few hundred bytes of code, and a request is
// copied on the proxy's road, where code that misses the instruction cache
// costs more than the calls.
[[gnu::noinline]] void copyText(std::string& to, const std::string& from) { to = from; }
void copyURL(URL& to, const URL& from) {
  // (Every member: a member added to URL must be added here.)
  static_assert(sizeof(URL) == 8 * sizeof(std::string) + sizeof(std::optional<UserInfo>) + 8);
  copyText(to.scheme, from.scheme);
  copyText(to.opaque, from.opaque);
  to.user = from.user;
  copyText(to.host, from.host);
  copyText(to.path, from.path);
  copyText(to.raw_path, from.raw_path);
  to.omit_host = from.omit_host;
  to.force_query = from.force_query;
  copyText(to.raw_query, from.raw_query);
  copyText(to.fragment, from.fragment);
  copyText(to.raw_fragment, from.raw_fragment);
}

}  // namespace

Request::Request(const Request& other) { *this = other; }

Request& Request::operator=(const Request& other) {
  if (this == &other) return *this;
  other.Context();  // copies share one context
  copyText(method, other.method);
  copyURL(url, other.url);
  copyText(request_uri, other.request_uri);
  copyText(proto, other.proto);
  proto_major = other.proto_major;
  proto_minor = other.proto_minor;
  header = other.header;
  copyText(host, other.host);
  content_length = other.content_length;
  transfer_encoding = other.transfer_encoding;
  close = other.close;
  copyText(remote_addr, other.remote_addr);
  copyText(local_addr, other.local_addr);
  tls = other.tls;
  trailer = other.trailer;
  body = other.body;
  extension = other.extension;
  ctx_ = other.ctx_;
  ctx_source_ = nullptr;
  return *this;
}

const async::Ctx& Request::Context() const {
  if (ctx_source_) {
    RequestCtxSource* source = ctx_source_;
    ctx_source_ = nullptr;
    ctx_ = source->MakeRequestCtx();
  }
  return ctx_;
}

void Request::SetContext(async::Ctx ctx) {
  ctx_ = std::move(ctx);
  ctx_source_ = nullptr;
}

void Request::SetCtxSource(RequestCtxSource* source) { ctx_source_ = source; }

bool Request::ExpectsContinue() const { return header.HasToken("Expect", "100-continue"); }

Result<Request> NewRequest(std::string_view method, std::string_view url, BodyPtr body) {
  if (method.empty()) method = "GET";
  for (char c : method)
    if (!IsTokenChar(static_cast<unsigned char>(c))) return Errorf("http: invalid method %q", std::string(method));
  auto u = ParseURL(url);
  if (!u.ok()) return u.error();
  Request r;
  r.method = std::string(method);
  r.url = std::move(*u);
  r.host = r.url.host;
  if (body) {
    r.body = std::move(body);
    r.content_length = -1;
  }
  return r;
}

bool IsSafeMethod(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

}  // namespace ferni::lib::http
