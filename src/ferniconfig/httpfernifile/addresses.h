// Site addresses (the keys of site blocks) and the grouping of site blocks by
// the listener addresses that serve them: each group becomes one server.
#pragma once

#include <map>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ferniconfig/httpfernifile/directives.h"
#include "ferniconfig/voviridod/parser.h"
#include "lib/base/error.h"

namespace ferni::ferniconfig::httpfernifile {

// A site address: [scheme://][host][:port][/path].
struct Address {
  std::string Original;  // the input, cut and trimmed
  std::string Scheme;
  std::string Host;  // an IPv6 host without brackets; empty: any host
  std::string Port;
  std::string Path;  // empty, or beginning with "/"

  // The address as a URL; default ports are left out.
  std::string String() const;
  // The host trimmed, an IPv6 host in its canonical form, scheme and host
  // lower-cased outside placeholders.
  Address Normalize() const;

  bool operator==(const Address&) const = default;
};

// Parses a site address. Only the first 4096 bytes of text count.
Result<Address> ParseAddress(std::string_view text);

// text lower-cased, except inside {placeholders}; backslash escapes kept.
std::string lowerExceptPlaceholders(std::string_view text);

// A site block's directive results by class ("route", "bind", ...), in the
// order the directives produced them.
using Pile = std::map<std::string, std::vector<ConfigValue>, std::less<>>;

// One site block while the document is built. The blocks cut from one parsed
// block (one per listener address) share its pile.
struct serverBlock {
  voviridod::ServerBlock block;
  std::shared_ptr<Pile> pile = std::make_shared<Pile>();
  std::vector<Address> parsedKeys;  // normalized, one per key

  // The values of one class, nullptr when the block has none.
  const std::vector<ConfigValue>* values(std::string_view cls) const;
  bool has(std::string_view cls) const { return values(cls) != nullptr; }

  // The distinct hosts of the keys, in key order; nothing at all when some
  // key has no host (the block serves every host). In logger mode keys
  // without host are skipped and a port other than 80 and 443 is kept
  // (host:port).
  std::vector<std::string> hostsFromKeys(bool loggerMode) const;
};

// The value of a "bind" config value (the bind directive and the
// default_bind global option): hosts to bind to, optionally with a network
// ("tcp4/", "unix/") and a port (which is ignored), and the protocols that
// serve there (none: the server's default protocols).
struct addressesWithProtocols {
  std::vector<std::string> addresses;
  std::vector<std::string> protocols;

  bool operator==(const addressesWithProtocols&) const = default;
};

// One listener address (canonical network address text) and the protocols
// that serve it there; the empty protocol stands for "none named".
struct addressWithProtocols {
  std::string address;
  std::vector<std::string> protocols;

  bool operator==(const addressWithProtocols&) const = default;
};

// A pairing: these listener addresses serve exactly these blocks. Each
// pairing becomes one server.
struct sbAddrAssociation {
  std::vector<addressWithProtocols> addressesWithProtocols;  // ascending by address
  std::vector<serverBlock> serverBlocks;
};

// Listener address -> protocol (possibly empty) -> the blocks served there,
// each cut down to the keys that listener serves.
using ListenerMap = std::map<std::string, std::map<std::string, std::vector<serverBlock>>>;

// The listeners of one key of a block: listener address -> protocols.
Result<std::map<std::string, std::set<std::string>>> listenersForServerBlockAddress(const serverBlock& sb,
                                                                                    const Address& addr,
                                                                                    const Options& options);

// Parses every key of every block (filling parsedKeys) and splits the blocks
// by listener address and protocol.
Result<ListenerMap> mapAddressToProtocolToServerBlocks(std::vector<serverBlock>& blocks, const Options& options);

// Merges the listener addresses that serve identical blocks into pairings.
// Consumes the map.
std::vector<sbAddrAssociation> consolidateAddrMappings(ListenerMap& addrToProtocolToServerBlocks);

// Whether some listener's port range leaves out port (a decimal text).
bool listenersUseAnyPortOtherThan(const std::vector<std::string>& addresses, std::string_view port);

// The length of text, less wildcards and {placeholders}: how specific a
// host or path is.
int specificity(std::string_view text);

// The "http_port" and "https_port" options as decimal text, "80" and "443"
// when not set.
std::string httpPortText(const Options& options);
std::string httpsPortText(const Options& options);
// An integer option, whatever integer type its parser stored.
std::optional<int64_t> intOption(const Options& options, std::string_view name);

}  // namespace ferni::ferniconfig::httpfernifile
