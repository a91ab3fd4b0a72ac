#include "lib/diff/diff.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

namespace ferni::lib::diff {

namespace {

// The lines as small integers, equal lines equal numbers, so that the
// search compares numbers rather than texts.
struct Interned {
  std::vector<int> a, b;
  size_t distinct = 0;
};

Interned intern(std::span<const std::string_view> a, std::span<const std::string_view> b) {
  std::unordered_map<std::string_view, int> ids;
  ids.reserve(a.size() + b.size());
  Interned out;
  out.a.reserve(a.size());
  out.b.reserve(b.size());
  for (std::string_view l : a) out.a.push_back(ids.try_emplace(l, static_cast<int>(ids.size())).first->second);
  for (std::string_view l : b) out.b.push_back(ids.try_emplace(l, static_cast<int>(ids.size())).first->second);
  out.distinct = ids.size();
  return out;
}

// The lines that occur on both sides, with their positions. A line found on
// one side only can never be common, so leaving such lines out of the
// search changes no longest common subsequence; it keeps the search small
// when much of the text was rewritten.
struct Matchable {
  std::vector<int> a, b;
  std::vector<size_t> a_pos, b_pos;
};

Matchable matchable(const Interned& ids) {
  enum : uint8_t { kInA = 1, kInB = 2 };
  std::vector<uint8_t> sides(ids.distinct, 0);
  for (int id : ids.a) sides[static_cast<size_t>(id)] |= kInA;
  for (int id : ids.b) sides[static_cast<size_t>(id)] |= kInB;
  auto keep = [&](const std::vector<int>& from, std::vector<int>& to, std::vector<size_t>& pos) {
    for (size_t i = 0; i < from.size(); ++i) {
      if (sides[static_cast<size_t>(from[i])] != (kInA | kInB)) continue;
      to.push_back(from[i]);
      pos.push_back(i);
    }
  };
  Matchable m;
  keep(ids.a, m.a, m.a_pos);
  keep(ids.b, m.b, m.b_pos);
  return m;
}

// Past this many edits from either end, the search for the middle of the
// shortest path stops and splits at the furthest point it reached instead:
// the script stays correct but may no longer be the shortest. Without the
// bound a large rewrite costs time in the product of its length and its
// edits.
constexpr long kCostLimit = 256;

class Differ {
 public:
  Differ(const std::vector<int>& a, const std::vector<int>& b) : a_(a), b_(b) {}

  // Ranges are taken from a stack in output order rather than by recursion,
  // so that long chains of splits cannot exhaust the call stack.
  std::vector<Op> run() {
    tasks_.push_back({Task::kDiff, {0, a_.size(), 0, b_.size()}});
    while (!tasks_.empty()) {
      Task t = tasks_.back();
      tasks_.pop_back();
      if (t.kind == Task::kEqual) {
        emitEqual(t.range.a_lo, t.range.a_hi);
      } else {
        diff(t.range);
      }
    }
    return std::move(edits_);
  }

 private:
  struct Range {
    size_t a_lo, a_hi, b_lo, b_hi;
  };
  struct Task {
    enum Kind { kDiff, kEqual } kind;
    Range range;
  };
  struct Point {
    long x, y;
  };

  void emitEqual(size_t a_lo, size_t a_hi) { edits_.insert(edits_.end(), a_hi - a_lo, Op::kEqual); }
  void emitReplace(const Range& r) {
    edits_.insert(edits_.end(), r.a_hi - r.a_lo, Op::kDelete);
    edits_.insert(edits_.end(), r.b_hi - r.b_lo, Op::kInsert);
  }

  void diff(Range r) {
    const size_t prefix_start = r.a_lo;
    while (r.a_lo < r.a_hi && r.b_lo < r.b_hi && a_[r.a_lo] == b_[r.b_lo]) ++r.a_lo, ++r.b_lo;
    emitEqual(prefix_start, r.a_lo);
    size_t suffix = 0;
    while (r.a_lo < r.a_hi - suffix && r.b_lo < r.b_hi - suffix &&
           a_[r.a_hi - suffix - 1] == b_[r.b_hi - suffix - 1])
      ++suffix;
    r.a_hi -= suffix;
    r.b_hi -= suffix;
    // Pushed first, taken last.
    if (suffix > 0) tasks_.push_back({Task::kEqual, {r.a_hi, r.a_hi + suffix, 0, 0}});

    std::optional<Point> mid;
    if (r.a_lo < r.a_hi && r.b_lo < r.b_hi) mid = bisect(r);
    if (!mid) {
      emitReplace(r);
      return;
    }
    const size_t a_mid = r.a_lo + static_cast<size_t>(mid->x);
    const size_t b_mid = r.b_lo + static_cast<size_t>(mid->y);
    tasks_.push_back({Task::kDiff, {a_mid, r.a_hi, b_mid, r.b_hi}});
    tasks_.push_back({Task::kDiff, {r.a_lo, a_mid, r.b_lo, b_mid}});
  }

