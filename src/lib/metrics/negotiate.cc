/*
 * Chooses a response format by parsing an Accept header into media ranges, sorting them by
 * preference and taking the first that names a supported format and version. Malformed ranges are
 * dropped while parsing, and wildcards survive it but match no format, so both lead to the text
 * default unless another range fits.
 */
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/strconv.h"
#include "lib/metrics/exposition.h"

namespace ferni::lib::metrics {
namespace {

struct MediaRange {
  std::string type;
  std::string subtype;
  double q = 1;
  std::string version;
  size_t params = 0;  // besides q, for preferring the more specific range
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::vector<MediaRange> parseAccept(std::string_view header) {
  std::vector<MediaRange> out;
  size_t pos = 0;
  // After the last part pos becomes size + 1, which ends the loop; an empty header yields one
  // empty part, skipped for want of a slash.
  while (pos <= header.size()) {
    size_t comma = header.find(',', pos);
    if (comma == std::string_view::npos) comma = header.size();
    std::string_view part = header.substr(pos, comma - pos);
    pos = comma + 1;

    size_t semi = part.find(';');
    std::string_view range = trim(part.substr(0, semi));
    MediaRange mr;
    if (range == "*") range = "*/*";
    const size_t slash = range.find('/');
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == range.size()) continue;
    mr.type = lower(range.substr(0, slash));
    mr.subtype = lower(range.substr(slash + 1));
    while (semi != std::string_view::npos) {
      const size_t next = part.find(';', semi + 1);
      std::string_view param = part.substr(semi + 1, next == std::string_view::npos ? part.npos : next - semi - 1);
      semi = next;
      const size_t eq = param.find('=');
      if (eq == std::string_view::npos) continue;
      const std::string key = lower(trim(param.substr(0, eq)));
      std::string_view value = trim(param.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      if (key == "q") {
        // An unreadable q leaves the default of 1, and q is not counted in params.
        if (Result<double> q = ParseFloat(value); q) mr.q = *q;
        continue;
      }
      if (key == "version") mr.version = std::string(value);
      ++mr.params;
    }
    out.push_back(std::move(mr));
  }
  // Higher q wins, then concrete types and subtypes over wildcards, then more parameters.
  // Remaining ties keep header order, which is why the sort must be stable. In "text/plain;q=0.5,
  // application/openmetrics-text" the second range has q 1 and moves ahead.
  std::stable_sort(out.begin(), out.end(), [](const MediaRange& a, const MediaRange& b) {
    if (a.q != b.q) return a.q > b.q;
    if ((a.type == "*") != (b.type == "*")) return b.type == "*";
    if ((a.subtype == "*") != (b.subtype == "*")) return b.subtype == "*";
    return a.params > b.params;
  });
  return out;
}

}  // namespace

Format NegotiateFormat(std::string_view accept_header, bool allow_open_metrics) {
  for (const MediaRange& mr : parseAccept(accept_header)) {
    if (mr.q <= 0) continue;  // explicitly not acceptable
    // A known type with another version is passed over rather than ending the search, so a later
    // range can still match.
    if (mr.type == "text" && mr.subtype == "plain" && (mr.version.empty() || mr.version == "0.0.4")) return Format{};
    if (allow_open_metrics && mr.type == "application" && mr.subtype == "openmetrics-text") {
      if (mr.version.empty() || mr.version == "1.0.0")
        return Format{FormatKind::kOpenMetrics, Format::kOpenMetrics100ContentType};
      if (mr.version == "0.0.1") return Format{FormatKind::kOpenMetrics, Format::kOpenMetrics001ContentType};
    }
  }
  return Format{};
}

}  // namespace ferni::lib::metrics
