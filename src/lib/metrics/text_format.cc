// The two text formats differ in number spelling, escaping of quotes in help
// text, the name a counter family goes by and the closing line; one writer
// serves both.
#include <cmath>
#include <string_view>

#include "lib/base/strconv.h"
#include "lib/metrics/exposition.h"

namespace ferni::lib::metrics {
namespace {

// Set once by each public writer and handed down unchanged, so one output never mixes the two
// spellings.
struct Dialect {
  bool open_metrics;
};

// Each input character is handled once, so the backslashes added here are not escaped again. Label
// values stand between quotes and need theirs escaped; for help text it depends on the format.
void appendEscaped(std::string& out, std::string_view s, bool escape_quote) {
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '"':
        if (escape_quote) out += "\\\"";
        else out.push_back('"');
        break;
      default: out.push_back(c);
    }
  }
}

void appendFloat(std::string& out, double v, const Dialect& d) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  if (v == 0) v = 0;  // no "-0"
  // The search for a point or exponent must begin here: out already holds names and labels, and an
  // "e" in one of them would pass for an exponent. With it, 1 becomes "1.0" while 0.5 stays. NaN
  // and the infinities have returned above and get no suffix.
  const size_t start = out.size();
  AppendFloat(out, v, 'g', -1);
  // OpenMetrics marks every float as one: "1.0", not "1".
  if (d.open_metrics && std::string_view(out).substr(start).find_first_of("e.") == std::string_view::npos)
    out += ".0";
}

// For counts, which stay whole numbers in both formats.
void appendUint(std::string& out, uint64_t v) { out += std::to_string(v); }

// name+suffix{labels[,le="bound"]} and a blank; the value follows.
void appendSampleHead(std::string& out, std::string_view name, std::string_view suffix, const Metric& m,
                      const double* le, const Dialect& d) {
  out += name;
  out += suffix;
  // A null le means the sample has no bucket bound. Without labels either, the braces are left out
  // entirely.
  if (m.labels.empty() && !le) {
    out.push_back(' ');
    return;
  }
  out.push_back('{');
  bool first = true;
  for (const LabelPair& l : m.labels) {
    if (!first) out.push_back(',');
    first = false;
    out += l.name;
    out += "=\"";
    appendEscaped(out, l.value, true);
    out.push_back('"');
  }
  // The bound follows the metric's own labels and is spelled like any float, so the same bucket
  // reads le="1" in one format and le="1.0" in the other.
  if (le) {
    if (!first) out.push_back(',');
    out += "le=\"";
    appendFloat(out, *le, d);
    out.push_back('"');
  }
  out += "} ";
}

std::string_view typeWord(MetricType t, const Dialect& d) {
  if (t == MetricType::kUntyped && d.open_metrics) return "unknown";
  return MetricTypeName(t);
}

void writeFamily(std::string& out, const MetricFamily& fam, const Dialect& d) {
  // A view, so cutting the suffix below leaves the family itself untouched. In OpenMetrics
  // req_total is announced as req.
  std::string_view name = fam.name;
  const bool counter = fam.type == MetricType::kCounter;
  // OpenMetrics names a counter family without "_total" and its samples with it.
  if (d.open_metrics && counter && name.ends_with("_total")) name.remove_suffix(6);

  out += "# HELP ";
  out += name;
  out.push_back(' ');
  appendEscaped(out, fam.help, d.open_metrics);
  out += "\n# TYPE ";
  out += name;
  out.push_back(' ');
  out += typeWord(fam.type, d);
  out.push_back('\n');

  for (const Metric& m : fam.metrics) {
    // Bucket counts are already cumulative and are written as they are. The bucket for +Inf is not
    // in the list but comes from the total count, so it always equals the _count line.
    if (fam.type == MetricType::kHistogram) {
      for (const Bucket& b : m.buckets) {
        appendSampleHead(out, name, "_bucket", m, &b.upper_bound, d);
        appendUint(out, b.cumulative_count);
        out.push_back('\n');
      }
      const double inf = INFINITY;
      appendSampleHead(out, name, "_bucket", m, &inf, d);
      appendUint(out, m.count);
      out.push_back('\n');
      appendSampleHead(out, name, "_sum", m, nullptr, d);
      appendFloat(out, m.sum, d);
      out.push_back('\n');
      appendSampleHead(out, name, "_count", m, nullptr, d);
      appendUint(out, m.count);
      out.push_back('\n');
      continue;
    }
    // Puts back the suffix cut above; a counter whose name never had it gains it here in
    // OpenMetrics.
    appendSampleHead(out, name, d.open_metrics && counter ? "_total" : "", m, nullptr, d);
    appendFloat(out, m.value, d);
    out.push_back('\n');
  }
}

}  // namespace

// Appends to out without clearing it, as do the other writers.
void WriteText(std::string& out, const std::vector<MetricFamily>& families) {
  const Dialect d{false};
  for (const MetricFamily& fam : families) writeFamily(out, fam, d);
}

void WriteOpenMetrics(std::string& out, const std::vector<MetricFamily>& families) {
  const Dialect d{true};
  for (const MetricFamily& fam : families) writeFamily(out, fam, d);
  // Written even when there are no families, since OpenMetrics requires this closing line.
  out += "# EOF\n";
}

// Any kind other than OpenMetrics falls back to the plain text format.
void Encode(std::string& out, const std::vector<MetricFamily>& families, const Format& format) {
  if (format.kind == FormatKind::kOpenMetrics) WriteOpenMetrics(out, families);
  else WriteText(out, families);
}

}  // namespace ferni::lib::metrics
