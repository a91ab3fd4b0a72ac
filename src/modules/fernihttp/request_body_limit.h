// The value of the request body placeholders when the body ran past its size
// limit. Callers that read placeholder values one by one recognise it and
// answer 413 instead of using a truncated body.
#pragma once

#include <string>
#include <utility>

#include "lib/base/error.h"

namespace ferni::fernihttp {

struct RequestBodyLimitError final : lib::ErrorPayload {
  lib::Error err;  // the size-limit error of the body reader

  static constexpr int StatusCode() { return 413; }

  // This value as an error: "request body: <cause>", unwrapping to err.
  lib::Error AsError() const {
    std::string text = "request body: " + err.message();
    lib::Error cause = err;
    return lib::Error::WithPayload(std::move(text), *this, std::move(cause));
  }
};

// The request body limit error in err's chain, or nullptr.
inline const RequestBodyLimitError* AsRequestBodyLimitError(const lib::Error& err) {
  return lib::As<RequestBodyLimitError>(err);
}

}  // namespace ferni::fernihttp
