/*
 * Finds name servers through ldns and looks up host addresses through asio's resolver; the two
 * functions share no state. SystemServers reads the given file and falls back to loopback servers
 * if that yields nothing. LookupIPSystem answers IP literals without any lookup, and otherwise
 * awaits the resolver under the caller's context, then merges the answers into one list without
 * duplicates, grouped by family.
 */
#include "lib/dns/system.h"

#include <ldns/ldns.h>

#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "lib/async/with_ctx.h"
#include "lib/base/format.h"
#include "lib/net/host_port.h"

namespace ferni::lib::dns {

namespace asio = boost::asio;

std::vector<Server> SystemServers(const std::string& path) {
  std::vector<Server> out;
  ldns_resolver* res = nullptr;
  if (ldns_resolver_new_frm_file(&res, path.c_str()) == LDNS_STATUS_OK && res != nullptr) {
    // The deep free also releases the name server array, so ns must not be used outside this
    // block.
    std::unique_ptr<ldns_resolver, decltype(&ldns_resolver_deep_free)> owned(res, ldns_resolver_deep_free);
    const uint16_t port = ldns_resolver_port(res) != 0 ? ldns_resolver_port(res) : 53;
    ldns_rdf** ns = ldns_resolver_nameservers(res);
    for (size_t i = 0; i < ldns_resolver_nameserver_count(res); ++i) {
      // ldns_rdf2str allocates with malloc, hence free as the deleter.
      std::unique_ptr<char, decltype(&free)> text(ldns_rdf2str(ns[i]), free);
      if (!text) continue;
      out.push_back(Server{"udp", net::JoinHostPort(text.get(), std::to_string(port))});
    }
  }
  if (out.empty()) out = {Server{"udp", "127.0.0.1:53"}, Server{"udp", "[::1]:53"}};
  return out;
}

async::Task<Result<std::vector<IPRecord>>> LookupIPSystem(async::Ctx ctx, std::string host, IPFamily family) {
  std::string_view bare = host;
  // Turns "[::1]" into "::1"; the size test leaves "[]" alone.
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  auto fail = [&](LookupError::Kind kind, std::string_view what) {
    return Error::WithPayload(Sprintf("lookup %s: %s", host, what), LookupError(kind, host, ""));
  };
  if (std::optional<net::IPAddr> ip = net::IPAddr::Parse(bare)) {
    const bool v4 = ip->Is4();
    if ((family == IPFamily::kIPv4 && !v4) || (family == IPFamily::kIPv6 && v4))
      co_return fail(LookupError::Kind::kNoData, "no suitable address");
    co_return std::vector<IPRecord>{IPRecord{*ip, 0}};
  }
  // asio's resolver takes an empty name as a request for the loopback address, so it must not get
  // that far.
  if (host.empty()) co_return fail(LookupError::Kind::kNotFound, "no such host");

  asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
  const std::string name(bare);
  boost::system::error_code ec;
  asio::ip::tcp::resolver::results_type results;
  if (family == IPFamily::kIPv4 || family == IPFamily::kIPv6) {
    const asio::ip::tcp proto = family == IPFamily::kIPv4 ? asio::ip::tcp::v4() : asio::ip::tcp::v6();
    std::tie(ec, results) = co_await async::WithCtx(ctx, [&](auto token) {
      return resolver.async_resolve(proto, name, "0", asio::ip::tcp::resolver::numeric_service, asio::as_tuple(token));
    });
  } else {
    std::tie(ec, results) = co_await async::WithCtx(ctx, [&](auto token) {
      return resolver.async_resolve(name, "0", asio::ip::tcp::resolver::numeric_service, asio::as_tuple(token));
    });
  }
  if (ec) {
    // The context is checked before the error code, so once it is done every resolver error counts
    // as a timeout, even host not found.
    if (ctx.Done()) co_return fail(LookupError::Kind::kTimeout, "operation was canceled");
    if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again || ec == asio::error::no_data)
      co_return fail(LookupError::Kind::kNotFound, "no such host");
    co_return fail(LookupError::Kind::kOther, ec.message());
  }
  std::vector<IPRecord> v4s, v6s;
  for (const auto& entry : results) {
    const asio::ip::address a = entry.endpoint().address();
    std::optional<net::IPAddr> ip = net::IPAddr::Parse(a.is_v6() ? a.to_v6().to_string() : a.to_string());
    if (!ip) continue;
    std::vector<IPRecord>& into = ip->Is4() ? v4s : v6s;
    bool seen = false;  // getaddrinfo repeats an address per socket type
    for (const IPRecord& r : into) seen = seen || r.ip == *ip;
    if (!seen) into.push_back(IPRecord{*ip, 0});
  }
  if (family == IPFamily::kBothV6First) v4s.swap(v6s);
  v4s.insert(v4s.end(), v6s.begin(), v6s.end());
  if (v4s.empty()) co_return fail(LookupError::Kind::kNoData, "no such host");
  co_return v4s;
}

}  // namespace ferni::lib::dns
