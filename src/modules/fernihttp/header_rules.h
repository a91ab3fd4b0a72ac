// Header rules, shared by the request matcher "http.matchers.header" and
// the response matchers: per field, a list of accepted values (exact, "*",
// "prefix*", "*suffix", "*substring*"), an empty list (the field must be
// present) or no list at all (the field must be absent).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ferni/replacer.h"
#include "lib/http/header.h"

namespace ferni::fernihttp {

// Field name to accepted values; nullopt (JSON null) requires the field to
// be absent. Names are compared in canonical form, so any letter case works.
using HeaderRules = std::map<std::string, std::optional<std::vector<std::string>>>;

// Calls fn with each value to test for field (canonicalised): for "Host",
// host when it is not empty; for "Transfer-Encoding", the header's own
// values when it has the field, else *transfer_encoding; otherwise the
// header's values. fn returns true to stop. Returns whether the field is
// present at all (a present field may have no values; transfer_encoding
// null counts as absent). Allocates nothing.
template <class Fn>
bool forEachHeaderFieldVal(const lib::http::Header& header, std::string_view field, std::string_view host,
                           const std::vector<std::string>* transfer_encoding, Fn&& fn);
// The same values as a list; nullopt when the field is absent.
std::optional<std::vector<std::string_view>> getHeaderFieldVals(const lib::http::Header& header,
                                                                std::string_view field, std::string_view host,
                                                                const std::vector<std::string>* transfer_encoding);

// Whether every wanted field is satisfied (see HeaderRules). Wanted values
// have their placeholders replaced from repl when given.
bool matchHeaders(const lib::http::Header& actual, const HeaderRules& wanted, std::string_view host,
                  const std::vector<std::string>* transfer_encoding, const Replacer* repl);

// ---- implementation ----

namespace detail {
// Whether a header's canonical field name is the wanted name in canonical
// form. A name that canonicalisation leaves alone must match exactly.
bool sameFieldName(std::string_view canonical, std::string_view wanted);
bool equalFoldASCII(std::string_view a, std::string_view b);
}  // namespace detail

template <class Fn>
bool forEachHeaderFieldVal(const lib::http::Header& header, std::string_view field, std::string_view host,
                           const std::vector<std::string>* transfer_encoding, Fn&& fn) {
  if (!host.empty() && detail::sameFieldName("Host", field)) {
    fn(host);
    return true;
  }
  bool present = false;
  for (const lib::http::Header::Field& f : header.Fields()) {
    if (!detail::sameFieldName(f.name, field)) continue;
    present = true;
    if (!f.placeholder && fn(std::string_view(f.value))) return true;
  }
  if (present || !transfer_encoding || !detail::sameFieldName("Transfer-Encoding", field)) return present;
  for (const std::string& v : *transfer_encoding)
    if (fn(std::string_view(v))) break;
  return true;
}

}  // namespace ferni::fernihttp
