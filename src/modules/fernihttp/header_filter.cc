#include "modules/fernihttp/header_filter.h"

namespace ferni::fernihttp {

lib::Error HeaderAllowlist::Provision(const std::vector<std::string>& expected, char c) {
  c_ = c;
  allowed_ = expected;
  return {};
}

void HeaderAllowlist::Filter(lib::http::Header&) const {}

}  // namespace ferni::fernihttp
