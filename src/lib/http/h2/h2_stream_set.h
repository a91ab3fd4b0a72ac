// The streams a connection owns (internal): added and removed once per
// request, and few at a time, so a flat list with each stream knowing its
// place beats a hash map. Their ids sit in a list of their own, so that
// finding a frame's stream scans packed integers.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "lib/http/h2/h2_stream.h"

namespace ferni::lib::http::detail {

class H2StreamSet {
 public:
  bool empty() const { return streams_.empty(); }
  std::size_t size() const { return streams_.size(); }
  auto begin() const { return streams_.begin(); }
  auto end() const { return streams_.end(); }

  void Add(std::shared_ptr<H2Stream> s) {
    s->set_slot = streams_.size();
    ids_.push_back(s->id);
    streams_.push_back(std::move(s));
  }
  // The owner of s; null when s is not in the set.
  const std::shared_ptr<H2Stream>* Owner(const H2Stream& s) const {
    return Contains(s) ? &streams_[s.set_slot] : nullptr;
  }
  // The stream with id.
  const std::shared_ptr<H2Stream>* Find(int32_t id) const {
    for (std::size_t i = 0; i < ids_.size(); ++i)
      if (ids_[i] == id) return &streams_[i];
    return nullptr;
  }
  // Removes s and hands over its ownership (null when s is not in the set).
  std::shared_ptr<H2Stream> Take(H2Stream& s) {
    if (!Contains(s)) return nullptr;
    const std::size_t at = s.set_slot;
    std::shared_ptr<H2Stream> out = std::move(streams_[at]);
    if (at + 1 != streams_.size()) {
      streams_[at] = std::move(streams_.back());
      streams_[at]->set_slot = at;
      ids_[at] = ids_.back();
    }
    streams_.pop_back();
    ids_.pop_back();
    s.set_slot = H2Stream::kNoSlot;
    return out;
  }
  std::vector<std::shared_ptr<H2Stream>> TakeAll() {
    for (auto& s : streams_) s->set_slot = H2Stream::kNoSlot;
    ids_.clear();
    return std::exchange(streams_, {});
  }

 private:
  bool Contains(const H2Stream& s) const {
    return s.set_slot < streams_.size() && streams_[s.set_slot].get() == &s;
  }

  std::vector<std::shared_ptr<H2Stream>> streams_;
  std::vector<int32_t> ids_;  // ids_[i] is streams_[i]->id
};

}  // namespace ferni::lib::http::detail
