// The streams a connection owns (internal): added and removed once per
// request, found through the session's stream data, so a flat list with
// each stream knowing its place beats a hash map.
#pragma once

#include <cstddef>
#include <memory>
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
    streams_.push_back(std::move(s));
  }
  // The owner of s; null when s is not in the set.
  const std::shared_ptr<H2Stream>* Owner(const H2Stream& s) const {
    return Contains(s) ? &streams_[s.set_slot] : nullptr;
  }
  // The stream with id (a pushed stream the session may not know yet).
  const std::shared_ptr<H2Stream>* Find(int32_t id) const {
    for (const auto& s : streams_)
      if (s->id == id) return &s;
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
    }
    streams_.pop_back();
    s.set_slot = H2Stream::kNoSlot;
    return out;
  }
  std::vector<std::shared_ptr<H2Stream>> TakeAll() {
    for (auto& s : streams_) s->set_slot = H2Stream::kNoSlot;
    return std::move(streams_);
  }

 private:
  bool Contains(const H2Stream& s) const {
    return s.set_slot < streams_.size() && streams_[s.set_slot].get() == &s;
  }

  std::vector<std::shared_ptr<H2Stream>> streams_;
};

}  // namespace ferni::lib::http::detail
