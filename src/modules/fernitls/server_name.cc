#include "modules/fernitls/server_name.h"

#include <algorithm>
#include <vector>

#include "lib/base/strings.h"
#include "lib/base/utf8.h"
#include "lib/net/host_port.h"

namespace ferni::fernitls {

namespace {

// RFC 3492.
constexpr uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700;
constexpr uint32_t kInitialBias = 72, kInitialN = 128;
constexpr uint32_t kMaxInt = 0xFFFFFFFF;

uint32_t adapt(uint32_t delta, uint32_t num_points, bool first_time) {
  delta = first_time ? delta / kDamp : delta / 2;
  delta += delta / num_points;
  uint32_t k = 0;
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

char digit(uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

lib::Error encodeLabel(std::string_view label, std::string& out) {
  std::vector<char32_t> runes;
  for (size_t i = 0; i < label.size();) {
    lib::DecodedRune r = lib::DecodeRune(label.substr(i));
    if (r.invalid) return lib::Error("idna: invalid UTF-8 in label");
    runes.push_back(r.rune);
    i += r.size;
  }
  out += "xn--";
  uint32_t basic = 0;
  for (char32_t r : runes)
    if (r < 0x80) {
      out += static_cast<char>(r);
      basic++;
    }
  if (basic > 0) out += '-';
  uint32_t n = kInitialN, delta = 0, bias = kInitialBias, handled = basic;
  while (handled < runes.size()) {
    uint32_t m = kMaxInt;
    for (char32_t r : runes)
      if (r >= n && r < m) m = r;
    if ((m - n) > (kMaxInt - delta) / (handled + 1)) return lib::Error("idna: overflow in Punycode encoding");
    delta += (m - n) * (handled + 1);
    n = m;
    for (char32_t r : runes) {
      if (r < n && ++delta == 0) return lib::Error("idna: overflow in Punycode encoding");
      if (r != n) continue;
      uint32_t q = delta;
      for (uint32_t k = kBase;; k += kBase) {
        const uint32_t t = k <= bias ? kTMin : (k >= bias + kTMax ? kTMax : k - bias);
        if (q < t) break;
        out += digit(t + (q - t) % (kBase - t));
        q = (q - t) / (kBase - t);
      }
      out += digit(q);
      bias = adapt(delta, handled + 1, handled == basic);
      delta = 0;
      handled++;
    }
    delta++;
    n++;
  }
  return {};
}

bool isASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

lib::Result<std::string> punycodeToASCII(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 8);
  bool first = true;
  for (std::string_view label : lib::Split(name, ".")) {
    if (!first) out += '.';
    first = false;
    if (isASCII(label)) {
      out += label;
    } else if (lib::Error err = encodeLabel(label, out)) {
      return err;
    }
  }
  return out;
}

std::string asciiServerNameForMatch(std::string_view name) {
  if (isASCII(name)) return lib::ToLowerASCII(name);
  if (lib::Result<std::string> ascii = punycodeToASCII(name)) return lib::ToLowerASCII(*ascii);
  if (name.find('*') == std::string_view::npos) return lib::ToLowerASCII(name);
  std::vector<std::string> labels;
  for (std::string_view label : lib::Split(name, ".")) {
    if (label.empty() || label == "*") {
      labels.emplace_back(label);
      continue;
    }
    lib::Result<std::string> ascii = punycodeToASCII(label);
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
