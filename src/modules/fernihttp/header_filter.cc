/*
 * Compiles lists of expected header names and removes from a header the fields those lists do not
 * let through. Provision turns each entry into an allowed spelling and a hyphenated spelling to
 * drop, and has to succeed before Filter is used. Both Filter methods end in filterHeader, which
 * asks Lists::classify for a verdict on each name and then drops or keeps all fields of one name
 * together. Comparisons are bytewise on canonical names, so the header's own names must be
 * canonical too.
 */
#include "modules/fernihttp/header_filter.h"

#include <algorithm>
#include <cstdint>

#include "lib/base/format.h"

namespace ferni::fernihttp {
namespace {

using lib::http::Header;

// Binary search, so the list must have gone through sortUnique first. Comparing as string views
// avoids building a string for the name.
bool contains(const std::vector<std::string>& sorted, std::string_view name) {
  auto it = std::lower_bound(sorted.begin(), sorted.end(), name,
                             [](const std::string& a, std::string_view b) { return std::string_view(a) < b; });
  return it != sorted.end() && *it == name;
}

void sortUnique(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// Which rule a header name falls under in one filtering pass.
enum class Rule : uint8_t {
  kNone,        // not this pass's business, or a plain name
  kBoth,        // holds '_' and '.'
  kUnderscore,  // holds '_' only
  kDot,         // holds '.' only
  kVariant,     // hyphenated look-alike of an expected name
};

// For kNone and kVariant allowed stays false. A variant is therefore dropped even when it arrives
// once, while kNone names are sorted out before a verdict is acted on.
struct Verdict {
  Rule rule = Rule::kNone;
  bool allowed = false;  // for kBoth, kUnderscore, kDot
};

// The lists one pass applies: both for a server's filter, one of them (the
// other null) for a single list's own pass.
struct Lists {
  const HeaderAllowlist* underscore;
  const HeaderAllowlist* dot;

  // Names with both characters belong to the pass that has the underscore list. A pass with the
  // dot list alone classifies them as kNone and leaves them in place.
  bool passHandlesBoth() const { return underscore != nullptr; }

  Verdict classify(std::string_view name) const {
    const bool has_u = name.find('_') != std::string_view::npos;
    const bool has_d = name.find('.') != std::string_view::npos;
    if (has_u && has_d) {
      if (!passHandlesBoth()) return {};
      // Prefix rules never let such a name through.
      return {Rule::kBoth, (underscore && underscore->AllowsExactly(name)) || (dot && dot->AllowsExactly(name))};
    }
    if (has_u) return underscore ? Verdict{Rule::kUnderscore, underscore->Allows(name)} : Verdict{};
    if (has_d) return dot ? Verdict{Rule::kDot, dot->Allows(name)} : Verdict{};
    if ((underscore && !underscore->empty() && underscore->IsHyphenatedVariant(name)) ||
        (dot && !dot->empty() && dot->IsHyphenatedVariant(name)))
      return {Rule::kVariant, false};
    return {};
  }
};

void logDrop(const lib::log::Logger& logger, Verdict v, std::string_view name, int64_t count) {
  // Both tables are indexed by the value of Rule, so their order must follow the enum. The empty
  // texts stand for rules that cannot reach that table.
  static constexpr std::string_view kDropped[] = {
      "", "dropping header containing both underscore and dot", "dropping header containing underscore",
      "dropping header containing dot", "dropping hyphenated variant of expected underscore/dot header"};
  static constexpr std::string_view kRepeated[] = {
      "", "dropping allowlisted underscore/dot header with repeated values (possible spoofing)",
      "dropping allowlisted underscore header with repeated values (possible spoofing)",
      "dropping allowlisted dot header with repeated values (possible spoofing)", ""};
  const auto rule = static_cast<size_t>(v.rule);
  if (v.allowed) {
    logger.Warn(kRepeated[rule], lib::log::String("header", name), lib::log::Int("count", count));
  } else {
    logger.Debug(kDropped[rule], lib::log::String("header", name));
  }
}

// Removes what the lists do not let through. Requests without any name that
// falls under a rule cost one look at each name and no allocation.
void filterHeader(Header& h, Lists lists, const lib::log::Logger* logger) {
  // Looked at without the right to change: the fields keep their checked mark
  // unless some must go.
  const std::vector<Header::Field>& view = h.Fields();
  size_t first = 0;
  while (first < view.size() && lists.classify(view[first].name).rule == Rule::kNone) ++first;
  if (first == view.size()) return;
  std::vector<Header::Field>& fields = h.MutableFields();

  // Names are decided once each, with all their fields side by side.
  std::vector<uint32_t> ruled;
  for (size_t i = first; i < fields.size(); ++i)
    if (lists.classify(fields[i].name).rule != Rule::kNone) ruled.push_back(static_cast<uint32_t>(i));
  // Sorting indices rather than fields brings equal names together and leaves the header's order
  // alone. For X_id, A_b, X_id the indices become 1, 0, 2, so both X_id fields form one run.
  std::stable_sort(ruled.begin(), ruled.end(),
                   [&](uint32_t a, uint32_t b) { return fields[a].name < fields[b].name; });
  std::vector<bool> drop(fields.size(), false);
  for (size_t run = 0; run < ruled.size();) {
    const std::string& name = fields[ruled[run]].name;
    size_t end = run;
    // Placeholder fields do not count as values, but they are dropped along with the rest of their
    // name.
    int64_t values = 0;
    for (; end < ruled.size() && fields[ruled[end]].name == name; ++end)
      if (!fields[ruled[end]].placeholder) ++values;
    const Verdict v = lists.classify(name);
    // A repeated expected name loses all its fields, since nothing here tells which value is the
    // genuine one.
    if (!v.allowed || values > 1) {
      if (logger) logDrop(*logger, v, name, values);
      for (size_t k = run; k < end; ++k) drop[ruled[k]] = true;
    }
    run = end;
  }
  // Closes the gaps in place and keeps the order. With five fields, first at 1 and fields 1 and 3
  // dropped, field 2 moves to 1, field 4 to 2, and the size becomes 3.
  size_t out = first;
  for (size_t i = first; i < fields.size(); ++i) {
    if (drop[i]) continue;
    if (out != i) fields[out] = std::move(fields[i]);
    ++out;
  }
  fields.resize(out);
}

}  // namespace

// Clearing first lets the same object be compiled again. After an error the entries before the bad
// one remain, unsorted, so the list must not be used for lookups.
lib::Error HeaderAllowlist::Provision(const std::vector<std::string>& expected, char c) {
  c_ = c;
  exact_allow_.clear();
  exact_drop_.clear();
  prefixes_.clear();
  const std::string_view field = c == '_' ? "expected_underscore_headers" : "expected_dot_headers";
  for (const std::string& entry : expected) {
    // The byte is read as unsigned because a signed char would be negative from 0x80 up and would
    // pass this test.
    for (unsigned char b : entry)
      if (b >= 0x80) return lib::Errorf("%s: entry %q contains non-ASCII characters", field, entry);
    const bool prefix = !entry.empty() && entry.back() == '*';
    const std::string_view base = prefix ? std::string_view(entry).substr(0, entry.size() - 1) : entry;
    if (base.find('*') != std::string_view::npos)
      return lib::Errorf("%s: entry %q has '*' in an invalid position (only a trailing '*' is allowed)", field,
                         entry);
    // Without c the hyphenated form would equal the entry itself, and a plain header of that name
    // would be dropped as its own look-alike. An empty entry and a lone "*" fail here as well.
    if (base.find(c) == std::string_view::npos)
      return lib::Errorf("%s: entry %q does not contain a '%s'", field, entry, std::string(1, c));
    std::string hyphenated(base);
    std::replace(hyphenated.begin(), hyphenated.end(), c, '-');
    // The replacement comes before canonicalising because a letter is capitalised after '-' but
    // not after '_'. X_Real_IP gives X_real_ip to allow and X-Real-Ip to drop; replacing
    // afterwards would give X-real-ip, which no canonical name equals.
    std::string allow = lib::http::CanonicalHeaderKey(base);
    std::string drop = lib::http::CanonicalHeaderKey(hyphenated);
    if (prefix) {
      prefixes_.push_back(PrefixRule{std::move(allow), std::move(drop)});
    } else {
      exact_allow_.push_back(std::move(allow));
      exact_drop_.push_back(std::move(drop));
    }
  }
  sortUnique(exact_allow_);
  sortUnique(exact_drop_);
  return {};
}

bool HeaderAllowlist::AllowsExactly(std::string_view name) const { return contains(exact_allow_, name); }

bool HeaderAllowlist::Allows(std::string_view name) const {
  if (AllowsExactly(name)) return true;
  for (const PrefixRule& p : prefixes_)
    if (name.starts_with(p.allow)) return true;
  return false;
}

bool HeaderAllowlist::IsHyphenatedVariant(std::string_view name) const {
  if (contains(exact_drop_, name)) return true;
  for (const PrefixRule& p : prefixes_)
    if (name.starts_with(p.drop)) return true;
  return false;
}

// Drops silently, as no logger is passed on. Any c_ other than '.' selects the underscore role.
void HeaderAllowlist::Filter(Header& h) const {
  Lists lists = c_ == '.' ? Lists{nullptr, this} : Lists{this, nullptr};
  filterHeader(h, lists, nullptr);
}

lib::Error HeaderAliasFilter::Provision(const std::vector<std::string>& expected_underscore,
                                        const std::vector<std::string>& expected_dot) {
  if (lib::Error err = underscore_.Provision(expected_underscore, '_')) return err;
  return dot_.Provision(expected_dot, '.');
}

void HeaderAliasFilter::Filter(Header& h, const lib::log::Logger& logger) const {
  filterHeader(h, Lists{&underscore_, &dot_}, &logger);
}

}  // namespace ferni::fernihttp
