/*
 * Turns a Range header into start and length pairs cut to the size of the content, and formats
 * such a pair for the answer. The pieces between commas are handled in order. A malformed one
 * fails the whole header, while one that starts at or past the end is only noted, which matters if
 * no range is left.
 */
#include "lib/http/range.h"

#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "lib/http/decimal.h"

namespace ferni::lib::http {

namespace {

Error invalidRange() { return Error("invalid range"); }

}  // namespace

std::string HTTPRange::ContentRange(int64_t size) const {
  // The last position is inclusive: start 200 and length 50 give "200-249".
  return Sprintf("bytes %d-%d/%d", start, start + length - 1, size);
}

const Error& ErrNoOverlap() {
  static const Error e = Error::Lasting("invalid range: failed to overlap");
  return e;
}

Result<std::vector<HTTPRange>> ParseRange(std::string_view s, int64_t size) {
  std::vector<HTTPRange> ranges;
  if (s.empty()) return ranges;
  constexpr std::string_view kPrefix = "bytes=";
  if (!s.starts_with(kPrefix)) return invalidRange();
  bool no_overlap = false;
  for (std::string_view ra : Split(s.substr(kPrefix.size()), ",")) {
    ra = TrimSpace(ra);
    // Empty pieces are passed over, so "bytes=0-1,,2-3" gives two ranges.
    if (ra.empty()) continue;
    const std::size_t dash = ra.find('-');
    if (dash == std::string_view::npos) return invalidRange();
    std::string_view start = TrimSpace(ra.substr(0, dash)), end = TrimSpace(ra.substr(dash + 1));
    HTTPRange r;
    if (start.empty()) {
      // "-N": the last N bytes.
      if (end.empty() || end[0] == '-') return invalidRange();
      int64_t n = 0;
      if (!ParseDecimal(end, n)) return invalidRange();
      // With size 30, "-50" means the whole content: start 0, length 30.
      if (n > size) n = size;
      r.start = size - n;
      r.length = size - r.start;
    } else {
      int64_t i = 0;
      if (!ParseDecimal(start, i)) return invalidRange();
      if (i >= size) {
        no_overlap = true;
        continue;
      }
      r.start = i;
      if (end.empty()) {
        r.length = size - r.start;
      } else {
        int64_t j = 0;
        if (!ParseDecimal(end, j) || r.start > j) return invalidRange();
        // Both ends count, hence the + 1 below: with size 1000, "900-2000" is cut to 999 and gives
        // length 100.
        if (j >= size) j = size - 1;
        r.length = j - r.start + 1;
      }
    }
    ranges.push_back(r);
  }
  if (no_overlap && ranges.empty()) return ErrNoOverlap();
  return ranges;
}

}  // namespace ferni::lib::http
