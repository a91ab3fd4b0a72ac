/*
 * Turns the keys of site blocks into listener addresses and groups the blocks by those addresses.
 * mapAddressToProtocolToServerBlocks parses and normalizes each key, asks
 * listenersForServerBlockAddress where it listens, and cuts the block into one copy per listener
 * and protocol. consolidateAddrMappings then drains that map into pairings. The copies share the
 * pile pointer of their source block, and the grouping depends on that identity. Bind values must
 * be in the pile before the mapping runs, and hostsFromKeys needs the parsed keys that the mapping
 * fills in.
 */
#include "ferniconfig/httpfernifile/addresses.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <utility>

#include "ferni/network_address.h"
#include "lib/base/format.h"
#include "lib/base/strconv.h"
#include "lib/base/strings.h"
#include "lib/base/utf8.h"
#include "lib/net/host_port.h"
#include "lib/net/ip.h"

namespace ferni::ferniconfig::httpfernifile {
namespace {

constexpr size_t kMaxAddressLength = 4096;

// Lower case of non-ASCII runes from the C library's UTF-8 locale; without
// it they stay as they are.
char32_t lowerRune(char32_t r) {
  // ASCII takes a short path that needs no locale; the cast to char loses nothing below 0x80.
  if (r < 0x80) return static_cast<char32_t>(lib::ToLowerASCII(static_cast<char>(r)));
  // Created once, on the first non-ASCII rune, and kept for the life of the process. Passing it to
  // towlower_l leaves the global locale out of the result.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (loc == static_cast<locale_t>(0)) return r;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), loc));
}

// The canonical text of an IPv6 host (zone kept); nothing for any other host
// and for IPv4-mapped addresses, which keep their text.
std::optional<std::string> canonicalIPv6(std::string_view host) {
  std::string_view addr = host, zone;
  if (size_t pct = host.find('%'); pct != std::string_view::npos) {
    addr = host.substr(0, pct);
    zone = host.substr(pct + 1);
    // An address such as "fe80::1%" has a separator but no zone, so it is not rewritten and keeps
    // its text.
    if (zone.empty()) return std::nullopt;
  }
  std::optional<std::vector<uint8_t>> ip = lib::net::ParseIP(addr);
  // A host name fails to parse and an IPv4 address is not 16 bytes long; both leave here.
  if (!ip || ip->size() != 16) return std::nullopt;
  const bool mapped = std::all_of(ip->begin(), ip->begin() + 10, [](uint8_t b) { return b == 0; }) &&
                      (*ip)[10] == 0xff && (*ip)[11] == 0xff;
  if (mapped) return std::nullopt;
  std::string out = lib::net::IPText(*ip);
  if (!zone.empty()) {
    out.push_back('%');
    out += zone;
  }
  return out;
}

// Whether two lists of blocks are the same blocks: equal keys, parsed keys
// and segments, and the same pile (piles hold values of any type; blocks cut
// from one parsed block share theirs).
bool sameBlocks(const std::vector<serverBlock>& a, const std::vector<serverBlock>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    // Piles are compared by pointer, because std::any has no equality. Each serverBlock starts
    // with a pile of its own, so two blocks written separately with the same text do not match,
    // while cuts of one block can.
    if (a[i].pile != b[i].pile || a[i].parsedKeys != b[i].parsedKeys || !(a[i].block == b[i].block)) return false;
  }
  return true;
}

// Keeps a token next to its normalized address, so that a cut block's keys and parsedKeys stay
// aligned index by index.
struct keyWithParsedKey {
  voviridod::Token key;
  Address parsedKey;
};

}  // namespace

