// A response writer that remembers the status written through it, so that
// admin requests can be counted by their outcome.
#pragma once

#include <span>

#include "lib/async/task.h"
#include "lib/base/error.h"
#include "lib/http/response_writer.h"

namespace ferni {

class Delegator final : public lib::http::ResponseWriter, public lib::http::Unwrapper {
 public:
  explicit Delegator(lib::http::ResponseWriter& w) : w_(&w) {}

  lib::http::Header& Header() override { return w_->Header(); }
  lib::async::Task<lib::Error> WriteHeader(int status_code) override {
    status_ = status_code;
    return w_->WriteHeader(status_code);
  }
  lib::async::Task<lib::Error> Write(std::span<const char> data) override { return w_->Write(data); }
  // The wrapped writer, for code that needs its capabilities (flush, hijack).
  lib::http::ResponseWriter* Unwrap() override { return w_; }

  // The last status written; 0 until WriteHeader is called.
  int status() const { return status_; }

 private:
  lib::http::ResponseWriter* w_;
  int status_ = 0;
};

}  // namespace ferni
