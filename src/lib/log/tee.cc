/*
 * Fans a log entry out to several cores. Each core decides in Check for itself whether it takes
 * the entry, and With derives every one of them, so they remain independent. Write and Sync visit
 * all cores even when one fails, and return the failures together. NewTee builds a Tee only when
 * at least two cores are left after dropping nulls.
 */
#include "lib/log/core.h"

namespace ferni::lib::log {
namespace {

class Tee final : public Core {
 public:
  explicit Tee(std::vector<CorePtr> cores) : cores_(std::move(cores)) {}

  const std::vector<CorePtr>& cores() const { return cores_; }

  bool Enabled(Level level) const override {
    for (const CorePtr& c : cores_)
      if (c->Enabled(level)) return true;
    return false;
  }

  CorePtr With(std::span<const Field> fields) const override {
    std::vector<CorePtr> derived;
    derived.reserve(cores_.size());
    for (const CorePtr& c : cores_) derived.push_back(c->With(fields));
    return std::make_shared<Tee>(std::move(derived));
  }

  void Check(const Entry& entry, CheckedEntry& ce) const override {
    for (const CorePtr& c : cores_) c->Check(entry, ce);
  }

  lib::Error Write(const Entry& entry, std::span<const Field> fields) const override {
    std::vector<lib::Error> errs;
    for (const CorePtr& c : cores_)
      if (lib::Error err = c->Write(entry, fields)) errs.push_back(std::move(err));
    return joined(std::move(errs));
  }

  lib::Error Sync() const override {
    std::vector<lib::Error> errs;
    for (const CorePtr& c : cores_)
      if (lib::Error err = c->Sync()) errs.push_back(std::move(err));
    return joined(std::move(errs));
  }

 private:
  static lib::Error joined(std::vector<lib::Error> errs) {
    if (errs.empty()) return {};
    // A lone error is returned as it is, without a join around it.
    if (errs.size() == 1) return errs.front();
    return lib::Error::Join(std::move(errs));
  }

  std::vector<CorePtr> cores_;
};

}  // namespace

CorePtr NewTee(std::vector<CorePtr> cores) {
  std::vector<CorePtr> flat;
  for (CorePtr& c : cores) {
    if (!c) continue;
    // Nested tees are dissolved: a tee of A and B next to C gives A, B, C. One level is enough,
    // because the inner tee was flattened when it was built.
    if (const auto* tee = dynamic_cast<const Tee*>(c.get())) {
      flat.insert(flat.end(), tee->cores().begin(), tee->cores().end());
    } else {
      flat.push_back(std::move(c));
    }
  }
  if (flat.empty()) return NopCore();
  if (flat.size() == 1) return flat.front();
  return std::make_shared<Tee>(std::move(flat));
}

}  // namespace ferni::lib::log