Result<Address> ParseAddress(std::string_view text) {
  // The cut comes before the trim, so leading blanks use up part of the limit.
  if (text.size() > kMaxAddressLength) text = text.substr(0, kMaxAddressLength);
  Address a;
  a.Original = std::string(lib::TrimSpace(text));

  // The views below point into a.Original, which must not change while they are in use.
  std::string_view remaining = a.Original;
  // The scheme has to go first, or the slashes of "://" would be taken for the start of the path.
  if (size_t sep = remaining.find("://"); sep != std::string_view::npos) {
    a.Scheme = std::string(remaining.substr(0, sep));
    remaining = remaining.substr(sep + 3);
  }
  std::string_view hostport = remaining;
  if (size_t slash = remaining.find('/'); slash != std::string_view::npos) {
    a.Path = "/" + std::string(remaining.substr(slash + 1));
    hostport = remaining.substr(0, slash);
  }

  // Three attempts: "a.test:8080" splits at once; "a.test" has no port and splits as "a.test:",
  // giving an empty one; a bare "::1" fails both ways and becomes the host whole.
  if (Result<lib::net::HostPort> hp = lib::net::SplitHostPort(hostport); hp.ok()) {
    a.Host = std::move(hp->host);
    a.Port = std::move(hp->port);
  } else if (Result<lib::net::HostPort> bare = lib::net::SplitHostPort(std::string(hostport) + ":"); bare.ok()) {
    a.Host = std::move(bare->host);
    a.Port = std::move(bare->port);
  } else {
    a.Host = std::string(hostport);
  }

  // The number is checked but the text is kept, so "+80" passes and stays "+80". Port 0 is
  // accepted.
  if (!a.Port.empty()) {
    Result<int64_t> port = lib::ParseInt(a.Port, 10, 64);
    if (!port.ok()) return lib::Errorf("invalid port '%s': %v", a.Port, port.error());
    if (*port < 0 || *port > 65535) return lib::Errorf("port %d is out of range", *port);
  }
  return a;
}

std::string Address::String() const {
  if (Host.empty() && Port.empty()) return "";
  std::string scheme = Scheme;
  if (scheme.empty()) scheme = Port == "443" ? "https" : "http";
  std::string out = scheme + "://";
  if (!Port.empty() && ((scheme == "https" && Port != "443") || (scheme == "http" && Port != "80"))) {
    out += lib::net::JoinHostPort(Host, Port);
  } else {
    out += Host;
  }
  out += Path;
  return out;
}

Address Address::Normalize() const {
  Address a = *this;
  // ParseAddress trims the whole text, not its parts, so "a.test /api" still has a blank at the
  // end of its host. It must go before the IPv6 attempt. Path and Original keep their case.
  a.Host = std::string(lib::TrimSpace(a.Host));
  if (std::optional<std::string> v6 = canonicalIPv6(a.Host)) a.Host = std::move(*v6);
  a.Scheme = lowerExceptPlaceholders(a.Scheme);
  a.Host = lowerExceptPlaceholders(a.Host);
  return a;
}

// Walks the runes with two flags: one for a preceding backslash, one for being inside braces. The
// brace flag is no depth count, so the first unescaped "}" ends a placeholder even after two "{".
std::string lowerExceptPlaceholders(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool escaped = false, placeholder = false;
  while (!text.empty()) {
    const lib::DecodedRune d = lib::DecodeRune(text);
    text.remove_prefix(d.size);
    // An invalid byte becomes U+FFFD, which takes three bytes, so the result can be longer than
    // the input.
    const char32_t r = d.invalid ? lib::kRuneError : d.rune;
    // An escaped rune does not touch the placeholder flag: "\{A}" becomes "\{a}", because the
    // brace opens nothing.
    if (escaped) {
      lib::AppendRune(out, placeholder ? r : lowerRune(r));
      escaped = false;
      continue;
    }
    switch (r) {
      case U'\\':
        escaped = true;
        lib::AppendRune(out, r);
        // The backslash is already written, so this goes to the next rune and skips the append
        // below the switch.
        continue;
      case U'{':
        placeholder = true;
        break;
      case U'}':
        placeholder = false;
        break;
      default:
        break;
    }
    lib::AppendRune(out, placeholder ? r : lowerRune(r));
  }
  return out;
}

// The pointer refers into the pile and must not outlive the entry. An entry with an empty list
// still gives a non-null pointer, so has() is true for it.
const std::vector<ConfigValue>* serverBlock::values(std::string_view cls) const {
  if (!pile) return nullptr;
  auto it = pile->find(cls);
  return it == pile->end() ? nullptr : &it->second;
}

std::vector<std::string> serverBlock::hostsFromKeys(bool loggerMode) const {
  std::vector<std::string> hosts;
  auto add = [&](std::string h) {
    // A linear search instead of a set, because the result keeps the order of the keys.
    if (!h.empty() && std::find(hosts.begin(), hosts.end(), h) == hosts.end()) hosts.push_back(std::move(h));
  };
  for (const Address& addr : parsedKeys) {
    if (addr.Host.empty()) {
      // Drops the hosts collected so far as well: one key without a host makes the whole block
      // match every host.
      if (!loggerMode) return {};
      continue;
    }
    if (loggerMode && !addr.Port.empty() && addr.Port != "80" && addr.Port != "443") {
      add(lib::net::JoinHostPort(addr.Host, addr.Port));
    } else {
      add(addr.Host);
    }
  }
  return hosts;
}

