/*
 * Decides whether the site blocks and global options would give the tls or pki app any content,
 * and returns either empty JSON or the first error found. buildTLSApp goes from the cheap checks
 * to the detailed ones: global options, then TLS values in the sites' piles, then the host names
 * of the site addresses. The name helpers sort those hosts into unusable, public and internal
 * subjects. buildPKIApp is a separate, shorter check that shares no state with it.
 */
#include "ferniconfig/httpfernifile/tls_assembly.h"

#include <algorithm>
#include <array>
#include <optional>
#include <set>

#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "lib/net/host_port.h"
#include "lib/net/ip.h"
#include "lib/net/ip_prefix.h"

namespace ferni::ferniconfig::httpfernifile {
namespace {

// Common ending of the tls app's errors, put behind the option or site that caused them.
constexpr std::string_view kNotAvailable = "the tls app assembly is not available in this build yet";

// Global options that only the tls and pki apps read.
constexpr std::array<std::string_view, 21> kTLSOptions = {
    "email",          "acme_ca",           "acme_ca_root",   "acme_dns",       "dns",
    "acme_eab",       "preferred_chains",  "cert_lifetime",  "tls_resolvers",  "cert_issuer",
    "local_certs",    "key_type",          "ocsp_stapling",  "renewal_window_ratio",
    "on_demand_tls",  "ech",               "storage_check",  "storage_clean_interval",
    "renew_interval", "ocsp_interval",     "tls_automate_names"};

// Private, loopback, link-local and unique-local ranges.
const std::vector<lib::net::IPPrefix>& internalPrefixes() {
  // Parsed once, on the first call, and shared afterwards. The parse results are dereferenced
  // unchecked, so every literal in the list must be a valid prefix.
  static const std::vector<lib::net::IPPrefix> prefixes = [] {
    std::vector<lib::net::IPPrefix> out;
    for (std::string_view p : {"127.0.0.0/8", "0.0.0.0/16", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16",
                               "169.254.0.0/16", "::/7", "fe80::/10", "fc00::/7"})
      out.push_back(*lib::net::IPPrefix::Parse(p));
    return out;
  }();
  return prefixes;
}

// "localhost:8443" becomes "localhost"; a name that does not split into host and port comes back
// unchanged.
std::string withoutPort(std::string_view name) {
  if (Result<lib::net::HostPort> hp = lib::net::SplitHostPort(name); hp.ok()) return hp->host;
  return std::string(name);
}

// Letter case does not matter: "Box.TS.NET" counts. buildTLSApp leaves such names out of its
// subject checks.
bool isTailscaleDomain(std::string_view name) {
  const std::string lower = lib::ToLowerASCII(name);
  return lower.size() >= 7 && lower.ends_with(".ts.net");
}

// Public unless an IP address or an internal name; several wildcard labels
// only with on-demand certificates, which this build does not have.
bool subjectQualifiesForPublicCert(std::string_view s) {
  if (subjectIsIP(s) || subjectIsInternal(s)) return false;
  size_t count = 0;
  // Counts each "*." in the name: "*.example.com" has one and can be public, "*.*.example.com" has
  // two and cannot.
  for (size_t at = s.find("*."); at != std::string_view::npos; at = s.find("*.", at + 1)) count++;
  return count <= 1;
}

// Also true for a block without any keys, which therefore has no names to check.
bool isAllHTTP(const serverBlock& sb) {
  return std::all_of(sb.parsedKeys.begin(), sb.parsedKeys.end(), [](const Address& a) { return a.Scheme == "http"; });
}

// The set removes duplicates and sorts the names, so which host an error mentions does not depend
// on the order of the keys. Ports are compared as text, and a key without a port is kept as long
// as its scheme is not http.
std::set<std::string> hostsFromKeysNotHTTP(const serverBlock& sb, std::string_view http_port) {
  std::set<std::string> hosts;
  for (const Address& a : sb.parsedKeys)
    if (!a.Host.empty() && a.Scheme != "http" && a.Port != http_port) hosts.insert(a.Host);
  return hosts;
}

// The first key as written, for error messages only; empty for a block without keys.
std::string siteName(const serverBlock& sb) { return sb.block.keys.empty() ? "" : sb.block.keys.front().text; }

}  // namespace

bool subjectIsIP(std::string_view name) { return lib::net::ParseIP(name).has_value(); }

bool subjectIsInternal(std::string_view name) {
  // The port goes first, then one trailing dot, then upper case, because the suffix tests need the
  // bare name: "LOCALHOST.:443" ends up as "localhost".
  std::string n = withoutPort(name);
  if (n.ends_with('.')) n.pop_back();
  n = lib::ToLowerASCII(n);
  if (n == "localhost" || n.ends_with(".localhost") || n.ends_with(".local") || n.ends_with(".internal") ||
      n.ends_with(".home.arpa"))
    return true;
  std::optional<lib::net::IPAddr> ip = lib::net::IPAddr::Parse(n);
  if (!ip) return false;
  return std::any_of(internalPrefixes().begin(), internalPrefixes().end(),
                     [&](const lib::net::IPPrefix& p) { return p.Contains(*ip); });
}

bool subjectQualifiesForCert(std::string_view name) {
  if (lib::TrimSpace(name).empty()) return false;
  if (name.starts_with('.') || name.ends_with('.')) return false;
  // Wildcards are accepted only as whole labels at the front: "*.*.example.com" leaves
  // "example.com" and passes, while "a.*.com" and "f*.com" still contain a star and are refused. A
  // lone "*" skips this test.
  if (name != "*") {
    std::string_view rest = name;
    while (rest.starts_with("*.")) rest.remove_prefix(2);
    if (lib::Contains(rest, "*")) return false;
  }
  // Braces are in the list, so an unreplaced placeholder such as "{env.HOST}" does not qualify.
  // The colon is not, so an IPv6 address can pass.
  return name.find_first_of("()[]{}<> \t\n\"\\!@#$%^&|;'+=") == std::string_view::npos;
}

Result<lib::json::RawJSON> buildTLSApp(const std::vector<sbAddrAssociation>& pairings, const Options& options,
                                       std::vector<Warning>*) {
  // The presence of the option is enough; its value is not looked at.
  for (std::string_view name : kTLSOptions)
    if (options.contains(name)) return lib::Errorf("global option %s: %s", name, kNotAvailable);

  for (const sbAddrAssociation& pairing : pairings) {
    for (const serverBlock& sb : pairing.serverBlocks) {
      if (!sb.pile) continue;
      // A class that is present but holds no values does not count as a TLS setting.
      for (const auto& [cls, values] : *sb.pile)
        if (cls.starts_with("tls.") && !values.empty())
          return lib::Errorf("site %s: TLS settings (%s): %s", siteName(sb), cls, kNotAvailable);
    }
  }

  const std::string http_port = httpPortText(options);
  std::vector<std::string> auto_https;
  if (auto it = options.find("auto_https"); it != options.end()) {
    // The pointer form of any_cast gives null for a value of another type instead of throwing; the
    // flags then stay empty.
    if (const auto* flags = std::any_cast<std::vector<std::string>>(&it->second)) auto_https = *flags;
  }
  auto flag = [&](std::string_view f) { return std::find(auto_https.begin(), auto_https.end(), f) != auto_https.end(); };

  // Sites on listeners that are not all on the HTTP port get certificate
  // policies: their names must qualify; public and internal names together
  // need a policy with the internal issuer.
  std::optional<std::pair<std::string, std::string>> mixed;
  // Holds the site and its internal name. It is only remembered here, so that an unusable subject
  // in a later site, or a host beside a hostless key, is reported before it.
  for (const sbAddrAssociation& pairing : pairings) {
    std::vector<std::string> listeners;
    for (const addressWithProtocols& a : pairing.addressesWithProtocols) listeners.push_back(a.address);
    if (!listenersUseAnyPortOtherThan(listeners, http_port)) continue;
    for (const serverBlock& sb : pairing.serverBlocks) {
      if (isAllHTTP(sb)) continue;
      std::optional<std::string> public_name, internal_name;
      for (const std::string& subject : hostsFromKeysNotHTTP(sb, http_port)) {
        if (isTailscaleDomain(subject)) continue;
        if (!subjectQualifiesForCert(subject))
          return lib::Errorf("subject does not qualify for certificate: '%s'", subject);
        // "Internal" here means everything that is not public, so a public IP address or a name
        // with two wildcard labels lands there too. With the keys example.com and localhost both
        // names are set, and the site counts as mixed.
        if (subjectQualifiesForPublicCert(subject)) {
          if (!public_name) public_name = subject;
        } else if (!internal_name) {
          internal_name = subject;
        }
      }
      if (public_name && internal_name && !mixed) mixed.emplace(siteName(sb), *internal_name);
    }
  }

  // A site with a key without host beside keys with hosts: those hosts get
  // their certificates managed explicitly.
  if (!flag("off") && !flag("disable_certs")) {
    for (const sbAddrAssociation& pairing : pairings) {
      for (const serverBlock& sb : pairing.serverBlocks) {
        auto hostless = std::find_if(sb.parsedKeys.begin(), sb.parsedKeys.end(),
                                     [](const Address& a) { return a.Host.empty(); });
        if (hostless == sb.parsedKeys.end()) continue;
        for (const Address& a : sb.parsedKeys) {
          if (a.Original == hostless->Original || a.Host.empty() || a.Scheme == "http" || a.Port == http_port) continue;
          return lib::Errorf(
              "site %s: managing a certificate for %s beside an address without host needs certificate automation; "
              "%s (use http:// addresses, or the global option auto_https disable_certs)",
              siteName(sb), a.Host, kNotAvailable);
        }
      }
    }
  }
  if (mixed)
    return lib::Errorf("site %s: a certificate for the internal name %s beside public names needs certificate "
                       "automation; %s",
                       mixed->first, mixed->second, kNotAvailable);
  // Empty JSON tells the caller that the app has no content.
  return lib::json::RawJSON();
}

Result<lib::json::RawJSON> buildPKIApp(const std::vector<sbAddrAssociation>& pairings, const Options& options,
                                       std::vector<Warning>*) {
  // As with the TLS options, naming the option is enough to fail, whatever its value.
  for (std::string_view name : {"pki", "skip_install_trust"})
    if (options.contains(name)) return lib::Errorf("global option %s: the pki app assembly is not available in this build yet", name);
  for (const sbAddrAssociation& pairing : pairings) {
    for (const serverBlock& sb : pairing.serverBlocks) {
      if (sb.has("pki.ca"))
        return lib::Errorf("site %s: certificate authorities of sites: the pki app assembly is not available in this "
                           "build yet",
                           siteName(sb));
    }
  }
  return lib::json::RawJSON();
}

}  // namespace ferni::ferniconfig::httpfernifile
