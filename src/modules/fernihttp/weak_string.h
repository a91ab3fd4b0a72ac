// A configured text that may be written in JSON as a string, a number or a
// boolean (a status code of 404 or "404" or "{http.vars.code}").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace ferni::fernihttp {

class WeakString {
 public:
  WeakString() = default;
  WeakString(std::string s) : s_(std::move(s)) {}  // NOLINT: a text is a weak string

  // A decimal integer, 0 when it is none; out-of-range values saturate.
  int64_t Int() const;
  // A floating-point number, 0 when it is none.
  double Float64() const;
  // True only for exactly "true".
  bool Bool() const { return s_ == "true"; }
  const std::string& String() const { return s_; }
  bool empty() const { return s_.empty(); }

  lib::Error UnmarshalJSON(std::string_view raw);
  void MarshalJSON(std::string& out) const;
  bool IsEmptyJSON() const { return s_.empty(); }

  bool operator==(const WeakString&) const = default;

 private:
  std::string s_;
};

}  // namespace ferni::fernihttp
