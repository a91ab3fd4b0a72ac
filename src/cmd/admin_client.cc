/*
 * Sends one HTTP request to the admin endpoint and works out which address that endpoint has.
 * AdminAPIRequest turns the address into an AdminTarget, starts the send coroutine on an executor
 * of the process runtime and blocks on a future until it finishes. The request URL only shapes the
 * Host and Origin headers, because the transport's dial function ignores it and connects to the
 * target through dialAdmin. DetermineAdminAPIAddress is independent of this path: it chooses an
 * address string without parsing it, so a malformed one is reported only when a request is made.
 */
#include "cmd/admin_client.h"

#include <sys/socket.h>
#include <unistd.h>

#include "cmd/config_loading.h"
#include "ferni/admin.h"
#include "ferni/admin_config.h"
#include "ferni/network_address.h"
#include "ferni/process_runtime.h"
#include "lib/async/spawn.h"
#include "lib/base/format.h"
#include "lib/base/strconv.h"
#include "lib/http/client/client.h"
#include "lib/http/client/transport.h"
#include "lib/http/client/transport_dial.h"
#include "lib/json/record.h"
#include "lib/net/tcp_conn.h"

namespace ferni::cmd {

namespace http = lib::http;
namespace async = lib::async;

namespace {

// Where every connection of the request goes, whatever host the URL names.
struct AdminTarget {
  std::string network;
  std::string address;  // host:port, socket path or descriptor number
  std::string origin;   // scheme and authority of the request URL
  // False for unix sockets and descriptors, whose origin is a placeholder rather than an address
  // the client really used.
  bool send_origin = true;
};

Result<AdminTarget> adminTarget(std::string_view address) {
  Result<NetworkAddress> parsed = ParseNetworkAddressWithDefaults(address, "tcp", 0);
  if (!parsed) return lib::Errorf("invalid admin address %s: %v", address, parsed.error());
  if (parsed->PortRangeSize() > 1)
    return lib::Errorf("invalid admin address %s: %v", address,
                       Error("the address names a range of ports; it must name one"));
  AdminTarget t;
  t.network = parsed->Network;
  if (parsed->IsUnixNetwork()) {
    // A suffix such as "|0220" is cut off here, since connecting needs the bare path.
    Result<UnixSocketPath> socket = SplitUnixSocketPermissionsBits(parsed->Host);
    if (!socket) return socket.error();
    t.address = socket->path;
    t.origin = "http://127.0.0.1";
    t.send_origin = false;
  } else if (parsed->IsFdNetwork()) {
    t.address = parsed->Host;
    t.origin = "http://127.0.0.1";
    t.send_origin = false;
  } else {
    t.address = parsed->JoinHostPort(0);
    t.origin = "http://" + t.address;
  }
  return t;
}

// A connection over a copy of an inherited, connected socket descriptor.
Result<lib::net::ConnPtr> adoptDescriptor(const boost::asio::any_io_executor& ex, std::string_view number) {
  // The limit of 32 bits lets the value be cast to int below without truncation.
  Result<int64_t> fd = lib::ParseInt(number, 10, 32);
  if (!fd || *fd < 0) return lib::Errorf("invalid file descriptor %q", number);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // Supplies the address family that assign needs, and fails early when the number is not an open
  // socket.
  if (::getsockname(static_cast<int>(*fd), reinterpret_cast<sockaddr*>(&ss), &len) != 0)
    return lib::SysErrorFromErrno("getsockname", lib::Sprintf("fd/%d", *fd));
  // Closing the connection closes only this copy, so the inherited descriptor stays open for a
  // later request.
  int copy = ::dup(static_cast<int>(*fd));
  if (copy < 0) return lib::SysErrorFromErrno("dup", lib::Sprintf("fd/%d", *fd));
  lib::net::TcpConn::Socket socket(ex);
  boost::system::error_code ec;
  socket.assign(boost::asio::generic::stream_protocol(ss.ss_family, 0), copy, ec);
  // After a failed assign the socket object does not own the copy, so it must be closed by hand.
  if (ec) {
    ::close(copy);
    return lib::net::SocketError("adopt", lib::Sprintf("fd/%d", *fd), ec);
  }
  return lib::net::NewTcpConn(std::move(socket));
}

// Parameters by value: the coroutine outlives the dial function that starts it.
async::Task<Result<lib::net::ConnPtr>> dialAdmin(async::Ctx ctx, std::string network, std::string address) {
  if (IsFdNetwork(network)) co_return adoptDescriptor(co_await boost::asio::this_coro::executor, address);
  http::DialerOptions options;
  co_return co_await http::DialStream(std::move(ctx), std::move(network), std::move(address), options);
}

// Takes everything by value because it runs on another thread's loop and suspends. A status below
// 400 yields the reply; anything else becomes an error that carries the start of the body.
async::Task<Result<AdminResponse>> send(AdminTarget target, std::string method, std::string path,
                                        std::optional<http::Header> headers, std::optional<std::string> body) {
  http::TransportOptions options;
  // The client lives for this one request, so there is no later use for a pooled connection.
  options.disable_keep_alives = true;
  // The two unnamed strings are the network and address derived from the URL; the captured target
  // replaces them.
  options.dial = [network = target.network, address = target.address](async::Ctx ctx, std::string, std::string) {
    return dialAdmin(std::move(ctx), network, address);
  };
  http::Client client(http::ClientOptions{std::make_shared<http::Transport>(std::move(options)), {}, {}});

  // Has to be read before the body is moved from on the next line. An empty but present body still
  // counts as a body: it is sent with length 0 and a Content-Type.
  const int64_t body_size = body ? static_cast<int64_t>(body->size()) : 0;
  http::BodyPtr request_body = body ? http::BodyFromString(std::move(*body)) : nullptr;
  Result<http::Request> req = http::NewRequest(method, target.origin + path, request_body);
  if (!req) co_return lib::Errorf("making request: %v", req.error());
  if (request_body) req->content_length = body_size;
  if (target.send_origin) req->header.Set("Origin", target.origin);
  if (request_body) req->header.Set("Content-Type", "application/json");
  // Applied last, so that a caller's header replaces Origin or Content-Type set above instead of
  // adding a second value.
  if (headers) {
    for (std::string_view name : headers->Keys()) {
      std::vector<std::string> values;
      for (std::string_view v : headers->Values(name)) values.emplace_back(v);
      req->header.SetValues(name, values);
    }
  }
  req->SetContext(async::Background());

  Result<http::ResponsePtr> resp = co_await client.Do(*req);
  if (!resp) co_return lib::Errorf("performing request: %v", resp.error());
  http::Response& r = **resp;
  AdminResponse out{r.status_code, r.header, {}};
  if (r.status_code >= 400) {
    // Only the start of an error reply matters.
    std::string text;
    char buf[16 * 1024];
    // Each read asks for no more than what is left of the limit: with 10 bytes to go, want is 10
    // and not 16384, so text never exceeds kMaxAdminErrorBody.
    while (static_cast<int64_t>(text.size()) < kMaxAdminErrorBody) {
      size_t want = std::min(sizeof buf, static_cast<size_t>(kMaxAdminErrorBody - static_cast<int64_t>(text.size())));
      Result<size_t> n = co_await r.body->Read(std::span<char>(buf, want));
      if (!n) {
        // The end of the body is the normal way out for a short reply. Any other read error
        // replaces the text gathered so far, but keeps the status.
        if (lib::Is(n.error(), lib::ErrEOF())) break;
        co_return lib::Errorf("HTTP %d: reading error message: %v", r.status_code, n.error());
      }
      text.append(buf, *n);
    }
    (void)r.body->Close();
    co_return lib::Errorf("ferni responded with error: HTTP %d: %s", r.status_code, text);
  }
  Result<std::string> content = co_await http::ReadBodyLimited(r, kMaxAdminResponse);
  if (!content) co_return lib::Errorf("reading response: %v", content.error());
  out.body = std::move(*content);
  co_return out;
}

// Of a configuration document, only its admin settings.
struct AdminOnly {
  std::optional<AdminConfig> admin;
};
// Other top-level keys, such as "apps", do not stop the document from being decoded.
FERNI_JSON_FIELDS(AdminOnly, (admin, "admin", omitempty));

}  // namespace

// Copies the views and headers into the coroutine's own parameters, so that it holds no reference
// to the caller's data. An address that fails to parse returns before anything is spawned.
Result<AdminResponse> AdminAPIRequest(std::string_view address, std::string_view method, std::string_view path,
                                      const http::Header* headers, std::optional<std::string> body) {
  Result<AdminTarget> target = adminTarget(address);
  if (!target) return target.error();
  std::optional<http::Header> extra;
  if (headers) extra = *headers;
  std::future<Result<AdminResponse>> result =
      async::SpawnFuture(ProcessRuntime().NextLoop().Executor(),
                         send(std::move(*target), std::string(method), std::string(path), std::move(extra),
                              std::move(body)));
  return result.get();
}

// For example, an empty address with a file that says "localhost:3000" gives "localhost:3000". A
// placeholder in the setting is returned as written, not expanded.
Result<std::string> DetermineAdminAPIAddress(std::string_view address, std::string_view config_json,
                                             std::string_view config_file, std::string_view adapter) {
  if (!address.empty()) return std::string(address);
  if (!config_file.empty()) {
    std::string json(config_json);
    // A document passed in takes precedence over the file, which is then not read at all.
    if (json.empty()) {
      Result<LoadedConfig> loaded = LoadConfig(config_file, adapter);
      if (!loaded) return loaded.error();
      json = std::move(loaded->json);
    }
    if (!json.empty()) {
      AdminOnly doc;
      if (Error err = lib::json::Unmarshal(json, doc))
        return lib::Errorf("unmarshaling admin listener address from config: %v", err);
      // A missing "admin" object and an empty "listen" both fall through to the default.
      if (doc.admin && !doc.admin->listen.empty()) return doc.admin->listen;
    }
  }
  return DefaultAdminListen();
}

}  // namespace ferni::cmd
