#include "modules/fernihttp/extra_log_fields.h"

namespace ferni::fernihttp {

void ExtraLogFields::Add(lib::log::Field f) {
  ++generation_;
  fields_.push_back(std::move(f));
}

void ExtraLogFields::Set(lib::log::Field f) {
  ++generation_;
  for (lib::log::Field& existing : fields_)
    if (existing.key() == f.key()) {
      existing = std::move(f);
      return;
    }
  fields_.push_back(std::move(f));
}

void ExtraLogFields::Clear() {
  if (fields_.empty()) return;
  ++generation_;
  fields_.clear();
}

}  // namespace ferni::fernihttp
