// Writing gathered families as text: the text exposition format 0.0.4 and the
// OpenMetrics 1.0 text format, and choosing between them from an Accept header.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/metrics/metric.h"

namespace ferni::lib::metrics {

enum class FormatKind { kText, kOpenMetrics };

struct Format {
  FormatKind kind = FormatKind::kText;
  // The Content-Type of a response in this format.
  std::string_view content_type = kTextContentType;

  static constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";
  static constexpr std::string_view kOpenMetrics100ContentType =
      "application/openmetrics-text; version=1.0.0; charset=utf-8";
  static constexpr std::string_view kOpenMetrics001ContentType =
      "application/openmetrics-text; version=0.0.1; charset=utf-8";
};

// The format an Accept header asks for, trying its media ranges from the
// most preferred: text/plain (version 0.0.4 or none), or OpenMetrics (version
// 1.0.0, 0.0.1 or none) when allowed; the text format when nothing fits.
Format NegotiateFormat(std::string_view accept_header, bool allow_open_metrics = true);

// Appends the families in the text format 0.0.4.
void WriteText(std::string& out, const std::vector<MetricFamily>& families);
// Appends the families in the OpenMetrics text format, with the closing "# EOF".
void WriteOpenMetrics(std::string& out, const std::vector<MetricFamily>& families);
// Appends the families in the given format.
void Encode(std::string& out, const std::vector<MetricFamily>& families, const Format& format);

}  // namespace ferni::lib::metrics
