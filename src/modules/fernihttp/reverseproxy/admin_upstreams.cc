/*
 * Reports the load and recent failures of upstreams through the admin API. The route leads to
 * handleUpstreams, which takes one snapshot from collectUpstreamStatuses and sends it as a JSON
 * array. The snapshot merges the host pool with the in-flight and dynamic host tables, which are
 * filled elsewhere and only read here.
 */
#include "modules/fernihttp/reverseproxy/admin_upstreams.h"

#include <set>

#include "ferni/config_access.h"
#include "lib/http/request.h"
#include "lib/http/response_writer.h"
#include "modules/fernihttp/reverseproxy/upstreams.h"

namespace ferni::fernihttp::reverseproxy {

FERNI_REGISTER_MODULE(adminUpstreams);

ModuleInfo adminUpstreams::FerniModule() const { return MakeModuleInfo<adminUpstreams>("admin.api.reverse_proxy"); }

std::vector<AdminRoute> adminUpstreams::Routes() {
  return {AdminRoute{"/reverse_proxy/upstreams", std::make_shared<AdminHandlerFunc>(handleUpstreams)}};
}

lib::Result<std::vector<upstreamStatus>> collectUpstreamStatuses(const UsagePool& hosts) {
  std::vector<upstreamStatus> out;
  std::set<std::string, std::less<>> seen;
  lib::Error poolErr;
  hosts.Range([&](std::string_view address, const std::shared_ptr<PoolValue>& value) {
    const auto* host = dynamic_cast<const Host*>(value.get());
    if (host == nullptr) {
      // Returning false ends the walk, so the error is kept outside the lambda and returned
      // further down.
      poolErr = MakeAPIError(500, lib::Error("could not type assert upstream struct"));
      return false;
    }
    out.push_back({std::string(address), host->NumRequests(), host->Fails()});
    seen.emplace(address);
    return true;
  });
  // In-flight counts are keyed by the dialed address: an upstream whose
  // dial text holds placeholders shows up here under what it resolved to.
  for (const auto& [address, count] : getInFlightRequests()) {
    // The pool's own count wins: a host with 2 requests whose address also has 1 in flight stays
    // one entry with 2.
    if (count > 0 && !seen.contains(address)) out.push_back({address, count, 0});
  }
  if (poolErr) return poolErr;
  // Not checked against seen, so a dynamic host with a request in flight appears twice.
  rangeDynamicHosts([&](const std::string& address, const Host& host) {
    out.push_back({address, host.NumRequests(), host.Fails()});
  });
  return out;
}

lib::async::Task<lib::Error> handleUpstreams(lib::http::ResponseWriter& w, lib::http::Request& r) {
  if (r.method != "GET") co_return MakeAPIError(405, lib::Error("method not allowed"));
  w.Header().Set("Content-Type", "application/json");
  lib::Result<std::vector<upstreamStatus>> statuses = collectUpstreamStatuses(hostPool());
  if (!statuses) co_return statuses.error();
  // Encoding comes before the status is written, so a failure here can still become a 500.
  lib::Result<std::string> body = lib::json::Marshal(*statuses);
  if (!body) co_return MakeAPIError(500, body.error());
  body->push_back('\n');
  if (lib::Error err = co_await w.WriteHeader(200)) co_return MakeAPIError(500, err);
  if (lib::Error err = co_await w.WriteString(*body)) co_return MakeAPIError(500, err);
  co_return lib::Error{};
}

}  // namespace ferni::fernihttp::reverseproxy
