// dynamic_cast to a side base, remembered per dynamic type: the distance
// between two parts of one object is the same for every object of that type
// seen through the same base, so the type walk (string compares of type
// names across a multiple-inheritance tree) runs once per type and thread
// instead of once per call.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <typeinfo>

namespace ferni::lib {

template <class To, class From>
To* CachedCast(From* p) {
  if (p == nullptr) return nullptr;
  struct Entry {
    const std::type_info* type = nullptr;
    std::ptrdiff_t top = 0;     // p's distance from the whole object
    std::ptrdiff_t offset = 0;  // the target's distance from p
    bool has = false;
  };
  // A few probes per slot keep two hot types from evicting each other.
  constexpr std::size_t kSlots = 32;
  constexpr std::size_t kProbes = 4;
  thread_local std::array<Entry, kSlots> cache;
  const std::type_info& type = typeid(*p);
  char* base = reinterpret_cast<char*>(p);
  const std::ptrdiff_t top = base - static_cast<char*>(dynamic_cast<void*>(p));
  const std::size_t home = static_cast<std::size_t>((reinterpret_cast<std::uintptr_t>(&type) * 0x9E3779B97F4A7C15ull) >> 59);
  Entry* free_slot = nullptr;
  for (std::size_t i = 0; i < kProbes; ++i) {
    Entry& e = cache[(home + i) % kSlots];
    if (e.type == &type && e.top == top) return e.has ? reinterpret_cast<To*>(base + e.offset) : nullptr;
    if (e.type == nullptr && free_slot == nullptr) free_slot = &e;
  }
  To* to = dynamic_cast<To*>(p);
  Entry& slot = free_slot ? *free_slot : cache[home];
  slot = Entry{&type, top, to ? reinterpret_cast<char*>(to) - base : 0, to != nullptr};
  return to;
}

}  // namespace ferni::lib
