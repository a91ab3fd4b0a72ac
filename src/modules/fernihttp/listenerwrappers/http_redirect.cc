#include "modules/fernihttp/listenerwrappers/http_redirect.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>

#include "ferni/register.h"
#include "lib/http/h1/h1_parser.h"
#include "lib/http/request.h"
#include "lib/net/forwarding_conn.h"
#include "modules/fernihttp/conn_layer.h"

namespace ferni::fernihttp {

namespace net = lib::net;
using lib::async::Task;

namespace {

constexpr int64_t kDefaultMaxHeaderBytes = 1 << 20;
// How much of a plain request is read at a time.
constexpr std::size_t kReadChunk = 4096;
// The openings of plain HTTP requests; a TLS record never starts like these.
constexpr std::size_t kSniffLen = 5;
constexpr std::array<std::string_view, 5> kHTTPOpenings = {"GET /", "HEAD ", "POST ", "PUT /", "OPTIO"};

// The bytes a Host value may hold: it ends up in the Location header.
constexpr std::array<bool, 256> kHostByte = [] {
  std::array<bool, 256> t{};
  for (unsigned char c :
       std::string_view("!$%&'()*+,-.0123456789:;=ABCDEFGHIJKLMNOPQRSTUVWXYZ[]_abcdefghijklmnopqrstuvwxyz~"))
    t[c] = true;
  return t;
}();

bool validHost(std::string_view host) {
  return !host.empty() && std::all_of(host.begin(), host.end(), [](unsigned char c) { return kHostByte[c]; });
}

// Decides on its first read whether the peer speaks plain HTTP: if so, reads
// the request head, answers with the redirect and fails the read; else every
// byte passes, the first ones without a copy when the reader's buffer holds
// them.
class HTTPRedirectConn : public net::ForwardingConn {
 public:
  HTTPRedirectConn(net::ConnPtr below, int64_t limit) : ForwardingConn(std::move(below)), limit_(limit) {}

  Task<lib::Result<std::size_t>> ReadSome(std::span<char> buf) override {
    if (passing_) return next_->ReadSome(buf);
    return firstReads(buf);
  }
  bool InputPending() const override { return Buffered() || next_->InputPending(); }
  bool Buffered() const { return held_off_ < held_.size(); }

 private:
  Task<lib::Result<std::size_t>> firstReads(std::span<char> buf) {
    if (once_) co_return takeHeld(buf);
    once_ = true;
    // A reader's buffer too small for the sniffed bytes gets them in turns.
    std::array<char, kSniffLen> small;
    std::span<char> into = buf.size() >= kSniffLen ? buf : std::span<char>(small);
    std::size_t have = 0;
    while (have < kSniffLen) {
      lib::Result<std::size_t> n = co_await next_->ReadSome(into.subspan(have));
      if (!n.ok()) co_return n;
      have += *n;
    }
    const std::string_view opening(into.data(), kSniffLen);
    if (std::find(kHTTPOpenings.begin(), kHTTPOpenings.end(), opening) != kHTTPOpenings.end())
      co_return co_await redirect(std::string(into.data(), have));
    if (into.data() == buf.data()) {
      passing_ = true;
      co_return have;
    }
    held_.assign(into.data(), have);
    co_return takeHeld(buf);
  }

  std::size_t takeHeld(std::span<char> buf) {
    const std::size_t n = std::min(buf.size(), held_.size() - held_off_);
    std::memcpy(buf.data(), held_.data() + held_off_, n);
    held_off_ += n;
    if (held_off_ == held_.size()) {
      held_.clear();
      held_off_ = 0;
      passing_ = true;
    }
    return n;
  }

  // data: what was read so far. Only the first limit_ bytes count.
  Task<lib::Error> redirect(std::string data) {
    const std::size_t limit = limit_ > 0 ? static_cast<std::size_t>(limit_) : 0;
    const lib::Error unreadable("couldn't read HTTP request");
    if (data.size() > limit) data.resize(limit);
    lib::http::H1Limits limits;
    limits.max_header_bytes = limit;
    lib::http::H1HeadScanner scanner;
    for (;;) {
      const auto state = scanner.Scan(data, limits);
      if (state == lib::http::H1HeadScanner::State::kComplete) break;
      if (state == lib::http::H1HeadScanner::State::kError || data.size() >= limit) co_return unreadable;
      const std::size_t old = data.size();
      const std::size_t room = std::min(kReadChunk, limit - old);
      data.resize(old + room);
      lib::Result<std::size_t> n = co_await next_->ReadSome(std::span<char>(data.data() + old, room));
      if (!n.ok()) co_return unreadable;
      data.resize(old + *n);
    }
    lib::http::Request req;
    lib::http::H1Framing framing;
    if (lib::http::ParseRequestHead(std::string_view(data).substr(0, scanner.HeadSize()), limits, req, framing))
      co_return unreadable;
    // Without a usable host there is nowhere to send the client.
    if (!validHost(req.host)) co_return unreadable;

    std::string response = "HTTP/1.0 308 Permanent Redirect\r\nLocation: https://";
    response += req.host;
    if (req.request_uri != "*") response += req.url.RequestURI();
    response += "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    if (co_await next_->Write(std::span<const char>(response))) co_return lib::Error("couldn't write HTTP->HTTPS redirect");
    (void)co_await next_->CloseWrite();
    co_return lib::Error("redirected HTTP request on HTTPS port");
  }

  int64_t limit_;
  bool once_ = false;
  bool passing_ = false;
  // Sniffed bytes that did not fit the reader's buffer.
  std::string held_;
  std::size_t held_off_ = 0;
};

class HTTPRedirectListener final : public LayeringListener {
 public:
  HTTPRedirectListener(std::shared_ptr<net::Listener> l, int64_t limit)
      : LayeringListener(std::move(l)), limit_(limit) {}

 protected:
  net::ConnPtr layer(net::ConnPtr conn) override { return MakeLayer<HTTPRedirectConn>(std::move(conn), limit_); }

 private:
  int64_t limit_;
};

}  // namespace

FERNI_REGISTER_MODULE(HTTPRedirectListenerWrapper);

ModuleInfo HTTPRedirectListenerWrapper::FerniModule() const {
  return MakeModuleInfo<HTTPRedirectListenerWrapper>("ferni.listeners.http_redirect");
}

std::shared_ptr<lib::net::Listener> HTTPRedirectListenerWrapper::WrapListener(std::shared_ptr<lib::net::Listener> l) {
  return std::make_shared<HTTPRedirectListener>(std::move(l),
                                                max_header_bytes == 0 ? kDefaultMaxHeaderBytes : max_header_bytes);
}

Error HTTPRedirectListenerWrapper::UnmarshalVoviridod(ferniconfig::voviridod::Dispenser&) { return {}; }

}  // namespace ferni::fernihttp
