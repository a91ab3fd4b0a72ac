// The `http` app: turns the configured servers into running HTTP/1.1 and
// HTTP/2 servers, and stops them gracefully when its configuration goes.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "ferni/context.h"
#include "ferni/modules.h"
#include "lib/json/record.h"
#include "lib/log/logger.h"
#include "lib/time/duration.h"
#include "modules/fernihttp/metrics.h"
#include "modules/fernihttp/server.h"

namespace ferni::fernihttp {

class App final : public Module, public Provisioner, public Validator, public ferni::App, public CleanerUpper {
 public:
  int64_t http_port = 0;
  int64_t https_port = 0;
  lib::Duration grace_period;
  lib::Duration shutdown_delay;
  std::map<std::string, std::shared_ptr<Server>> servers;
  std::shared_ptr<Metrics> metrics;

  ModuleInfo FerniModule() const override;
  Error Provision(Context& ctx) override;
  Error Validate() override;
  Error Start() override;
  Error Stop() override;
  Error Cleanup() override;

  unsigned httpPort() const { return http_port ? unsigned(http_port) : 80; }
  unsigned httpsPort() const { return https_port ? unsigned(https_port) : 443; }
  const lib::log::Logger& logger() const { return logger_; }
  const Context& context() const { return ctx_; }

 private:
  // Stops the servers: they drain in the background unless exiting.
  void stop(bool exiting);

  Context ctx_;
  lib::log::Logger logger_;
  bool stopped_ = false;
};
FERNI_JSON_FIELDS(App, (http_port, "http_port", omitempty), (https_port, "https_port", omitempty),
                  (grace_period, "grace_period", omitempty), (shutdown_delay, "shutdown_delay", omitempty),
                  (servers, "servers", omitempty), (metrics, "metrics", omitempty));

}  // namespace ferni::fernihttp
