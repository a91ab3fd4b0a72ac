/*
 * Chooses a content coding from Accept-Encoding values. NegotiateEncoding parses the values once
 * into a list, asks CodingQuality about each offered coding and keeps the best. A refused coding
 * (0) and an unmentioned one (-1) both lose, because the best quality starts at 0 and must be
 * exceeded.
 */
#include "lib/compress/accept_encoding.h"

#include "lib/base/strconv.h"
#include "lib/base/strings.h"

namespace ferni::lib::compress {
namespace {

// The quality of one element's parameters; 1 when they name none.
double quality(std::string_view params) {
  for (std::string_view param : Split(params, ";")) {
    param = TrimSpace(param);
    if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
      Result<double> q = ParseFloat(TrimSpace(param.substr(2)));
      return q ? *q : 0;
    }
  }
  return 1;
}

}  // namespace

std::vector<AcceptedCoding> ParseAcceptEncoding(std::span<const std::string_view> values) {
  std::vector<AcceptedCoding> out;
  for (std::string_view value : values) {
    for (std::string_view element : Split(value, ",")) {
      const auto [name, params, has_params] = Cut(element, ";");
      std::string coding = ToLowerASCII(TrimSpace(name));
      // Stray commas are harmless: " , gzip ,, " yields just gzip.
      if (coding.empty()) continue;
      if (coding == "x-gzip") coding = "gzip";
      out.push_back({std::move(coding), has_params ? quality(params) : 1});
    }
  }
  return out;
}

double CodingQuality(std::span<const AcceptedCoding> accepted, std::string_view coding) {
  // -1 means not seen, since 0 is a real answer: refused.
  double named = -1, wildcard = -1;
  for (const AcceptedCoding& a : accepted) {
    if (a.coding == coding) named = a.q;
    else if (a.coding == "*") wildcard = a.q;
  }
  // A coding's own element beats the wildcard wherever it stands, even with 0: "gzip;q=0, *"
  // refuses gzip.
  return named >= 0 ? named : wildcard;
}

std::string_view NegotiateEncoding(std::span<const std::string_view> values,
                                   std::span<const std::string_view> offered) {
  const std::vector<AcceptedCoding> accepted = ParseAcceptEncoding(values);
  std::string_view best;
  double best_q = 0;
  for (std::string_view coding : offered) {
    const double q = CodingQuality(accepted, coding);
    // Strictly greater, so a tie stays with the earlier offer. The result views the caller's
    // offered text, which must outlive it.
    if (q > best_q) {
      best = coding;
      best_q = q;
    }
  }
  return best;
}

}  // namespace ferni::lib::compress
