// Log fields that handlers attach to a request; the access log entry and
// every record that modules log with the request's context carry them.
#pragma once

#include <vector>

#include "lib/log/field.h"

namespace ferni::fernihttp {

class ExtraLogFields {
 public:
  // Appends a field (a key may then occur twice).
  void Add(lib::log::Field f);
  // Replaces the first field of the same key, or appends.
  void Set(lib::log::Field f);
  const std::vector<lib::log::Field>& fields() const { return fields_; }
  // Changes whenever the fields change (for caches built from them).
  unsigned generation() const { return generation_; }
  void Clear();

 private:
  std::vector<lib::log::Field> fields_;
  unsigned generation_ = 0;
};

}  // namespace ferni::fernihttp
