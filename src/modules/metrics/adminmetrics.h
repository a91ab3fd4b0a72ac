// The admin API module "admin.api.metrics": the route "/metrics" on the admin
// endpoint, serving the configuration's metrics registry in the text
// exposition format.
#pragma once

#include <memory>
#include <vector>

#include "ferni/admin.h"
#include "ferni/modules.h"
#include "lib/http/handler.h"
#include "lib/json/record.h"
#include "lib/metrics/registry.h"

namespace ferni::metrics {

class AdminMetrics final : public Module, public Provisioner, public AdminRouter {
 public:
  ModuleInfo FerniModule() const override;
  // Takes the context's registry ("no metrics registry found" without one).
  Error Provision(Context& ctx) override;
  std::vector<AdminRoute> Routes() override;

 private:
  std::shared_ptr<lib::metrics::Registry> registry;
  std::shared_ptr<lib::http::Handler> metricsHandler;
};
FERNI_JSON_FIELDS(AdminMetrics);

}  // namespace ferni::metrics
