/*
 * Validates a metric's name and labels once, on construction, and derives two hashes from them.
 * Bad input does not throw: the first problem found is stored in error_ and the hashes are not
 * computed. Samples later supply values in the order of the variable labels; checkLabelValues
 * verifies them and labelPairs joins them with the constant labels.
 */
#include "lib/metrics/desc.h"

#include <algorithm>

#include "lib/base/format.h"
#include "lib/base/hash.h"
#include "lib/base/strconv.h"
#include "lib/base/utf8.h"

namespace ferni::lib::metrics {
namespace {

// Never part of valid UTF-8, so it cannot occur inside a label value.
constexpr char kSep = '\xff';

// Plain ASCII ranges, so the answer does not depend on the locale as isalpha would.
bool isNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name) {
  // An empty name gives an empty result even if the prefixes are set, and IsValidMetricName then
  // rejects it.
  if (name.empty()) return {};
  std::string out;
  for (std::string_view part : {ns, subsystem, name}) {
    if (part.empty()) continue;
    // Written only once something precedes it: "", "http", "requests" gives "http_requests"
    // without a leading underscore.
    if (!out.empty()) out.push_back('_');
    out += part;
  }
  return out;
}

bool IsValidMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    // A colon may stand anywhere in a metric name, even first, but not in a label name. Digits may
    // not come first: "x2" passes, "2x" does not.
    if (!(isNameStart(c) || c == ':' || (i > 0 && isDigit(c)))) return false;
  }
  return true;
}

bool IsValidLabelName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (!(isNameStart(c) || (i > 0 && isDigit(c)))) return false;
  }
  return true;
}

namespace {
// Label names starting with "__" are reserved for the scraping side.
bool isUsableLabelName(std::string_view name) { return IsValidLabelName(name) && !name.starts_with("__"); }
}  // namespace

Desc::Desc(std::string fq_name, std::string help, std::vector<std::string> variable_labels, Labels const_labels)
    : fq_name_(std::move(fq_name)),
      help_(std::move(help)),
      variable_labels_(std::move(variable_labels)),
      const_labels_(std::move(const_labels)) {
  // Sorting first makes id_ independent of the order in which the caller listed the labels.
  std::sort(const_labels_.begin(), const_labels_.end(),
            [](const LabelPair& a, const LabelPair& b) { return a.name < b.name; });
  if (!IsValidMetricName(fq_name_)) {
    error_ = Errorf("%q is not a valid metric name", fq_name_);
    return;
  }
  // Views into const_labels_ and variable_labels_, which must not change while names is in use.
  std::vector<std::string_view> names;
  for (const LabelPair& l : const_labels_) {
    if (!isUsableLabelName(l.name)) {
      error_ = Errorf("%q is not a valid label name for metric %q", l.name, fq_name_);
      return;
    }
    if (!ValidUTF8(l.value)) {
      error_ = Errorf("label value %q is not valid UTF-8", l.value);
      return;
    }
    names.push_back(l.name);
  }
  for (const std::string& l : variable_labels_) {
    if (!isUsableLabelName(l)) {
      error_ = Errorf("%q is not a valid label name for metric %q", l, fq_name_);
      return;
    }
    names.push_back(l);
  }
  // Brings equal names next to each other for adjacent_find, and gives the dimension hash below a
  // fixed order.
  std::sort(names.begin(), names.end());
  if (std::adjacent_find(names.begin(), names.end()) != names.end()) {
    error_ = Errorf("duplicate label names in constant and variable labels for metric %q", fq_name_);
    return;
  }

  // Covers the name and the constant label values. The separator keeps the values "ab", "c" apart
  // from "a", "bc".
  std::string key = fq_name_;
  for (const LabelPair& l : const_labels_) {
    key.push_back(kSep);
    key += l.value;
  }
  id_ = XXHash64(key);

  // Covers the help text and the label names, constant and variable alike, but no values.
  key = help_;
  for (std::string_view n : names) {
    key.push_back(kSep);
    key += n;
  }
  dim_hash_ = XXHash64(key);
}

std::vector<LabelPair> Desc::labelPairs(std::span<const std::string_view> values) const {
  std::vector<LabelPair> pairs = const_labels_;
  pairs.reserve(const_labels_.size() + values.size());
  // Values match variable labels by position. Surplus ones are ignored and missing ones leave
  // their label out, so a count mismatch has to be caught by checkLabelValues.
  for (size_t i = 0; i < values.size() && i < variable_labels_.size(); ++i)
    pairs.push_back({variable_labels_[i], std::string(values[i])});
  // Mixes both kinds by name: constant z=1 with variable a=x gives a, then z.
  std::sort(pairs.begin(), pairs.end(), [](const LabelPair& a, const LabelPair& b) { return a.name < b.name; });
  return pairs;
}

Error Desc::checkLabelValues(std::span<const std::string_view> values) const {
  if (values.size() != variable_labels_.size())
    return Errorf("inconsistent label cardinality: expected %d label values but got %d in %v",
                  variable_labels_.size(), values.size(), std::vector<std::string_view>(values.begin(), values.end()));
  for (std::string_view v : values)
    if (!ValidUTF8(v)) return Errorf("label value %q is not valid UTF-8", v);
  return {};
}

// Also works on a description that failed validation, as it reads fields filled in before the
// checks.
std::string Desc::String() const {
  std::string out = "Desc{fqName: ";
  AppendQuote(out, fq_name_);
  out += ", help: ";
  AppendQuote(out, help_);
  out += ", constLabels: {";
  for (size_t i = 0; i < const_labels_.size(); ++i) {
    if (i) out.push_back(',');
    out += const_labels_[i].name;
    out.push_back('=');
    AppendQuote(out, const_labels_[i].value);
  }
  out += "}, variableLabels: {";
  for (size_t i = 0; i < variable_labels_.size(); ++i) {
    if (i) out.push_back(',');
    out += variable_labels_[i];
  }
  out += "}}";
  return out;
}

}  // namespace ferni::lib::metrics
