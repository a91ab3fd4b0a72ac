// A DNS stub resolver on the event loop: asks a given list of servers for A,
// AAAA and SRV records (or any type, through Query) and returns the records
// with their TTLs. Caching is the caller's business.
//
// Each query goes to a server picked uniformly at random, over UDP (then
// over TCP when the answer comes back truncated) or over TCP only, from a
// new socket with a random source port and a random ID; an answer must carry
// that ID and the question asked, and on UDP come from the server's address,
// else it is dropped as a forgery. A query that times out or that the server
// fails (SERVFAIL, REFUSED, ...) is sent once more, to another server when
// there is one. CNAME chains are followed within the answer.
//
// One Resolver serves lookups from any loop at once; each lookup runs on the
// calling coroutine's loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/async/ctx.h"
#include "lib/async/task.h"
#include "lib/base/error.h"
#include "lib/dns/message.h"
#include "lib/net/conn.h"
#include "lib/net/ip_prefix.h"
#include "lib/time/duration.h"

namespace ferni::lib::dns {

// A DNS server: network "udp" (UDP, and TCP for truncated answers) or "tcp"
// (TCP only), optionally with a family suffix ("udp4", "tcp6"); address
// "host:port" ("[::1]:53" for IPv6).
struct Server {
  std::string network;
  std::string address;
  std::string String() const { return address; }
};

// Opens a connection to a server, on the calling coroutine's loop: a stream
// for "tcp*" networks; for "udp*" ones a Conn over a connected datagram
// socket (each Write sends one datagram, each ReadSome reads one, and only
// datagrams from the server arrive).
using DialFunc =
    std::function<async::Task<Result<net::ConnPtr>>(async::Ctx ctx, std::string network, std::string address)>;

// The dial the resolver uses when given none: a new socket per call, bound
// to a port the system picks at random.
async::Task<Result<net::ConnPtr>> DialDefault(async::Ctx ctx, std::string network, std::string address);

struct ResolverOptions {
  std::vector<Server> servers;
  // Opens the resolver's connections; empty: DialDefault.
  DialFunc dial;
  // Limit of one attempt (dial, query, answer); the caller's ctx bounds the
  // whole lookup.
  Duration timeout = kSecond * 2;
  // Attempts per query: the first, and retries on another server.
  int attempts = 2;
  // EDNS0 answer size advertised on UDP; zero sends no EDNS0 record.
  uint16_t udp_size = 1232;
  // Answers longer than this are refused (on UDP, dropped).
  std::size_t max_answer_size = 65535;
};

// Why a lookup failed, carried as the payload of its error.
struct LookupError final : ErrorPayload {
  enum class Kind {
    kNotFound,       // NXDOMAIN: the name does not exist
    kNoData,         // the name exists but has no records of the type
    kServerFailure,  // SERVFAIL, REFUSED or another error code
    kTimeout,        // no usable answer in time
    kOther,          // network errors, malformed or oversized answers
  };
  Kind kind = Kind::kOther;
  std::string name;    // as asked
  std::string server;  // the server of the last attempt, if any
  LookupError(Kind k, std::string n, std::string s) : kind(k), name(std::move(n)), server(std::move(s)) {}
};
// The payload of err's chain, when it came from a lookup.
const LookupError* AsLookupError(const Error& err);
bool IsNotFound(const Error& err);  // NXDOMAIN or no records
bool IsTimeout(const Error& err);

struct IPRecord {
  net::IPAddr ip;
  uint32_t ttl = 0;  // seconds; the lowest along the CNAME chain
};

enum class IPFamily {
  kBoth,      // A and AAAA, asked at once; IPv4 addresses first
  kBothV6First,
  kIPv4,
  kIPv6,
};
// "ip" (both), "ip4", "ip6", and the same for "tcp"/"udp" networks.
IPFamily FamilyOfNetwork(std::string_view network);

struct SRVRecord {
  std::string target;  // as returned, with its final dot ("db1.example.com.")
  uint16_t port = 0;
  uint16_t priority = 0;
  uint16_t weight = 0;
  uint32_t ttl = 0;  // seconds; the lowest along the CNAME chain
};

struct SRVResult {
  // Ordered by priority and, within one priority, in a random order drawn
  // by weight (RFC 2782): the order to try them in.
  std::vector<SRVRecord> records;
  // Set when records whose target is not a valid host name were left out;
  // records holds the others.
  Error filtered;
};

// The records of one query after following CNAMEs: those of the asked type
// owned by the end of the chain, their TTLs lowered to the chain's lowest.
struct Answer {
  std::string name;  // where the chain ended
  std::vector<Record> records;
  std::string server;
};

class Resolver {
 public:
  explicit Resolver(ResolverOptions options);
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // The addresses of host (an IP literal is returned as it is, and
  // "localhost" and names under it are loopback, with a TTL of zero, without
  // asking a server). Errors read "lookup HOST on SERVER: no such host", "...: i/o
  // timeout", "...: server misbehaving (SERVFAIL)".
  async::Task<Result<std::vector<IPRecord>>> LookupIP(async::Ctx ctx, std::string host,
                                                     IPFamily family = IPFamily::kBoth) const;

  // The SRV records of "_service._proto.name", or of name itself when
  // service and proto are both empty.
  async::Task<Result<SRVResult>> LookupSRV(async::Ctx ctx, std::string service, std::string proto,
                                          std::string name) const;

  // One query of any type. An empty answer is an error (kNoData).
  async::Task<Result<Answer>> Query(async::Ctx ctx, std::string name, uint16_t type) const;

  const ResolverOptions& Options() const { return options_; }

 private:
  async::Task<Result<Message>> exchange(async::Ctx ctx, const std::string& fqdn, uint16_t type,
                                        std::string* server) const;
  async::Task<Result<Message>> exchangeWith(async::Ctx ctx, const Server& server, const std::string& fqdn,
                                            uint16_t type) const;
  async::Task<Result<Message>> overUDP(const Server& server, const std::string& query, uint16_t id,
                                       const std::string& fqdn, uint16_t type, async::Ctx ctx) const;
  async::Task<Result<Message>> overTCP(const Server& server, std::string network, const std::string& query,
                                       uint16_t id, const std::string& fqdn, uint16_t type,
                                       async::Ctx ctx) const;

  ResolverOptions options_;
};

}  // namespace ferni::lib::dns
