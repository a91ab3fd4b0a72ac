// A metric's description: its fully-qualified name, help text, the names of
// its variable labels and its constant labels. A registry knows collectors by
// the descriptions they announce and checks collected samples against them.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace ferni::lib::metrics {

struct LabelPair {
  std::string name;
  std::string value;
  bool operator==(const LabelPair&) const = default;
};

// Constant labels, in any order (a Desc keeps them sorted by name).
using Labels = std::vector<LabelPair>;

// Naming of a metric: the parts of its full name, its help and constant labels.
struct Opts {
  std::string ns;
  std::string subsystem;
  std::string name;
  std::string help;
  Labels const_labels;
};

// Joins the non-empty parts with underscores; an empty name gives "".
std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name);

bool IsValidMetricName(std::string_view name);
bool IsValidLabelName(std::string_view name);

class Desc {
 public:
  // An invalid name or label does not fail here: the Desc keeps the error and
  // registering a collector that announces it fails with it.
  Desc(std::string fq_name, std::string help, std::vector<std::string> variable_labels, Labels const_labels);

  const std::string& fqName() const { return fq_name_; }
  const std::string& help() const { return help_; }
  const std::vector<std::string>& variableLabels() const { return variable_labels_; }
  const Labels& constLabels() const { return const_labels_; }  // sorted by name
  const Error& error() const { return error_; }
  // Identity of name and constant label values (two collectors may not share it).
  uint64_t id() const { return id_; }
  // Hash of help text and all label names: descriptions sharing a name must agree on it.
  uint64_t dimHash() const { return dim_hash_; }

  // The labels of one sample: constant labels and `values` for the variable
  // labels, sorted by name. The caller has checked the count of values.
  std::vector<LabelPair> labelPairs(std::span<const std::string_view> values) const;
  // Error unless `values` fits the variable labels (count and UTF-8).
  Error checkLabelValues(std::span<const std::string_view> values) const;

  std::string String() const;

 private:
  std::string fq_name_;
  std::string help_;
  std::vector<std::string> variable_labels_;
  Labels const_labels_;
  Error error_;
  uint64_t id_ = 0;
  uint64_t dim_hash_ = 0;
};

using DescPtr = std::shared_ptr<const Desc>;

inline DescPtr MakeDesc(const Opts& opts, std::vector<std::string> variable_labels) {
  return std::make_shared<const Desc>(BuildFQName(opts.ns, opts.subsystem, opts.name), opts.help,
                                      std::move(variable_labels), opts.const_labels);
}

}  // namespace ferni::lib::metrics
