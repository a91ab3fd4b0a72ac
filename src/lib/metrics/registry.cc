/*
 * Admits collectors by what they describe, then merges their samples into checked and sorted
 * families. Registration runs all its checks before it changes a table, so a refused collector
 * leaves no trace. Its identity is the XOR of its distinct description ids, which lets Unregister
 * find it through another object with the same descriptions. Gathering pools the samples of all
 * collectors under the shared lock and then filters them one by one. The order of those filters
 * matters, since the later ones rely on labels that are already known to be sorted.
 */
#include "lib/metrics/registry.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "lib/base/format.h"
#include "lib/base/hash.h"
#include "lib/base/panic.h"
#include "lib/base/strconv.h"
#include "lib/base/utf8.h"

namespace ferni::lib::metrics {
namespace {

// name{a="b",c="d"}, for error messages.
std::string metricString(const Metric& m) {
  std::string out = m.desc ? m.desc->fqName() : std::string("<no description>");
  out.push_back('{');
  for (size_t i = 0; i < m.labels.size(); ++i) {
    if (i) out.push_back(',');
    out += m.labels[i].name;
    out.push_back('=');
    AppendQuote(out, m.labels[i].value);
  }
  out.push_back('}');
  return out;
}

// Must pass before sampleHash and labelsMatchDesc, which both go through the labels by position
// and so need them in name order.
Error checkMetricLabels(const Metric& m) {
  for (size_t i = 0; i < m.labels.size(); ++i) {
    const LabelPair& l = m.labels[i];
    if (!IsValidLabelName(l.name))
      return Errorf("collected metric %s has an invalid label name %q", metricString(m), l.name);
    if (!ValidUTF8(l.value))
      return Errorf("collected metric %s has a label named %q whose value is not valid UTF-8", metricString(m), l.name);
    // Comparing neighbours is enough: strictly rising names can hold no duplicate anywhere. Names
    // a, a are reported as repeated, while a, b, a fails at the last pair as unsorted.
    if (i > 0 && !(m.labels[i - 1].name < l.name)) {
      if (m.labels[i - 1].name == l.name)
        return Errorf("collected metric %s has two or more labels with the same name: %s", metricString(m), l.name);
      return Errorf("collected metric %s has labels not sorted by name", metricString(m));
    }
  }
  return {};
}

// The labels a sample must carry by its description: every name, and the
// values of the constant ones.
bool labelsMatchDesc(const Metric& m) {
  // Needs a non-null description and labels already in name order.
  const Desc& d = *m.desc;
  struct Want {
    std::string_view name;
    const std::string* value;  // null for a variable label
  };
  // Views and pointers borrow from the description, which the sample keeps alive during the call.
  std::vector<Want> want;
  want.reserve(d.constLabels().size() + d.variableLabels().size());
  for (const LabelPair& l : d.constLabels()) want.push_back({l.name, &l.value});
  for (const std::string& n : d.variableLabels()) want.push_back({n, nullptr});
  // Also keeps the index into m.labels in range in the loop below.
  if (want.size() != m.labels.size()) return false;
  // Constant names come first in the list, so it has to be sorted to line up with the sample:
  // server, handler, code becomes code, handler, server.
  std::sort(want.begin(), want.end(), [](const Want& a, const Want& b) { return a.name < b.name; });
  for (size_t i = 0; i < want.size(); ++i) {
    if (want[i].name != m.labels[i].name) return false;
    if (want[i].value && *want[i].value != m.labels[i].value) return false;
  }
  return true;
}

// Equal samples hash alike only because their labels are sorted. The byte 0xff cannot occur in the
// UTF-8 text checked before, so it marks where each part ends: {ab="c"} and {a="bc"} feed
// different bytes.
uint64_t sampleHash(const Metric& m) {
  XXHash64Stream h;
  h.Update(m.desc->fqName());
  for (const LabelPair& l : m.labels) {
    h.Update("\xff");
    h.Update(l.name);
    h.Update("\xff");
    h.Update(l.value);
  }
  return h.Sum64();
}

// Samples with fewer labels go first, then the first differing value decides. Values compare as
// text, so "10" comes before "9". Names are not compared, and equal value lists give false, as
// std::sort requires of its ordering.
bool lessByLabelValues(const Metric& a, const Metric& b) {
  if (a.labels.size() != b.labels.size()) return a.labels.size() < b.labels.size();
  for (size_t i = 0; i < a.labels.size(); ++i)
    if (a.labels[i].value != b.labels[i].value) return a.labels[i].value < b.labels[i].value;
  return false;
}

}  // namespace

// Called before Register takes mu_, so the collector's own Describe does not run under the lock. A
// collector that describes nothing passes.
Error Registry::describe(const Collector& c, std::vector<DescPtr>& descs) const {
  c.Describe(descs);
  for (const DescPtr& d : descs)
    if (d->error()) return Errorf("descriptor %s is invalid: %w", d->String(), d->error());
  return {};
}

Error Registry::Register(std::shared_ptr<Collector> collector) {
  std::vector<DescPtr> descs;
  if (Error err = describe(*collector, descs)) return err;

  std::unique_lock lock(mu_);
  // Descriptions repeated by one collector count once. Under XOR a repeat would cancel itself: ids
  // 5, 3, 5 give 6 here, but would give 3 if the second 5 were counted. XOR also makes the order
  // of descriptions irrelevant.
  std::unordered_set<uint64_t> new_ids;
  std::unordered_map<std::string, uint64_t> new_dims;
  uint64_t collector_id = 0;
  Error duplicate_desc;
  for (const DescPtr& d : descs) {
    // Held back instead of returned, because registering the same collector twice lands here too
    // and deserves the more exact message given after the loop.
    if (desc_ids_.count(d->id()) && !duplicate_desc)
      duplicate_desc = Errorf("descriptor %s already exists with the same fully-qualified name and const label values",
                              d->String());
    if (new_ids.insert(d->id()).second) collector_id ^= d->id();
    // A name fixes its label names and help once. Names the registry knows are compared with its
    // table, new ones with what this collector has reported so far.
    if (auto it = dim_hash_by_name_.find(d->fqName()); it != dim_hash_by_name_.end()) {
      if (it->second != d->dimHash())
        return Errorf("a previously registered descriptor with the same fully-qualified name as %s has different "
                      "label names or a different help string",
                      d->String());
    } else if (auto [nit, inserted] = new_dims.emplace(d->fqName(), d->dimHash());
               !inserted && nit->second != d->dimHash()) {
      return Errorf("descriptors reported by collector have inconsistent label names or help strings for the same "
                    "fully-qualified name, offending descriptor: %s",
                    d->String());
    }
  }
  // A collector without descriptions has no id to compare, so it is accepted unchecked, even when
  // registered twice.
  if (!new_ids.empty()) {
    if (by_collector_id_.count(collector_id)) return Error("duplicate metrics collector registration attempted");
    if (duplicate_desc) return duplicate_desc;
    // The raw pointer has to be taken before the move below; the entry's shared_ptr then keeps it
    // valid.
    by_collector_id_.emplace(collector_id, collector.get());
  }
  Entry e{std::move(collector), std::vector<uint64_t>(new_ids.begin(), new_ids.end())};
  desc_ids_.insert(new_ids.begin(), new_ids.end());
  dim_hash_by_name_.insert(new_dims.begin(), new_dims.end());
  entries_.push_back(std::move(e));
  return {};
}

void Registry::MustRegister(std::shared_ptr<Collector> collector) {
  if (Error err = Register(std::move(collector))) Panic(err.message());
}

// Builds the id exactly as Register does; the two must change together or registered collectors
// are no longer found.
bool Registry::Unregister(const Collector& collector) {
  std::vector<DescPtr> descs;
  collector.Describe(descs);
  std::unordered_set<uint64_t> ids;
  uint64_t collector_id = 0;
  for (const DescPtr& d : descs)
    if (ids.insert(d->id()).second) collector_id ^= d->id();

  std::unique_lock lock(mu_);
  // Without descriptions the object's own address is the only identity left. Otherwise the table
  // gives the address of the object that was registered, which may differ from the argument.
  const Collector* registered = &collector;
  if (!ids.empty()) {
    auto it = by_collector_id_.find(collector_id);
    if (it == by_collector_id_.end()) return false;
    registered = it->second;
    by_collector_id_.erase(it);
    for (uint64_t id : ids) desc_ids_.erase(id);
  }
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return e.collector.get() == registered; });
  if (it == entries_.end()) return false;
  // This may drop the last reference and destroy the collector, possibly the argument itself, so
  // nothing after it reads either.
  entries_.erase(it);
  // Names keep their label names and help for the registry's life, so a
  // later registration cannot change what a scraper already saw.
  return true;
}

