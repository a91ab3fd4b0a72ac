// For tests: one configuration's logging, opened from its JSON and unloaded
// on demand.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string_view>

#include "ferni/config.h"
#include "ferni/context.h"
#include "ferni/logging.h"
#include "lib/json/record.h"

namespace ferni::testing {

struct LoadedLogging {
  std::shared_ptr<Config> cfg;
  Context ctx;  // the configuration's generation lives as long as this
  CancelCauseFunc cancel;
  Error err;

  Logging& logging() { return *cfg->logging; }
  void unload() {
    if (cancel) cancel(Error());
    cancel = nullptr;
  }
};

inline LoadedLogging loadLogging(std::string_view logging_json) {
  LoadedLogging l;
  l.cfg = std::make_shared<Config>();
  l.cfg->logging.emplace();
  EXPECT_FALSE(lib::json::StrictUnmarshalJSON(logging_json, *l.cfg->logging)) << logging_json;
  std::tie(l.ctx, l.cancel) = Context::NewContextWithCause(Context::Over(lib::async::Background(), l.cfg));
  l.err = l.cfg->logging->openLogs(l.ctx);
  return l;
}

}  // namespace ferni::testing