// any_cast matches the exact type, so each integer type is tried in turn. A value of another type
// reads as not set, and the port functions below then use their defaults.
std::optional<int64_t> intOption(const Options& options, std::string_view name) {
  auto it = options.find(name);
  if (it == options.end()) return std::nullopt;
  const std::any& v = it->second;
  if (const int* i = std::any_cast<int>(&v)) return *i;
  if (const long* l = std::any_cast<long>(&v)) return *l;
  if (const long long* ll = std::any_cast<long long>(&v)) return *ll;
  if (const unsigned* u = std::any_cast<unsigned>(&v)) return *u;
  if (const unsigned long* ul = std::any_cast<unsigned long>(&v)) return static_cast<int64_t>(*ul);
  return std::nullopt;
}

std::string httpPortText(const Options& options) {
  std::optional<int64_t> port = intOption(options, "http_port");
  return port ? std::to_string(*port) : "80";
}

std::string httpsPortText(const Options& options) {
  std::optional<int64_t> port = intOption(options, "https_port");
  return port ? std::to_string(*port) : "443";
}

Result<std::map<std::string, std::set<std::string>>> listenersForServerBlockAddress(const serverBlock& sb,
                                                                                    const Address& addr,
                                                                                    const Options& options) {
  const std::string& scheme = addr.Scheme;
  if (scheme == "wss") return lib::Error("the scheme wss:// is only supported in browsers; use https:// instead");
  if (scheme == "ws") return lib::Error("the scheme ws:// is only supported in browsers; use http:// instead");
  if (!scheme.empty() && scheme != "https" && scheme != "http")
    return lib::Errorf("unsupported URL scheme %s://", scheme);

  const std::string http_port = httpPortText(options);
  const std::string https_port = httpsPortText(options);

  std::string listener_port = addr.Port;
  // Only an explicit http scheme selects the HTTP port; a key without scheme, such as "a.test",
  // listens on the HTTPS port.
  if (listener_port.empty()) listener_port = scheme == "http" ? http_port : https_port;

  if ((scheme == "http" && listener_port == https_port) || (scheme == "https" && listener_port == http_port))
    return lib::Errorf("[%s] scheme and port violate convention", addr.String());

  std::vector<addressesWithProtocols> binds;
  if (const std::vector<ConfigValue>* values = sb.values("bind")) {
    for (const ConfigValue& cv : *values)
      if (const auto* b = std::any_cast<addressesWithProtocols>(&cv.Value)) binds.push_back(*b);
  }
  // The default applies only when the block has no bind value. A bind value with an empty address
  // list still counts as one and yields no listeners.
  if (binds.empty()) {
    auto it = options.find("default_bind");
    if (it != options.end()) {
      if (const auto* list = std::any_cast<std::vector<ConfigValue>>(&it->second)) {
        for (const ConfigValue& cv : *list)
          if (const auto* b = std::any_cast<addressesWithProtocols>(&cv.Value)) binds.push_back(*b);
      }
    } else {
      // The empty host gives an address with a port alone, such as ":443".
      binds.push_back(addressesWithProtocols{{""}, {}});
    }
  }

  std::map<std::string, std::set<std::string>> listeners;
  for (const addressesWithProtocols& bind : binds) {
    for (const std::string& bind_addr : bind.addresses) {
      Result<SplitAddress> split = SplitNetworkAddress(bind_addr);
      if (!split.ok()) return lib::Errorf("splitting listener address: %v", split.error());
      Result<NetworkAddress> na =
          ParseNetworkAddressWithDefaults(JoinNetworkAddress(split->network, split->host, listener_port), "tcp", 0);
      if (!na.ok()) return lib::Errorf("parsing network address: %v", na.error());
      // Keyed by canonical text, so "::1" and "[::1]" meet in one entry and their protocols are
      // united. The entry is created even if the bind names no protocol.
      std::set<std::string>& protocols = listeners[na->String()];
      protocols.insert(bind.protocols.begin(), bind.protocols.end());
    }
  }
  return listeners;
}

