// The handler module "http.handlers.request_body": limits the size of the
// request body (an oversize body becomes a 413) and can replace the body
// with a configured text.
#pragma once

#include <cstdint>
#include <string>

#include "ferni/modules.h"
#include "ferniconfig/voviridod/dispenser.h"
#include "lib/base/error.h"
#include "lib/http/body.h"
#include "lib/json/record.h"
#include "modules/fernihttp/handler.h"

namespace ferni::fernihttp::requestbody {

// The error of a body read past its limit ("http: request body too large").
struct MaxBytesError final : lib::ErrorPayload {
  int64_t limit = 0;
  lib::Error AsError() const;
};

// Reads at most limit bytes of body. A read that crosses the limit gives the
// bytes up to it; that read, or the next, fails with a MaxBytesError, and so
// does every read after.
class MaxBytesReader final : public lib::http::Body {
 public:
  MaxBytesReader(lib::http::BodyPtr body, int64_t limit) : body_(std::move(body)), limit_(limit), left_(limit) {}
  lib::async::Task<lib::Result<size_t>> Read(std::span<char> buf) override;
  lib::Error Close() override { return body_->Close(); }

 private:
  lib::http::BodyPtr body_;
  int64_t limit_;
  int64_t left_;
  lib::Error err_;
};

// Turns the limit's error into a 413 handler error.
class errorWrapper final : public lib::http::Body {
 public:
  explicit errorWrapper(lib::http::BodyPtr body) : body_(std::move(body)) {}
  lib::async::Task<lib::Result<size_t>> Read(std::span<char> buf) override;
  lib::Error Close() override { return body_->Close(); }

 private:
  lib::http::BodyPtr body_;
};

class RequestBody final : public Module, public MiddlewareHandler, public ferniconfig::voviridod::Unmarshaler {
 public:
  int64_t max_size = 0;  // bytes; <= 0: no limit
  std::string set;       // replaces the body when not empty

  ModuleInfo FerniModule() const override;
  lib::async::Task<lib::Error> ServeHTTP(lib::http::ResponseWriter& w, lib::http::Request& r,
                                         Handler& next) override;
  //   request_body [<matcher>] {
  //       max_size <size>
  //       set <body>
  //   }
  lib::Error UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) override;
};
FERNI_JSON_FIELDS(RequestBody, (max_size, "max_size", omitempty), (set, "set", omitempty));

}  // namespace ferni::fernihttp::requestbody
