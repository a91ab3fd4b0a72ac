// The admin module "admin.api.reverse_proxy": GET /reverse_proxy/upstreams
// lists every upstream address the process tracks, with its requests in
// flight and its remembered passive failures.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ferni/admin.h"
#include "ferni/modules.h"
#include "ferni/usagepool.h"
#include "lib/json/record.h"

namespace ferni::fernihttp::reverseproxy {

struct upstreamStatus {
  std::string address;
  int64_t num_requests = 0;
  int64_t fails = 0;
};
FERNI_JSON_FIELDS(upstreamStatus, (address, "address"), (num_requests, "num_requests"), (fails, "fails"));

// The answer's entries: the host pool's records, then addresses with
// requests in flight that the pool does not name, then the dynamic hosts.
// A pool value that is not a host record is a 500 APIError.
lib::Result<std::vector<upstreamStatus>> collectUpstreamStatuses(const UsagePool& hosts);

class adminUpstreams final : public Module, public AdminRouter {
 public:
  ModuleInfo FerniModule() const override;
  std::vector<AdminRoute> Routes() override;
};
FERNI_JSON_FIELDS(adminUpstreams);

lib::async::Task<lib::Error> handleUpstreams(lib::http::ResponseWriter& w, lib::http::Request& r);

}  // namespace ferni::fernihttp::reverseproxy
