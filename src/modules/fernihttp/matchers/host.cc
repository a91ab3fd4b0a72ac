/*
 * Matches a request's host name against a configured list. Provision brings the names to ASCII,
 * rejects repeats and records a kind for each entry; above kLargeList it also sorts the list so
 * that exact names can be bisected. MatchWithError strips port and brackets from the request's
 * host, bisects the exact part of a large list, and walks whatever remains through matchEntry. The
 * names, their kinds and the sort boundary belong together, so hosts must not be edited once
 * Provision has run.
 */
#include "modules/fernihttp/matchers/host.h"

#include <algorithm>
#include <optional>
#include <unordered_map>

#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "lib/json/record.h"
#include "lib/net/punycode.h"
#include "modules/fernihttp/request_state.h"

namespace ferni::fernihttp::matchers {
namespace {

using lib::ToLowerASCII;

// The host part of "host:port" or "[host]:port", split by the same rules as
// every other host and port in the system, without copying.
std::optional<std::string_view> splitHost(std::string_view v) {
  const size_t colon = v.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  size_t open_from = 0, close_from = 0;
  // In "[::1]:443" the closing bracket is at 4 and the last colon at 5, so the host is "::1". In a
  // bare "[::1]" the last colon lies inside the brackets and the split is refused.
  if (v.front() == '[') {
    const size_t end = v.find(']');
    if (end == std::string_view::npos || end + 1 != colon) return std::nullopt;
    host = v.substr(1, end - 1);
    open_from = 1;
    close_from = end + 1;
  } else {
    host = v.substr(0, colon);
    // A second colon without brackets means a bare IPv6 address, whose last group must not be
    // taken for a port.
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  // Past the one accepted pair, a further bracket makes the text malformed.
  if (v.find('[', open_from) != std::string_view::npos || v.find(']', close_from) != std::string_view::npos)
    return std::nullopt;
  return host;
}

// The request's host name: without its port, and a bare IPv6 literal without
// its brackets so that it meets the configured address.
std::string_view requestHost(std::string_view v) {
  if (std::optional<std::string_view> h = splitHost(v)) return *h;
  // Reached when there is no port to split off: "[::1]" becomes "::1", and "example.com" passes
  // through unchanged.
  if (v.starts_with('[')) v.remove_prefix(1);
  if (v.ends_with(']')) v.remove_suffix(1);
  return v;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ToLowerASCII(a[i]) != ToLowerASCII(b[i])) return false;
  return true;
}

// Byte order of entry against host lower-cased, without lowering a copy.
int compareLowered(std::string_view entry, std::string_view host) {
  const size_t n = std::min(entry.size(), host.size());
  for (size_t i = 0; i < n; ++i) {
    // Compared as unsigned bytes because std::string's operator<, which sorted the list, orders
    // them that way; bisection needs both orders to agree.
    const auto e = static_cast<unsigned char>(entry[i]);
    const auto h = static_cast<unsigned char>(ToLowerASCII(host[i]));
    if (e != h) return e < h ? -1 : 1;
  }
  // With a common prefix the shorter text sorts first, again as operator< has it.
  return entry.size() < host.size() ? -1 : (entry.size() > host.size() ? 1 : 0);
}

// Each "*" label of pattern stands for exactly one label of host; the other
// labels are compared ignoring case.
bool wildcardMatch(std::string_view pattern, std::string_view host) {
  // Equal dot counts mean equal label counts, so both names run out of labels in the same round
  // and hd is valid whenever pd is. It also stops "*.example.com" from matching "a.b.example.com".
  if (std::count(pattern.begin(), pattern.end(), '.') != std::count(host.begin(), host.end(), '.')) return false;
  for (;;) {
    const size_t pd = pattern.find('.'), hd = host.find('.');
    const std::string_view pl = pattern.substr(0, pd), hl = host.substr(0, hd);
    if (pl != "*" && !equalFoldASCII(pl, hl)) return false;
    if (pd == std::string_view::npos) return true;
    pattern.remove_prefix(pd + 1);
    host.remove_prefix(hd + 1);
  }
}

bool isExact(std::string_view host) { return host.find_first_of("{*") == std::string_view::npos; }

}  // namespace

FERNI_REGISTER_MODULE(MatchHost);

lib::Error MatchHost::UnmarshalJSON(std::string_view raw) { return lib::json::StrictUnmarshalJSON(raw, hosts); }

void MatchHost::MarshalJSON(std::string& out) const {
  lib::Result<std::string> text = lib::json::Marshal(hosts);
  out += text.ok() ? *text : std::string("[]");
}

ModuleInfo MatchHost::FerniModule() const { return MakeModuleInfo<MatchHost>("http.matchers.host"); }

MatchHost::Kind MatchHost::kindOf(std::string_view host) {
  // Placeholders are tested first because their values may bring in a "*": "*.{site}.com" is
  // kPlaceholder, and matchEntry looks for "*" after the expansion.
  if (host.find('{') != std::string_view::npos) return kPlaceholder;
  return host.find('*') != std::string_view::npos ? kWildcard : kExact;
}

lib::Error MatchHost::Provision(Context&) {
  // Maps the lower-cased ASCII form to its index, so names that differ in case or in Unicode
  // against punycode spelling count as repeats.
  std::unordered_map<std::string, size_t> seen;
  seen.reserve(hosts.size());
  for (size_t i = 0; i < hosts.size(); ++i) {
    lib::Result<std::string> ascii = lib::net::PunycodeToASCII(hosts[i]);
    if (!ascii.ok()) return lib::Errorf("converting hostname '%s' to ASCII: %v", hosts[i], ascii.error());
    std::string lower = lib::ToLowerASCII(*ascii);
    if (auto it = seen.find(lower); it != seen.end())
      return lib::Errorf("host at index %d is repeated at index %d: %s", it->second, i, hosts[i]);
    const bool exact = isExact(*ascii);
    seen.emplace(lower, i);
    // Exact names must be stored in lower case, because compareLowered folds just the request's
    // side. The others keep their case and are compared with folding on both sides.
    hosts[i] = exact ? std::move(lower) : std::move(*ascii);
  }
  large_ = hosts.size() > kLargeList;
  if (large_) {
    // Inexact entries first, then the exact ones in byte order for bisection.
    std::sort(hosts.begin(), hosts.end(), [](const std::string& a, const std::string& b) {
      // True for an inexact a and an exact b, which puts the inexact entries in front; within each
      // group byte order decides.
      const bool ea = isExact(a), eb = isExact(b);
      if (ea != eb) return eb;
      return a < b;
    });
    inexact_end_ = static_cast<size_t>(std::find_if(hosts.begin(), hosts.end(), isExact) - hosts.begin());
  }
  // Built after the sort, so that kinds_[i] describes the entry now at hosts[i].
  kinds_.clear();
  kinds_.reserve(hosts.size());
  for (const std::string& h : hosts) kinds_.push_back(kindOf(h));
  return {};
}

bool MatchHost::matchEntry(std::string_view entry, Kind kind, std::string_view req_host,
                           const lib::http::Request& r) const {
  std::string_view pattern = entry;
  if (kind == kPlaceholder) {
    // Reused by every request of this thread: no allocation once it has grown.
    thread_local std::string scratch;
    // Unknown placeholders expand to nothing. Without a replacer the entry is compared as written.
    if (const Replacer* repl = GetReplacer(r)) pattern = repl->ReplaceAll(entry, "", scratch);
  }
  if (kind != kExact && pattern.find('*') != std::string_view::npos) return wildcardMatch(pattern, req_host);
  return equalFoldASCII(pattern, req_host);
}

lib::Result<bool> MatchHost::MatchWithError(lib::http::Request& r) {
  const std::string_view req_host = requestHost(r.host);
  // A list that was filled but not provisioned has no kinds; it is then walked in full, working
  // out each kind on the way.
  const bool provisioned = kinds_.size() == hosts.size();
  size_t walk_end = hosts.size();
  if (large_ && provisioned) {
    // Finds the first exact name not below the host; it is a hit only if the two are equal.
    auto it = std::lower_bound(hosts.begin() + static_cast<ptrdiff_t>(inexact_end_), hosts.end(), req_host,
                               [](const std::string& e, std::string_view h) { return compareLowered(e, h) < 0; });
    if (it != hosts.end() && compareLowered(*it, req_host) == 0) return true;
    // The exact names are now ruled out, so just the inexact ones in front are left to try.
    walk_end = inexact_end_;
  }
  for (size_t i = 0; i < walk_end; ++i)
    if (matchEntry(hosts[i], provisioned ? kinds_[i] : kindOf(hosts[i]), req_host, r)) return true;
  return false;
}

bool MatchHost::Match(lib::http::Request& r) {
  lib::Result<bool> m = MatchWithError(r);
  return m.ok() && *m;
}

lib::Result<lib::cel::Library> MatchHost::CELLibrary(Context& ctx) {
  return CELMatcherImpl("host", "host_match_request_list", {lib::cel::Type::List(lib::cel::Type::String())},
                        MakeCELMatcherFactory<MatchHost>(
                            [](MatchHost& m, const lib::cel::Value& data) -> lib::Error {
                              lib::Result<std::vector<std::string>> hosts = CELValueToStrList(data);
                              if (!hosts.ok()) return hosts.error();
                              m.hosts = std::move(*hosts);
                              return {};
                            },
                            ctx));
}

lib::Error MatchHost::UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) {
  while (d.Next()) {
    // Names are appended, so several host lines add up to one list.
    std::vector<std::string> names = d.RemainingArgs();
    hosts.insert(hosts.end(), names.begin(), names.end());
    if (d.NextBlock(0)) return d.Err("malformed host matcher: blocks are not supported");
  }
  return {};
}

}  // namespace ferni::fernihttp::matchers
