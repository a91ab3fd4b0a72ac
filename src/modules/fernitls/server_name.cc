#include "modules/fernitls/server_name.h"

#include <algorithm>
#include <vector>

#include "lib/base/strings.h"
#include "lib/net/host_port.h"
#include "lib/net/punycode.h"

namespace ferni::fernitls {

namespace {

bool isASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::string asciiServerNameForMatch(std::string_view name) {
  if (isASCII(name)) return lib::ToLowerASCII(name);
  if (lib::Result<std::string> ascii = lib::net::PunycodeToASCII(name)) return lib::ToLowerASCII(*ascii);
  if (name.find('*') == std::string_view::npos) return lib::ToLowerASCII(name);
  std::vector<std::string> labels;
  for (std::string_view label : lib::Split(name, ".")) {
    if (label.empty() || label == "*") {
      labels.emplace_back(label);
      continue;
    }
    lib::Result<std::string> ascii = lib::net::PunycodeToASCII(label);
    if (!ascii) return lib::ToLowerASCII(name);
    labels.push_back(lib::ToLowerASCII(*ascii));
  }
  return lib::Join(labels, ".");
}

bool matchWildcard(std::string_view subject, std::string_view pattern) {
  std::string host;
  if (lib::Result<lib::net::HostPort> hp = lib::net::SplitHostPort(subject)) {
    host = lib::ToLowerASCII(hp->host);
  } else {
    host = lib::ToLowerASCII(subject);
  }
  const std::string wildcard = lib::ToLowerASCII(pattern);
  if (host == wildcard) return true;
  if (wildcard.find('*') == std::string::npos) return false;
  std::vector<std::string_view> labels = lib::Split(host, ".");
  for (std::string_view& label : labels) {
    if (label.empty()) continue;
    label = "*";
    if (lib::Join(labels, ".") == wildcard) return true;
  }
  return false;
}

}  // namespace ferni::fernitls
