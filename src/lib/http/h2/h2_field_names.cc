/*
 * Translates between the canonical and the lowercase HTTP/2 spelling of common header names, and
 * gives the canonical name for an HPACK static index. Both translations run the same lookup over
 * one table sorted by length: an index computed at compile time turns the length of a name into a
 * short range of entries, and a byte compare settles which one matches, if any. The static
 * assertions hold the table to the order and spelling the lookup relies on, so a bad entry stops
 * the build. Results are views of string literals, so no call allocates and no result expires.
 */
#include "lib/http/h2/h2_field_names.h"

#include <array>
#include <cstdint>

#include "lib/base/same_bytes.h"

namespace ferni::lib::http::detail {

namespace {

using Known = KnownFieldName;

// Sorted by length.
constexpr std::array kKnown = {
    Known{"Age", "age"},
    Known{"Date", "date"},
    Known{"Etag", "etag"},
    Known{"Link", "link"},
    Known{"Vary", "vary"},
    Known{"Range", "range"},
    Known{"Accept", "accept"},
    Known{"Origin", "origin"},
    Known{"Pragma", "pragma"},
    Known{"Server", "server"},
    Known{"Alt-Svc", "alt-svc"},
    Known{"Expires", "expires"},
    Known{"Referer", "referer"},
    Known{"If-Range", "if-range"},
    Known{"Location", "location"},
    Known{"Priority", "priority"},
    Known{"Set-Cookie", "set-cookie"},
    Known{"User-Agent", "user-agent"},
    Known{"Content-Type", "content-type"},
    Known{"Accept-Ranges", "accept-ranges"},
    Known{"Authorization", "authorization"},
    Known{"Cache-Control", "cache-control"},
    Known{"Content-Range", "content-range"},
    Known{"If-None-Match", "if-none-match"},
    Known{"Last-Modified", "last-modified"},
    Known{"Content-Length", "content-length"},
    Known{"Sec-Fetch-Dest", "sec-fetch-dest"},
    Known{"Sec-Fetch-Mode", "sec-fetch-mode"},
    Known{"Sec-Fetch-Site", "sec-fetch-site"},
    Known{"Sec-Fetch-User", "sec-fetch-user"},
    Known{"Accept-Encoding", "accept-encoding"},
    Known{"Accept-Language", "accept-language"},
    Known{"X-Forwarded-For", "x-forwarded-for"},
    Known{"Content-Encoding", "content-encoding"},
    Known{"X-Requested-With", "x-requested-with"},
    Known{"If-Modified-Since", "if-modified-since"},
    Known{"X-Content-Type-Options", "x-content-type-options"},
    Known{"Content-Security-Policy", "content-security-policy"},
    Known{"Upgrade-Insecure-Requests", "upgrade-insecure-requests"},
    Known{"Strict-Transport-Security", "strict-transport-security"},
    Known{"Access-Control-Allow-Origin", "access-control-allow-origin"},
};

// Each wire name is its canonical name in lowercase, and the shorter names
// come first.
constexpr bool consistent() {
  // Equal lengths may stand in any order, since the lookup scans the whole range of a length.
  for (std::size_t i = 1; i < kKnown.size(); ++i)
    if (kKnown[i - 1].canonical.size() > kKnown[i].canonical.size()) return false;
  for (const Known& k : kKnown) {
    if (k.canonical.size() != k.wire.size()) return false;
    for (std::size_t i = 0; i < k.wire.size(); ++i) {
      const char c = k.canonical[i];
      // Only A to Z are folded, so a hyphen or digit has to be the same byte in both spellings.
      if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != k.wire[i]) return false;
    }
  }
  return true;
}
static_assert(consistent());

// Length of the last and so longest entry; a longer name added to the table needs this raised, or
// the assertion below fails.
constexpr std::size_t kLongest = 27;

// Where the names of each length begin in kKnown (sorted by length).
constexpr auto kFirstOfLength = [] {
  // One slot more than the lengths 0 to kLongest, so that the longest length too has a next slot
  // to end its range.
  std::array<uint8_t, kLongest + 2> first{};
  std::size_t at = 0;
  for (std::size_t len = 0; len <= kLongest + 1; ++len) {
    while (at < kKnown.size() && kKnown[at].canonical.size() < len) ++at;
    // The first entry of at least this length. Length 4 gives 1 and length 5 gives 5, so Date to
    // Vary are entries 1 to 4. No name has 9 bytes, so slots 9 and 10 both hold 16 and the range
    // is empty.
    first[len] = static_cast<uint8_t>(at);
  }
  return first;
}();
static_assert(kKnown.back().canonical.size() == kLongest);


// The other name of the entry whose `by` name is `name`.
template <std::string_view Known::*By, std::string_view Known::*Give>
std::string_view lookup(std::string_view name) {
  // Few names share a length: the length picks them, a compare decides.
  const std::size_t len = name.size();
  // An empty name has no first or last byte to read below, and a longer one would index past the
  // end of kFirstOfLength.
  if (len == 0 || len > kLongest) return {};
  for (std::size_t i = kFirstOfLength[len]; i < kFirstOfLength[len + 1]; ++i) {
    // The entry has exactly len bytes in either spelling, because consistent() requires both to be
    // equally long. "Sec-Fetch-Mode" and "Sec-Fetch-Site" share length and both end bytes, so only
    // the full compare separates them.
    const std::string_view k = kKnown[i].*By;
    // The ends tell the names of one length apart before a full compare.
    if (k[0] == name[0] && k[len - 1] == name[len - 1] && SameBytes(k.data(), name.data(), len))
      return kKnown[i].*Give;
  }
  return {};
}

}  // namespace

// The match is case-sensitive: "content-type" finds nothing here, as the table has "Content-Type"
// on this side.
std::string_view KnownH2FieldName(std::string_view canonical) {
  return lookup<&Known::canonical, &Known::wire>(canonical);
}

std::string_view KnownCanonicalFieldName(std::string_view wire) {
  return lookup<&Known::wire, &Known::canonical>(wire);
}

std::span<const KnownFieldName> KnownFieldNames() { return kKnown; }

namespace {
// RFC 7541 Appendix A, from index 15 on, canonical.
constexpr std::string_view kStaticNames[] = {
    "Accept-Charset", "Accept-Encoding", "Accept-Language", "Accept-Ranges", "Accept",
    "Access-Control-Allow-Origin", "Age", "Allow", "Authorization", "Cache-Control", "Content-Disposition",
    "Content-Encoding", "Content-Language", "Content-Length", "Content-Location", "Content-Range", "Content-Type",
    "Cookie", "Date", "Etag", "Expect", "Expires", "From", "Host", "If-Match", "If-Modified-Since", "If-None-Match",
    "If-Range", "If-Unmodified-Since", "Last-Modified", "Link", "Location", "Max-Forwards", "Proxy-Authenticate",
    "Proxy-Authorization", "Range", "Referer", "Refresh", "Retry-After", "Server", "Set-Cookie",
    "Strict-Transport-Security", "Transfer-Encoding", "User-Agent", "Vary", "Via", "Www-Authenticate",
};
constexpr int kFirstRegular = 15;
// Checks the count only; a swapped pair would still build, and shows up in the test that compares
// each index with the decoder.
static_assert(std::size(kStaticNames) == 61 - kFirstRegular + 1);
}  // namespace

// Index 15 is the first element, so 58 reads element 43, "User-Agent".
std::string_view StaticTableCanonicalName(int index) {
  if (index < kFirstRegular || index > 61) return {};
  return kStaticNames[index - kFirstRegular];
}

}  // namespace ferni::lib::http::detail
