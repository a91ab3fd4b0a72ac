// The handler module "http.handlers.timeouts": idle read and write deadlines
// with minimum transfer rates for the requests of a route. It overrides the
// server's idle rule while the route runs, or installs its own.
#pragma once

#include <cstdint>
#include <optional>

#include "ferni/modules.h"
#include "ferniconfig/voviridod/dispenser.h"
#include "lib/json/record.h"
#include "lib/log/logger.h"
#include "modules/fernihttp/handler.h"

namespace ferni::fernihttp::timeouts {

class Timeouts final : public Module,
                       public Provisioner,
                       public MiddlewareHandler,
                       public ferniconfig::voviridod::Unmarshaler {
 public:
  int64_t read_timeout = 0;     // nanoseconds; <= 0: not set
  int64_t read_min_rate = 0;    // bytes per second; <= 0: none
  int64_t write_timeout = 0;    // nanoseconds; <= 0: not set
  int64_t write_min_rate = 0;   // bytes per second; <= 0: none
  int64_t max_write_chunk = 0;  // bytes; <= 0: the writer's own

  ModuleInfo FerniModule() const override;
  lib::Error Provision(Context& ctx) override;
  lib::async::Task<lib::Error> ServeHTTP(lib::http::ResponseWriter& w, lib::http::Request& r,
                                         Handler& next) override;
  //   timeouts [<matcher>] {
  //       read_timeout <duration> [<min_rate>]
  //       write_timeout <duration> [<min_rate>]
  //       max_write_chunk <size>
  //   }
  lib::Error UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) override;

 private:
  std::optional<lib::log::Logger> logger_;
};
FERNI_JSON_FIELDS(Timeouts, (read_timeout, "read_timeout", omitempty), (read_min_rate, "read_min_rate", omitempty),
                  (write_timeout, "write_timeout", omitempty), (write_min_rate, "write_min_rate", omitempty),
                  (max_write_chunk, "max_write_chunk", omitempty));

}  // namespace ferni::fernihttp::timeouts