Result<ListenerMap> mapAddressToProtocolToServerBlocks(std::vector<serverBlock>& blocks, const Options& options) {
  ListenerMap result;
  for (size_t i = 0; i < blocks.size(); i++) {
    serverBlock& sb = blocks[i];
    // Lets the function run again on the same blocks without doubling their parsed keys.
    sb.parsedKeys.clear();
    std::map<std::string, std::map<std::string, std::vector<keyWithParsedKey>>> per_block;
    for (size_t j = 0; j < sb.block.keys.size(); j++) {
      const voviridod::Token& key = sb.block.keys[j];
      Result<Address> parsed = ParseAddress(key.text);
      if (!parsed.ok()) return lib::Errorf("parsing key: %v", parsed.error());
      Address addr = parsed->Normalize();
      sb.parsedKeys.push_back(addr);
      Result<std::map<std::string, std::set<std::string>>> listeners =
          listenersForServerBlockAddress(sb, addr, options);
      if (!listeners.ok())
        return lib::Errorf("server block %d, key %d (%s): determining listener address: %v", i, j, key.text,
                           listeners.error());
      for (auto& [listener, protocols] : *listeners) {
        if (protocols.empty()) protocols.insert("");
        for (const std::string& protocol : protocols) per_block[listener][protocol].push_back({key, addr});
      }
    }
    for (const auto& [listener, protocols] : per_block) {
      for (const auto& [protocol, keys] : protocols) {
        serverBlock cut;
        cut.block.segments = sb.block.segments;
        // Shares the pile instead of copying it; sameBlocks recognizes cuts of one block by this
        // pointer.
        cut.pile = sb.pile;
        for (const keyWithParsedKey& k : keys) {
          cut.block.keys.push_back(k.key);
          cut.parsedKeys.push_back(k.parsedKey);
        }
        result[listener][protocol].push_back(std::move(cut));
      }
    }
  }
  return result;
}

std::vector<sbAddrAssociation> consolidateAddrMappings(ListenerMap& addrToProtocolToServerBlocks) {
  std::vector<sbAddrAssociation> pairings;
  ListenerMap& m = addrToProtocolToServerBlocks;
  std::vector<std::string> addresses;
  for (const auto& [address, _] : m) addresses.push_back(address);
  for (const std::string& a : addresses) {
    while (true) {
      auto a_it = m.find(a);
      if (a_it == m.end() || a_it->second.empty()) break;
      // The next protocol of a that no earlier pass took.
      const std::string p = a_it->second.begin()->first;
      // The blocks are moved out and the entry erased before the scan, so the scan does not meet a
      // moved-from list. The protocol name was copied above because the erase destroys the key.
      std::vector<serverBlock> blocks = std::move(a_it->second.begin()->second);
      a_it->second.erase(a_it->second.begin());

      std::map<std::string, std::set<std::string>> collected;
      // The scan can no longer find this entry, so it is recorded by hand.
      collected[a].insert(p);
      // Includes the address itself, so two of its protocols with equal blocks join the same
      // pairing.
      for (auto& [b, protocols] : m) {
        for (auto it = protocols.begin(); it != protocols.end();) {
          if (sameBlocks(it->second, blocks)) {
            collected[b].insert(it->first);
            it = protocols.erase(it);
          } else {
            ++it;
          }
        }
      }
      sbAddrAssociation pairing;
      for (const auto& [address, protocols] : collected)
        pairing.addressesWithProtocols.push_back({address, {protocols.begin(), protocols.end()}});
      pairing.serverBlocks = std::move(blocks);
      pairings.push_back(std::move(pairing));
    }
  }
  return pairings;
}

// An unreadable port gives false, and addresses that do not parse are passed over. Port 85 lies
// within ":80-90", so that listener does not count; 91 lies outside it and gives true.
bool listenersUseAnyPortOtherThan(const std::vector<std::string>& addresses, std::string_view port) {
  Result<int64_t> p = lib::ParseInt(port, 10, 64);
  if (!p.ok()) return false;
  for (const std::string& address : addresses) {
    Result<NetworkAddress> na = ParseNetworkAddressWithDefaults(address, "tcp", 0);
    if (!na.ok()) continue;
    if (*p < 0 || *p < static_cast<int64_t>(na->StartPort) || *p > static_cast<int64_t>(na->EndPort)) return true;
  }
  return false;
}

// "a{b}c{d" has 7 bytes, less 3 for "{b}", which makes 4; the unclosed brace counts as plain text.
// A star inside a placeholder is deducted twice, so "{*}" gives 3 - 1 - 3 = -1, and callers must
// accept negative results.
int specificity(std::string_view text) {
  int n = static_cast<int>(text.size()) - static_cast<int>(std::count(text.begin(), text.end(), '*'));
  size_t from = 0;
  while (true) {
    size_t open = text.find('{', from);
    if (open == std::string_view::npos) break;
    size_t close = text.find('}', open);
    if (close == std::string_view::npos) break;
    n -= static_cast<int>(close - open + 1);
    from = close + 1;
  }
  return n;
}

}  // namespace ferni::ferniconfig::httpfernifile
