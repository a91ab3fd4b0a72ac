#include "lib/diff/diff.h"

#include <algorithm>
#include <string>
#include <unordered_map>

namespace ferni::lib::diff {

namespace {

// The lines as small integers, equal lines equal numbers, so that the
// search compares numbers rather than texts.
struct Interned {
  std::vector<int> a, b;
};

Interned intern(std::span<const std::string_view> a, std::span<const std::string_view> b) {
  std::unordered_map<std::string_view, int> ids;
  ids.reserve(a.size() + b.size());
  Interned out;
  out.a.reserve(a.size());
  out.b.reserve(b.size());
  for (std::string_view l : a) out.a.push_back(ids.try_emplace(l, static_cast<int>(ids.size())).first->second);
  for (std::string_view l : b) out.b.push_back(ids.try_emplace(l, static_cast<int>(ids.size())).first->second);
  return out;
}

struct Edit {
  Op op;
  size_t index;  // into a for kEqual and kDelete, into b for kInsert
};

class Differ {
 public:
  Differ(const std::vector<int>& a, const std::vector<int>& b) : a_(a), b_(b) {}

  std::vector<Edit> run() {
    diff(0, a_.size(), 0, b_.size());
    return std::move(edits_);
  }

 private:
  void diff(size_t a_lo, size_t a_hi, size_t b_lo, size_t b_hi) {
    size_t prefix_start = a_lo;
    while (a_lo < a_hi && b_lo < b_hi && a_[a_lo] == b_[b_lo]) ++a_lo, ++b_lo;
    for (size_t i = prefix_start; i < a_lo; ++i) edits_.push_back({Op::kEqual, i});
    size_t suffix = 0;
    while (a_lo < a_hi - suffix && b_lo < b_hi - suffix && a_[a_hi - suffix - 1] == b_[b_hi - suffix - 1]) ++suffix;
    a_hi -= suffix;
    b_hi -= suffix;

    if (a_lo == a_hi || b_lo == b_hi) {
      for (size_t i = a_lo; i < a_hi; ++i) edits_.push_back({Op::kDelete, i});
      for (size_t j = b_lo; j < b_hi; ++j) edits_.push_back({Op::kInsert, j});
    } else {
      bisect(a_lo, a_hi, b_lo, b_hi);
    }
    for (size_t i = a_hi; i < a_hi + suffix; ++i) edits_.push_back({Op::kEqual, i});
  }

