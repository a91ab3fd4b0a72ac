#include "lib/http/request.h"

#include "lib/base/format.h"

namespace ferni::lib::http {

Request::Request(const Request& other) { *this = other; }

Request& Request::operator=(const Request& other) {
  if (this == &other) return *this;
  other.Context();  // copies share one context
  method = other.method;
  url = other.url;
  request_uri = other.request_uri;
  proto = other.proto;
  proto_major = other.proto_major;
  proto_minor = other.proto_minor;
  header = other.header;
  host = other.host;
  content_length = other.content_length;
  transfer_encoding = other.transfer_encoding;
  close = other.close;
  remote_addr = other.remote_addr;
  local_addr = other.local_addr;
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