  // A point to split the range at, relative to its start: the middle of a
  // shortest edit path, found by searching from both ends at once, or, when
  // that costs too much, the furthest point either search reached. Nothing
  // when the range is best replaced as a whole.
  std::optional<Point> bisect(const Range& r) {
    const long n = static_cast<long>(r.a_hi - r.a_lo);
    const long m = static_cast<long>(r.b_hi - r.b_lo);
    const long max_d = (n + m + 1) / 2;
    // Diagonals beyond the rounds that may run are never reached.
    const long offset = std::min(max_d, kCostLimit);
    const long length = 2 * offset + 2;
    forward_.assign(static_cast<size_t>(length), -1);
    backward_.assign(static_cast<size_t>(length), -1);
    forward_[static_cast<size_t>(offset + 1)] = 0;
    backward_[static_cast<size_t>(offset + 1)] = 0;
    const long delta = n - m;
    const bool odd = (delta % 2) != 0;
    long k1_start = 0, k1_end = 0, k2_start = 0, k2_end = 0;
    auto A = [&](long i) { return a_[r.a_lo + static_cast<size_t>(i)]; };
    auto B = [&](long j) { return b_[r.b_lo + static_cast<size_t>(j)]; };
    auto at = [](std::vector<long>& v, long i) -> long& { return v[static_cast<size_t>(i)]; };

    for (long d = 0; d < max_d; ++d) {
      if (d == kCostLimit) return furthestPoint(n, m, offset, d);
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
          if (k2_off >= 0 && k2_off < length && at(backward_, k2_off) != -1 && x1 >= n - at(backward_, k2_off))
            return Point{x1, y1};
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
            if (x1 >= n - x2) return Point{x1, y1};
          }
        }
      }
    }
    return std::nullopt;  // nothing in common
  }

  // Of the points that the forward and the backward search reached after d
  // rounds, the one furthest from where its search began; nothing when
  // neither reached a point inside the range (which would split nothing
  // off).
  std::optional<Point> furthestPoint(long n, long m, long offset, long d) const {
    std::optional<Point> best;
    long best_progress = 0;
    auto consider = [&](Point p, long progress) {
      const bool inside = p.x >= 0 && p.x <= n && p.y >= 0 && p.y <= m && p.x + p.y > 0 && p.x + p.y < n + m;
      if (inside && progress > best_progress) best = p, best_progress = progress;
    };
    // Both searches last wrote the diagonals of round d - 1.
    for (long k = -(d - 1); k <= d - 1; k += 2) {
      const long x1 = forward_[static_cast<size_t>(offset + k)];
      if (x1 >= 0) consider({x1, x1 - k}, 2 * x1 - k);
      const long x2 = backward_[static_cast<size_t>(offset + k)];
      if (x2 >= 0) consider({n - x2, m - (x2 - k)}, 2 * x2 - k);
    }
    return best;
  }

  const std::vector<int>& a_;
  const std::vector<int>& b_;
  std::vector<Op> edits_;
  std::vector<Task> tasks_;
  std::vector<long> forward_, backward_;
};

}  // namespace

std::vector<Line> Lines(std::span<const std::string_view> a, std::span<const std::string_view> b) {
  const Matchable m = matchable(intern(a, b));
  const std::vector<Op> edits = Differ(m.a, m.b).run();

  std::vector<Line> out;
  out.reserve(a.size() + b.size());
  size_t i = 0, j = 0;  // next lines of a and b to report
  // Every line before a_end and b_end as changed: removals first.
  auto changesUpTo = [&](size_t a_end, size_t b_end) {
    for (; i < a_end; ++i) out.push_back({Op::kDelete, a[i]});
    for (; j < b_end; ++j) out.push_back({Op::kInsert, b[j]});
  };
  size_t mi = 0, mj = 0;  // positions in the matchable lines
  for (Op op : edits) {
    if (op == Op::kEqual) {
      changesUpTo(m.a_pos[mi], m.b_pos[mj]);
      out.push_back({Op::kEqual, a[i]});
      ++i, ++j;
    }
    if (op != Op::kInsert) ++mi;
    if (op != Op::kDelete) ++mj;
  }
  changesUpTo(a.size(), b.size());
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