  // Finds the middle of a shortest edit path, searching from both ends at
  // once, and splits the problem there.
  void bisect(size_t a_lo, size_t a_hi, size_t b_lo, size_t b_hi) {
    const long n = static_cast<long>(a_hi - a_lo);
    const long m = static_cast<long>(b_hi - b_lo);
    const long max_d = (n + m + 1) / 2;
    const long offset = max_d;
    const long length = 2 * max_d + 2;
    forward_.assign(static_cast<size_t>(length), -1);
    backward_.assign(static_cast<size_t>(length), -1);
    forward_[static_cast<size_t>(offset + 1)] = 0;
    backward_[static_cast<size_t>(offset + 1)] = 0;
    const long delta = n - m;
    const bool odd = (delta % 2) != 0;
    long k1_start = 0, k1_end = 0, k2_start = 0, k2_end = 0;
    auto A = [&](long i) { return a_[a_lo + static_cast<size_t>(i)]; };
    auto B = [&](long j) { return b_[b_lo + static_cast<size_t>(j)]; };
    auto at = [](std::vector<long>& v, long i) -> long& { return v[static_cast<size_t>(i)]; };

    for (long d = 0; d < max_d; ++d) {
      for (long k1 = -d + k1_start; k1 <= d - k1_end; k1 += 2) {
        long k1_off = offset + k1;
        long x1 = (k1 == -d || (k1 != d && at(forward_, k1_off - 1) < at(forward_, k1_off + 1)))
                      ? at(forward_, k1_off + 1)
                      : at(forward_, k1_off - 1) + 1;
        long y1 = x1 - k1;
        while (x1 < n && y1 < m && A(x1) == B(y1)) ++x1, ++y1;
        at(forward_, k1_off) = x1;
        if (x1 > n) {
          k1_end += 2;
        } else if (y1 > m) {
          k1_start += 2;
        } else if (odd) {
          long k2_off = offset + delta - k1;
          if (k2_off >= 0 && k2_off < length && at(backward_, k2_off) != -1 && x1 >= n - at(backward_, k2_off)) {
            split(a_lo, a_hi, b_lo, b_hi, x1, y1);
            return;
          }
        }
      }
      for (long k2 = -d + k2_start; k2 <= d - k2_end; k2 += 2) {
        long k2_off = offset + k2;
        long x2 = (k2 == -d || (k2 != d && at(backward_, k2_off - 1) < at(backward_, k2_off + 1)))
                      ? at(backward_, k2_off + 1)
                      : at(backward_, k2_off - 1) + 1;
        long y2 = x2 - k2;
        while (x2 < n && y2 < m && A(n - x2 - 1) == B(m - y2 - 1)) ++x2, ++y2;
        at(backward_, k2_off) = x2;
        if (x2 > n) {
          k2_end += 2;
        } else if (y2 > m) {
          k2_start += 2;
        } else if (!odd) {
          long k1_off = offset + delta - k2;
          if (k1_off >= 0 && k1_off < length && at(forward_, k1_off) != -1) {
            long x1 = at(forward_, k1_off);
            long y1 = offset + x1 - k1_off;
            if (x1 >= n - x2) {
              split(a_lo, a_hi, b_lo, b_hi, x1, y1);
              return;
            }
          }
        }
      }
    }
    // Nothing in common.
    for (size_t i = a_lo; i < a_hi; ++i) edits_.push_back({Op::kDelete, i});
    for (size_t j = b_lo; j < b_hi; ++j) edits_.push_back({Op::kInsert, j});
  }

  void split(size_t a_lo, size_t a_hi, size_t b_lo, size_t b_hi, long x, long y) {
    size_t a_mid = a_lo + static_cast<size_t>(x);
    size_t b_mid = b_lo + static_cast<size_t>(y);
    diff(a_lo, a_mid, b_lo, b_mid);
    diff(a_mid, a_hi, b_mid, b_hi);
  }

  const std::vector<int>& a_;
  const std::vector<int>& b_;
  std::vector<Edit> edits_;
  std::vector<long> forward_, backward_;
};

}  // namespace

std::vector<Line> Lines(std::span<const std::string_view> a, std::span<const std::string_view> b) {
  Interned ids = intern(a, b);
  std::vector<Edit> edits = Differ(ids.a, ids.b).run();

  // Within each run of changes, removals first.
  std::vector<Line> out;
  out.reserve(edits.size());
  for (size_t i = 0; i < edits.size();) {
    if (edits[i].op == Op::kEqual) {
      out.push_back({Op::kEqual, a[edits[i].index]});
      ++i;
      continue;
    }
    size_t end = i;
    while (end < edits.size() && edits[end].op != Op::kEqual) ++end;
    for (size_t k = i; k < end; ++k)
      if (edits[k].op == Op::kDelete) out.push_back({Op::kDelete, a[edits[k].index]});
    for (size_t k = i; k < end; ++k)
      if (edits[k].op == Op::kInsert) out.push_back({Op::kInsert, b[edits[k].index]});
    i = end;
  }
  return out;
}

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

std::string FormatLines(std::span<const Line> lines) {
  size_t size = 0;
  for (const Line& l : lines) size += l.text.size() + 3;
  std::string out;
  out.reserve(size);
  for (const Line& l : lines) {
    out += l.op == Op::kEqual ? "  " : l.op == Op::kDelete ? "- " : "+ ";
    out += l.text;
    out.push_back('\n');
  }
  return out;
}

}  // namespace ferni::lib::diff
