/*
 * Copies TLS connection policies, reads their SNI names, checks that a server's addresses agree on
 * HTTP or HTTPS, and shrinks a policy list to its final form. Copying and comparing both go
 * through JSON, so two policies count as equal when they encode to the same text. Consolidation
 * walks the list pair by pair, tries the cheapest kind of removal first and merges settings last.
 * It edits the policies behind the pointers it is given, so a caller that still needs the
 * originals must pass clones.
 */
#include "ferniconfig/httpfernifile/connection_policies.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "lib/base/format.h"
#include "lib/json/record.h"

namespace ferni::ferniconfig::httpfernifile {

using fernitls::ConnectionPolicy;

// Decoding fills a fresh policy, so no nested object is shared. A failure to encode or to decode
// is returned as the error, and a successful result is never null.
Result<std::shared_ptr<ConnectionPolicy>> cloneConnectionPolicy(const ConnectionPolicy& policy) {
  Result<std::string> json = lib::json::Marshal(policy);
  if (!json) return json.error();
  auto clone = std::make_shared<ConnectionPolicy>();
  if (Error err = lib::json::Unmarshal(*json, *clone)) return err;
  return clone;
}

std::optional<std::vector<std::string>> sniNames(const ConnectionPolicy& policy, std::string_view context,
                                                 std::vector<Warning>* warnings) {
  // A missing matcher gives no value, while an "sni" matcher holding [] gives an empty list, so
  // callers can tell the two apart.
  auto it = policy.match_raw.find("sni");
  if (it == policy.match_raw.end()) return std::nullopt;
  std::vector<std::string> names;
  // With null warnings a decoding failure is silent. consolidateConnPolicies calls it that way and
  // then does not join the two policies by name.
  if (Error err = lib::json::Unmarshal(it->second.view(), names)) {
    if (warnings) {
      warnings->push_back(Warning{
          .message = lib::Sprintf("decoding sni matcher %swhile checking wildcard coverage: %v", context, err)});
    }
    return std::nullopt;
  }
  return names;
}

namespace {

// An integer option as decimal text, or the default.
std::string portText(const Options& options, std::string_view name, std::string_view fallback) {
  auto it = options.find(name);
  if (it != options.end()) {
    // any_cast does not convert between integer types, so int and int64_t are tried separately. A
    // value of another type is ignored and the default applies.
    if (const auto* v = std::any_cast<int>(&it->second)) return std::to_string(*v);
    if (const auto* v = std::any_cast<int64_t>(&it->second)) return std::to_string(*v);
  }
  return std::string(fallback);
}

}  // namespace

// Addresses are judged in order. The first one that reveals a scheme fixes it for the server, and
// later ones must agree, so the order decides which address an error names.
Error detectConflictingSchemesIn(const std::vector<std::string>& listen, size_t policies,
                                 std::span<const SchemeCheckAddress> addresses, const Options& options) {
  const std::string http_port = portText(options, "http_port", "80");
  const std::string https_port = portText(options, "https_port", "443");
  std::string_view served;  // "HTTP" or "HTTPS" once known

  // The HTTPS conflict is tested before the policy count, so a mixed server is reported as mixed
  // even when it has policies. With one policy or more, no address can be accepted as plain HTTP.
  auto plain_http = [&](const SchemeCheckAddress& a) -> Error {
    if (served == "HTTPS") {
      std::string msg = lib::Sprintf(
          "server listening on %v is configured for HTTPS and cannot natively multiplex HTTP and HTTPS: %s", listen,
          a.Original);
      if (a.Scheme.empty() && a.Host.empty()) msg = lib::Sprintf("%s (try specifying https:// in the address)", msg);
      return lib::Error(std::move(msg));
    }
    if (policies > 0) {
      return lib::Errorf("server listening on %v is HTTP, but attempts to configure TLS connection policies", listen);
    }
    served = "HTTP";
    return {};
  };

  for (const SchemeCheckAddress& a : addresses) {
    // The HTTP port is tested ahead of the https scheme, so an address on that port counts as HTTP
    // whatever its scheme. On other ports the presence of policies is enough for HTTPS: ":8080" is
    // HTTPS with one policy and HTTP with none.
    if (a.Scheme == "http" || a.Port == http_port) {
      if (Error err = plain_http(a)) return err;
    } else if (a.Scheme == "https" || a.Port == https_port || policies > 0) {
      if (served == "HTTP") {
        return lib::Errorf(
            "server listening on %v is configured for HTTP and cannot natively multiplex HTTP and HTTPS: %s", listen,
            a.Original);
      }
      served = "HTTPS";
    } else if (a.Host.empty()) {
      // Reached without a scheme, a known port or policies. An address that does have a host
      // passes by and leaves served as it was.
      if (Error err = plain_http(a)) return err;
    }
  }
  return {};
}

namespace {

// Deep equality through the JSON form, which carries every setting (an
// absent list and an empty one encode differently).
template <class T>
bool sameJSON(const T& a, const T& b) {
  // A value that fails to encode equals nothing, so callers treat the pair as different and do not
  // drop either as a duplicate.
  Result<std::string> ja = lib::json::Marshal(a);
  Result<std::string> jb = lib::json::Marshal(b);
  return ja && jb && *ja == *jb;
}

// The matchers are cleared on copies, which leaves the originals intact and compares all the
// remaining settings.
bool settingsEqual(const ConnectionPolicy& a, const ConnectionPolicy& b) {
  ConnectionPolicy x = a;
  ConnectionPolicy y = b;
  x.match_raw.clear();
  y.match_raw.clear();
  return sameJSON(x, y);
}

// A record printed with its member names.
template <class T>
std::string recordText(const std::optional<T>& v) {
  if (!v) return "<nil>";
  Result<std::string> json = lib::json::Marshal(*v);
  return json ? *json : "{}";
}

// An empty list counts as unset in both forms, so "alpn":[] never conflicts with ["h2"] and is
// filled from it.
bool setList(const std::vector<std::string>& v) { return !v.empty(); }
bool setList(const std::optional<std::vector<std::string>>& v) { return v && !v->empty(); }

// Certificate selections conflict unless they differ at most in any_tag.
bool certSelectionsConflict(const fernitls::CustomCertSelectionPolicy& a, const fernitls::CustomCertSelectionPolicy& b) {
  // Tags are left out because mergePolicies unites them; every other selection setting has to be
  // equal.
  fernitls::CustomCertSelectionPolicy x = a;
  fernitls::CustomCertSelectionPolicy y = b;
  x.any_tag.clear();
  y.any_tag.clear();
  return !sameJSON(x, y);
}

// Checks i against j (same matchers), then fills i's unset settings from j.
Error mergePolicies(ConnectionPolicy& i, const ConnectionPolicy& j) {
  // All checks come before the first write, so a failed merge leaves i unchanged; a new check
  // belongs above the assignments. Settings not handled here, such as drop, stay as i has them,
  // and j's value goes when the caller removes j.
  constexpr std::string_view kPrefix = "two policies with same match criteria have conflicting ";
  if (setList(i.alpn) && setList(j.alpn) && *i.alpn != *j.alpn) {
    return lib::Errorf("%sALPN: %v vs. %v", kPrefix, *i.alpn, *j.alpn);
  }
  if (setList(i.cipher_suites) && setList(j.cipher_suites) && i.cipher_suites != j.cipher_suites) {
    return lib::Errorf("%scipher suites: %v vs. %v", kPrefix, i.cipher_suites, j.cipher_suites);
  }
  if (i.client_authentication && j.client_authentication &&
      !sameJSON(*i.client_authentication, *j.client_authentication)) {
    return lib::Errorf("%sclient auth configuration: %s vs. %s", kPrefix, recordText(i.client_authentication),
                       recordText(j.client_authentication));
  }
  if (setList(i.curves) && setList(j.curves) && i.curves != j.curves) {
    return lib::Errorf("%scurves: %v vs. %v", kPrefix, i.curves, j.curves);
  }
  struct Text {
    std::string ConnectionPolicy::*member;
    std::string_view what;
  };
  // The same table drives the conflict check and the filling below, so a string setting added here
  // gets both.
  constexpr Text kTexts[] = {{&ConnectionPolicy::default_sni, "default SNI"},
                             {&ConnectionPolicy::fallback_sni, "fallback SNI"},
                             {&ConnectionPolicy::protocol_min, "min protocol"},
                             {&ConnectionPolicy::protocol_max, "max protocol"}};
  for (const Text& t : kTexts) {
    const std::string& a = i.*t.member;
    const std::string& b = j.*t.member;
    if (!a.empty() && !b.empty() && a != b) return lib::Errorf("%s%s: %s vs. %s", kPrefix, t.what, a, b);
  }
  if (i.certificate_selection && j.certificate_selection &&
      certSelectionsConflict(*i.certificate_selection, *j.certificate_selection)) {
    return lib::Errorf("%scert selections: %s vs. %s", kPrefix, recordText(i.certificate_selection),
                       recordText(j.certificate_selection));
  }

  // setList is used instead of a test for presence, so a present but empty list in i is still
  // replaced.
  if (!setList(i.alpn) && setList(j.alpn)) i.alpn = j.alpn;
  if (i.cipher_suites.empty()) i.cipher_suites = j.cipher_suites;
  if (!i.client_authentication) i.client_authentication = j.client_authentication;
  if (i.curves.empty()) i.curves = j.curves;
  for (const Text& t : kTexts) {
    if ((i.*t.member).empty()) i.*t.member = j.*t.member;
  }
  if (!i.certificate_selection) {
    i.certificate_selection = j.certificate_selection;
  } else if (j.certificate_selection) {
    std::vector<std::string>& tags = i.certificate_selection->any_tag;
    // The tags of i keep their order and new ones follow: [x, y] with [y, z] gives [x, y, z].
    for (const std::string& tag : j.certificate_selection->any_tag) {
      if (std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.push_back(tag);
    }
  }
  return {};
}

bool onlySNI(const ConnectionPolicy& p) { return p.match_raw.size() == 1 && p.match_raw.contains("sni"); }

}  // namespace

Result<fernitls::ConnectionPolicies> consolidateConnPolicies(fernitls::ConnectionPolicies policies) {
  // Catch-all policies last: a handshake takes the first policy that matches.
  std::stable_partition(policies.begin(), policies.end(), [](const auto& p) { return !p->match_raw.empty(); });

  // For each position i, the policy there is compared with every other entry, before and after it,
  // and absorbs what it can.
  for (size_t i = 0; i < policies.size(); i++) {
    // The inner loop tests i again because erasing an entry below i can leave i past the end of
    // the list.
    size_t j = 0;
    // After each removal the scan starts over for the same position i.
    while (i < policies.size() && j < policies.size()) {
      if (j == i) {
        j++;
        continue;
      }
      ConnectionPolicy& a = *policies[i];
      const ConnectionPolicy& b = *policies[j];
      bool remove = false;
      // Exact duplicates must be caught before the SNI case. Two identical neighbours for "a"
      // would otherwise join into ["a","a"].
      if (sameJSON(a, b)) {
        // Only the direct successor may join. Taking names from further down would move them ahead
        // of the policy in between and change which one a handshake meets first.
        remove = true;
      } else if (j == i + 1 && onlySNI(a) && onlySNI(b) && settingsEqual(a, b)) {
        std::optional<std::vector<std::string>> names_a = sniNames(a, "", nullptr);
        std::optional<std::vector<std::string>> names_b = sniNames(b, "", nullptr);
        if (names_a && names_b) {
          // Names are appended without removing repeats. The joined list is then encoded back into
          // a, which keeps its place.
          names_a->insert(names_a->end(), names_b->begin(), names_b->end());
          Result<std::string> json = lib::json::Marshal(*names_a);
          if (!json) return lib::Errorf("recombining SNI matchers: %v", json.error());
          a.match_raw["sni"] = lib::json::RawJSON(std::move(*json));
          remove = true;
        }
      }
      // Equal matchers merge at any distance. Two policies without matchers qualify too, so the
      // result holds at most one catch-all or the call fails.
      if (!remove && a.match_raw == b.match_raw) {
        if (Error err = mergePolicies(a, b)) return err;
        remove = true;
      }
      if (remove) {
        policies.erase(policies.begin() + static_cast<std::ptrdiff_t>(j));
        // Starting over is needed because a may now match an entry already passed. Take SNI [a,b]
        // with ALPN, then [a], then [b]: the second absorbs the third, becomes [a,b], and on the
        // new scan merges with the first.
        j = 0;
      } else {
        j++;
      }
    }
  }
  return policies;
}

}  // namespace ferni::ferniconfig::httpfernifile