Error Registry::Gather(std::vector<MetricFamily>& out) const {
  // Held for the whole gathering: registrations wait for a scrape to finish.
  std::shared_lock lock(mu_);
  std::vector<Metric> collected;
  // Collect runs under the lock, so a collector must not register or unregister with this same
  // registry from there: it would wait for its own scrape.
  for (const Entry& e : entries_) e.collector->Collect(collected);

  std::vector<Error> errors;
  // Keys view the descriptions' names, which the collected samples keep alive.
  std::map<std::string_view, MetricFamily> families;
  std::unordered_set<uint64_t> seen;
  for (Metric& m : collected) {
    if (!m.desc) {
      errors.push_back(Error("collected metric without a descriptor"));
      continue;
    }
    const Desc& d = *m.desc;
    if (d.error()) {
      errors.push_back(Errorf("error collecting metric %s: %w", d.String(), d.error()));
      continue;
    }
    // The first sample of a name sets the family's type and help, even if that sample is rejected
    // further down. Collectors run in registration order, so the earlier one wins a disagreement.
    auto [fit, created] = families.try_emplace(d.fqName());
    MetricFamily& fam = fit->second;
    if (created) {
      fam.name = d.fqName();
      fam.help = d.help();
      fam.type = m.type;
    } else if (fam.type != m.type) {
      errors.push_back(Errorf("collected metric %s should be a %s", metricString(m), MetricTypeName(fam.type)));
      continue;
    } else if (fam.help != d.help()) {
      errors.push_back(
          Errorf("collected metric %s has help %q but should have %q", metricString(m), d.help(), fam.help));
      continue;
    }
    if (Error err = checkMetricLabels(m)) {
      errors.push_back(std::move(err));
      continue;
    }
    // The hash is stored before the pedantic checks, so the repeat of a sample refused by them is
    // reported as a duplicate.
    if (!seen.insert(sampleHash(m)).second) {
      errors.push_back(
          Errorf("collected metric %s was collected before with the same name and label values", metricString(m)));
      continue;
    }
    if (pedantic_) {
      if (!desc_ids_.count(d.id())) {
        errors.push_back(
            Errorf("collected metric %s with unregistered descriptor %s", metricString(m), d.String()));
        continue;
      }
      if (!labelsMatchDesc(m)) {
        errors.push_back(Errorf("labels in collected metric %s are inconsistent with descriptor %s",
                                metricString(m), d.String()));
        continue;
      }
    }
    // Moved only after the last check, since the error messages above still need the whole sample.
    fam.metrics.push_back(std::move(m));
  }

  // Whatever the caller had in out is replaced, also when errors are returned.
  out.clear();
  out.reserve(families.size());
  for (auto& [name, fam] : families) {
    // A family whose samples were all rejected would otherwise appear as a bare name.
    if (fam.metrics.empty()) continue;
    std::sort(fam.metrics.begin(), fam.metrics.end(), lessByLabelValues);
    out.push_back(std::move(fam));
  }
  if (errors.empty()) return {};
  if (errors.size() == 1) return errors.front();
  return Error::Join(std::move(errors));
}

}  // namespace ferni::lib::metrics
