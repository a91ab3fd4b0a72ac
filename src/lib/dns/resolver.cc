/*
 * Looks up addresses and SRV records by asking the configured DNS servers. LookupIP and LookupSRV
 * go through Query, which has exchange pick servers and retry; each attempt runs exchangeWith,
 * over UDP first where the server's network says so, then over TCP if the answer was cut. Query
 * reads the records out of the accepted message, following aliases. Failures of a lookup come out
 * as errors carrying a LookupError, whose kind tells an absent name from a timeout or a server
 * fault. The queries only read options_, which the constructor has brought into range, so two of
 * them can run side by side.
 */
#include "lib/dns/resolver.h"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <limits>
#include <optional>

#include "lib/async/with_ctx.h"
#include "lib/base/format.h"
#include "lib/base/random.h"

namespace ferni::lib::dns {

namespace {

// Longest CNAME chain followed within one answer.
constexpr int kMaxCNAMEHops = 16;

// The payload keeps kind, name and server readable by code through AsLookupError, apart from the
// text. An empty server means that none was asked, and the text then leaves it out.
Error lookupError(LookupError::Kind kind, std::string_view name, std::string_view server, std::string_view what,
                  Error cause = {}) {
  std::string msg = server.empty() ? Sprintf("lookup %s: %s", name, what)
                                   : Sprintf("lookup %s on %s: %s", name, server, what);
  return Error::WithPayload(std::move(msg), LookupError(kind, std::string(name), std::string(server)),
                            std::move(cause));
}

// The error of an attempt that ran out of time or was cut short by ctx.
Error endedError(const async::Ctx& ctx, std::string_view name, std::string_view server) {
  // ctx must have ended already. An expired deadline becomes kTimeout, which IsTimeout recognizes;
  // a cancellation becomes kOther.
  Error cause = async::CancelError(ctx);
  if (Is(cause, ErrDeadlineExceeded())) return lookupError(LookupError::Kind::kTimeout, name, server, "i/o timeout", cause);
  return lookupError(LookupError::Kind::kOther, name, server, "operation was canceled", cause);
}

uint16_t randomID() {
  uint8_t b[2];
  // CryptoRandFill gives an error on failure; the ID then comes from the fast generator, so a
  // query can still be sent. Bytes 0x12 and 0x34 make ID 0x1234.
  if (CryptoRandFill(b)) return static_cast<uint16_t>(FastRandN(65536));
  return static_cast<uint16_t>(b[0] << 8 | b[1]);
}

// RFC 2181: a TTL with its top bit set counts as zero.
uint32_t saneTTL(uint32_t ttl) { return ttl > 0x7fffffffu ? 0 : ttl; }

// Parsed names are lower case already, but the name asked for keeps the caller's case, so both
// sides are folded.
bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

async::Task<Error> readFull(net::Conn& conn, std::span<char> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    // A stream may deliver the bytes in pieces, so each read fills only what is still open. An
    // empty buffer returns at once without reading.
    Result<size_t> n = co_await conn.ReadSome(buf.subspan(got));
    if (!n) co_return n.error();
    got += *n;
  }
  co_return Error();
}

// The TCP network that goes with a UDP one: "udp6" -> "tcp6".
std::string tcpNetworkOf(std::string_view network) {
  if (network.starts_with("udp")) return "tcp" + std::string(network.substr(3));
  return std::string(network);
}

// Orders SRV records for use (RFC 2782): by priority, then within each
// priority a random order drawn by weight. Records of weight 0 stand first
// and the draw runs over [0, sum], so they keep a small chance to be picked
// early; a group whose weights are all 0 keeps its order.
void orderSRV(std::vector<SRVRecord>& recs) {
  // The sort is stable, so records equal in priority and both with or both without weight keep the
  // order of the answer.
  std::stable_sort(recs.begin(), recs.end(), [](const SRVRecord& a, const SRVRecord& b) {
    if (a.priority != b.priority) return a.priority < b.priority;
    return a.weight == 0 && b.weight != 0;
  });
  for (size_t start = 0; start < recs.size();) {
    size_t end = start;
    uint64_t sum = 0;
    while (end < recs.size() && recs[end].priority == recs[start].priority) sum += recs[end++].weight;
    // Places one record per round. The last one needs no draw, and once only weights of 0 are left
    // (sum is 0) they stay as they are.
    for (size_t i = start; i + 1 < end && sum > 0; ++i) {
      // With weights 0, 1 and 3 the sum is 4 and pick is 0 to 4: 0 takes the first record, 1 the
      // second, and 2, 3 or 4 the third.
      const uint64_t pick = FastRandN(sum + 1);
      uint64_t run = 0;
      for (size_t j = i; j < end; ++j) {
        run += recs[j].weight;
        if (run >= pick) {
          // Keep the others in their order: the draw walks them as listed.
          std::rotate(recs.begin() + static_cast<std::ptrdiff_t>(i), recs.begin() + static_cast<std::ptrdiff_t>(j),
                      recs.begin() + static_cast<std::ptrdiff_t>(j) + 1);
          break;
        }
      }
      // After the rotation recs[i] is the record just drawn, so sum again covers exactly those
      // from i + 1 on.
      sum -= recs[i].weight;
    }
    start = end;
  }
}

// A task whose result is default-constructible, as running tasks side by
// side requires.
async::Task<std::optional<Result<Answer>>> queryOpt(const Resolver* r, async::Ctx ctx, std::string name,
                                                    uint16_t type) {
  co_return co_await r->Query(std::move(ctx), std::move(name), type);
}

}  // namespace

const LookupError* AsLookupError(const Error& err) { return As<LookupError>(err); }

// Covers both a name that does not exist and one without records of the type asked. An error
// without a LookupError is not a "not found".
bool IsNotFound(const Error& err) {
  const LookupError* e = AsLookupError(err);
  return e != nullptr && (e->kind == LookupError::Kind::kNotFound || e->kind == LookupError::Kind::kNoData);
}

bool IsTimeout(const Error& err) {
  const LookupError* e = AsLookupError(err);
  return e != nullptr && e->kind == LookupError::Kind::kTimeout;
}

// Only the last character counts, so "tcp4" and "udp4" give the same family; a name without a 4 or
// 6 at its end allows both.
IPFamily FamilyOfNetwork(std::string_view network) {
  if (network.ends_with('4')) return IPFamily::kIPv4;
  if (network.ends_with('6')) return IPFamily::kIPv6;
  return IPFamily::kBoth;
}

Resolver::Resolver(ResolverOptions options) : options_(std::move(options)) {
  if (!options_.dial) options_.dial = DialDefault;
  // At least one attempt is needed: exchange returns the last attempt's error, which would
  // otherwise be empty.
  if (options_.attempts < 1) options_.attempts = 1;
  if (options_.max_answer_size < 512) options_.max_answer_size = 512;
}

// Returns on a matching answer or on a failed dial, write or read. It sets no time limit of its
// own: the wait below ends through the context that exchange wraps around the attempt.
async::Task<Result<Message>> Resolver::overUDP(const Server& server, const std::string& query, uint16_t id,
                                               const std::string& fqdn, uint16_t type, async::Ctx ctx) const {
  Result<net::ConnPtr> conn = co_await options_.dial(ctx, server.network, server.address);
  if (!conn) co_return conn.error();
  if (Error err = co_await (*conn)->Write(std::span<const char>(query))) co_return err;
  // One byte more than allowed tells an oversized datagram from one that
  // fits exactly.
  std::vector<char> buf(options_.max_answer_size + 1);
  for (;;) {
    Result<size_t> n = co_await (*conn)->ReadSome(buf);
    if (!n) co_return n.error();
    // With a limit of 512 the buffer holds 513 bytes: a datagram of 512 reads as 512 and is
    // parsed, one of 600 reads as 513 and is passed over.
    if (*n > options_.max_answer_size) continue;
    Result<Message> m = ParseMessage(std::span<const char>(buf.data(), *n));
    // Garbage, a late answer to an earlier query or a forgery: keep waiting
    // for the real answer until the attempt's time runs out.
    if (!m || !AnswersQuery(*m, id, fqdn, type)) continue;
    co_return m;
  }
}

async::Task<Result<Message>> Resolver::overTCP(const Server& server, std::string network, const std::string& query,
                                               uint16_t id, const std::string& fqdn, uint16_t type,
                                               async::Ctx ctx) const {
  Result<net::ConnPtr> conn = co_await options_.dial(ctx, network, server.address);
  if (!conn) co_return conn.error();
  net::Conn& c = **conn;
  std::string frame;
  frame.reserve(query.size() + 2);
  // Over TCP a message follows its length in two bytes, high byte first: a query of 300 bytes
  // starts with 1 and 44. Both go into one buffer and one Write.
  frame += static_cast<char>(query.size() >> 8);
  frame += static_cast<char>(query.size() & 0xff);
  frame += query;
  if (Error err = co_await c.Write(std::span<const char>(frame))) co_return err;
  char len[2];
  if (Error err = co_await readFull(c, len)) co_return err;
  // The casts through uint8_t keep a char above 127 from turning negative: bytes 0x01 and 0xF4
  // give 500.
  const size_t size = static_cast<size_t>(static_cast<uint8_t>(len[0])) << 8 | static_cast<uint8_t>(len[1]);
  // Checked before the buffer is allocated, so the length a server claims cannot exceed the
  // configured limit.
  if (size > options_.max_answer_size) co_return Errorf("answer of %d bytes is over the limit of %d", size, options_.max_answer_size);
  std::vector<char> buf(size);
  if (Error err = co_await readFull(c, buf)) co_return err;
  c.Close();
  Result<Message> m = ParseMessage(buf);
  if (!m) co_return m.error();
  // Unlike over UDP, a wrong answer ends the attempt: the connection serves this one query, so
  // there is no other answer to wait for.
  if (!AnswersQuery(*m, id, fqdn, type)) co_return Error("answer does not match the query");
  co_return m;
}

async::Task<Result<Message>> Resolver::exchangeWith(async::Ctx ctx, const Server& server, const std::string& fqdn,
                                                    uint16_t type) const {
  const bool udp = server.network.starts_with("udp");
  uint16_t id = randomID();
  Result<std::string> query = BuildQuery(fqdn, type, id, options_.udp_size);
  if (!query) co_return query.error();
  if (udp) {
    Result<Message> m = co_await overUDP(server, *query, id, fqdn, type, ctx);
    // An error is returned as it is; only a truncated answer leads on to TCP.
    if (!m || !m->truncated) co_return m;
    // Truncated: ask the same server again over TCP, with a new ID.
    id = randomID();
    // The ID is part of the encoded bytes, so a new ID needs a newly built query.
    query = BuildQuery(fqdn, type, id, options_.udp_size);
    if (!query) co_return query.error();
  }
  co_return co_await overTCP(server, tcpNetworkOf(server.network), *query, id, fqdn, type, ctx);
}

// fqdn must end in a dot, which is cut off for the error texts. server_out is set on every attempt
// and so names the last server asked.
async::Task<Result<Message>> Resolver::exchange(async::Ctx ctx, const std::string& fqdn, uint16_t type,
                                                std::string* server_out) const {
  const std::vector<Server>& servers = options_.servers;
  const std::string name = fqdn.substr(0, fqdn.size() - 1);
  if (servers.empty()) co_return lookupError(LookupError::Kind::kOther, name, "", "no DNS server to ask");
  // A random first server spreads the queries over all of them.
  size_t idx = FastRandN(servers.size());
  Error last;
  for (int attempt = 0; attempt < options_.attempts; ++attempt) {
    if (attempt > 0 && servers.size() > 1) {
      // Another server than the last one, each as likely as the others.
      size_t next = FastRandN(servers.size() - 1);
      // With 3 servers and idx 1, the draw gives 0 or 1: 0 stays and 1 becomes 2, so server 1 is
      // skipped and the other two are equally likely.
      if (next >= idx) ++next;
      idx = next;
    }
    const Server& server = servers[idx];
    *server_out = server.address;
    // Each attempt gets its own time limit below the caller's ctx. A timeout of zero or less sets
    // none, and then only ctx can end the attempt.
    auto [actx, cancel] = options_.timeout > Duration() ? async::WithTimeout(ctx, options_.timeout.ToChrono())
                                                        : async::WithCancel(ctx);
    std::optional<Result<Message>> r;
    try {
      r.emplace(co_await async::WithCtx(actx, exchangeWith(actx, server, fqdn, type)));
    } catch (const boost::system::system_error&) {
      // Cut short by the attempt's limit or the caller's ctx.
    }
    // Must be read before cancel(), which ends actx itself and would make every failure look like
    // a timeout.
    const bool ended = actx.Done();
    cancel();
    // Once the caller's ctx has ended there are no more attempts, and even an answer that has just
    // come in is given up.
    if (ctx.Done()) co_return endedError(ctx, name, server.address);
    // No result, or an error after the time ran out, counts as a timeout. An answer that made it
    // in time is still used, even if actx has ended since.
    if (!r || (!*r && ended)) {
      last = endedError(actx, name, server.address);
      continue;
    }
    if (!*r) {
      last = lookupError(LookupError::Kind::kOther, name, server.address, r->error().message(), r->error());
      continue;
    }
    const int rcode = (*r)->rcode;
    // NXDOMAIN is a definite answer and ends the search; Query turns it into kNotFound. Codes such
    // as SERVFAIL or REFUSED may be one server's trouble, so the next attempt follows.
    if (rcode == kRcodeSuccess || rcode == kRcodeNameError) co_return std::move(*r);
    last = lookupError(LookupError::Kind::kServerFailure, name, server.address,
                       Sprintf("server misbehaving (%s)", RcodeName(rcode)));
  }
  co_return last;
}

async::Task<Result<Answer>> Resolver::Query(async::Ctx ctx, std::string name, uint16_t type) const {
  Result<std::string> fqdn = Fqdn(name);
  // The name is refused before anything is sent, so the error names no server.
  if (!fqdn) co_return lookupError(LookupError::Kind::kOther, name, "", fqdn.error().message());
  Answer out;
  Result<Message> m = co_await exchange(ctx, *fqdn, type, &out.server);
  if (!m) co_return m.error();
  if (m->rcode == kRcodeNameError) co_return lookupError(LookupError::Kind::kNotFound, name, out.server, "no such host");

  // Follow the chain from the name asked; the records wanted are those of
  // its end, and they live no longer than any link of it.
  std::string cur = *fqdn;
  // Starts at the maximum so that without an alias the records' own TTLs stand.
  uint32_t chainTTL = std::numeric_limits<uint32_t>::max();
  // Round 0 looks at the name asked, so 16 links can be followed and their end still searched. A
  // loop such as a -> b -> a stops here too and ends as kNoData.
  for (int hop = 0; hop <= kMaxCNAMEHops; ++hop) {
    for (const Record& r : m->answers)
      if (r.type == type && sameName(r.name, cur)) out.records.push_back(r);
    // When CNAME itself is asked for, the alias is the answer and is not followed.
    if (!out.records.empty() || type == kTypeCNAME) break;
    const Record* alias = nullptr;
    for (const Record& r : m->answers)
      if (r.type == kTypeCNAME && sameName(r.name, cur)) alias = &r;
    if (alias == nullptr) break;
    // An alias with TTL 60 that leads to an address with TTL 300 gives that address a TTL of 60.
    chainTTL = std::min(chainTTL, saneTTL(alias->ttl));
    cur = alias->target;
  }
  for (Record& r : out.records) r.ttl = std::min(saneTTL(r.ttl), chainTTL);
  out.name = cur;
  // The server reported success but had no records of this type. The text is the same as for
  // NXDOMAIN; only the kind differs, and LookupIP relies on that. A successful Answer therefore
  // has at least one record.
  if (out.records.empty()) co_return lookupError(LookupError::Kind::kNoData, name, out.server, "no such host");
  co_return out;
}

async::Task<Result<std::vector<IPRecord>>> Resolver::LookupIP(async::Ctx ctx, std::string host,
                                                             IPFamily family) const {
  std::string_view bare = host;
  // Takes the brackets off an address written as in a URL: "[::1]" becomes "::1". An empty "[]" is
  // left as it is and fails as a name.
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  if (std::optional<net::IPAddr> ip = net::IPAddr::Parse(bare)) {
    const bool v4 = ip->Is4();
    if ((family == IPFamily::kIPv4 && !v4) || (family == IPFamily::kIPv6 && v4))
      co_return lookupError(LookupError::Kind::kNoData, host, "", "no suitable address");
    // A literal needs no query, and with no DNS record behind it the TTL is 0.
    co_return std::vector<IPRecord>{IPRecord{*ip, 0}};
  }
  Result<std::string> fqdn = Fqdn(host);
  if (!fqdn) co_return lookupError(LookupError::Kind::kOther, host, "", fqdn.error().message());
  // ".localhost." has 11 characters. Its leading dot makes "app.localhost." match while
  // "mylocalhost." does not.
  if (sameName(*fqdn, "localhost.") || (fqdn->size() > 11 && sameName(fqdn->substr(fqdn->size() - 11), ".localhost."))) {
    // Loopback names are never sent to a server (RFC 6761).
    const uint8_t v4[4] = {127, 0, 0, 1};
    uint8_t v6[16] = {};
    v6[15] = 1;
    std::vector<IPRecord> out;
    if (family != IPFamily::kIPv6) out.push_back(IPRecord{net::IPAddr::V4(v4), 0});
    if (family != IPFamily::kIPv4) out.push_back(IPRecord{net::IPAddr::V6(v6), 0});
    // IPv4 was added first, so turning the list round puts IPv6 in front.
    if (family == IPFamily::kBothV6First) std::reverse(out.begin(), out.end());
    co_return out;
  }

  auto toIPs = [](const Answer& a, std::vector<IPRecord>& out) {
    // fillRecord lets only 4 or 16 bytes through for the address types, so whatever is not 4 bytes
    // long has the 16 that V6 needs.
    for (const Record& r : a.records)
      out.push_back(IPRecord{r.ip.size() == 4 ? net::IPAddr::V4(r.ip.data()) : net::IPAddr::V6(r.ip.data()), r.ttl});
  };
  std::vector<IPRecord> out;
  if (family == IPFamily::kIPv4 || family == IPFamily::kIPv6) {
    Result<Answer> a = co_await Query(ctx, host, family == IPFamily::kIPv4 ? kTypeA : kTypeAAAA);
    if (!a) co_return a.error();
    toIPs(*a, out);
    co_return out;
  }

  using namespace boost::asio::experimental::awaitable_operators;
  // Both queries run at once and both are waited for. Lookup failures come back as values, not
  // exceptions, so one failing does not cancel the other.
  auto [v4, v6] = co_await (queryOpt(this, ctx, host, kTypeA) && queryOpt(this, ctx, host, kTypeAAAA));
  const Result<Answer>& first = family == IPFamily::kBothV6First ? *v6 : *v4;
  const Result<Answer>& second = family == IPFamily::kBothV6First ? *v4 : *v6;
  // One family is enough: if the other failed, its error is dropped and the addresses found are
  // returned.
  if (first) toIPs(*first, out);
  if (second) toIPs(*second, out);
  if (!out.empty()) co_return out;
  // Nothing found: a name that does not exist says so; otherwise the
  // failure that is not a mere absence of records tells more.
  for (const Result<Answer>* r : {&*v4, &*v6}) {
    // Reading error() is valid for both here: a successful Query has records, and out would not be
    // empty.
    const LookupError* e = AsLookupError(r->error());
    if (e != nullptr && e->kind == LookupError::Kind::kNotFound) co_return r->error();
  }
  for (const Result<Answer>* r : {&*v4, &*v6})
    if (!IsNotFound(r->error())) co_return r->error();
  co_return v4->error();
}

// With service and proto empty, name is asked as it stands; otherwise "sip", "tcp" and
// "example.com" give "_sip._tcp.example.com".
async::Task<Result<SRVResult>> Resolver::LookupSRV(async::Ctx ctx, std::string service, std::string proto,
                                                  std::string name) const {
  const std::string target =
      service.empty() && proto.empty() ? name : Sprintf("_%s._%s.%s", service, proto, name);
  Result<Answer> a = co_await Query(ctx, target, kTypeSRV);
  if (!a) co_return a.error();
  SRVResult out;
  int dropped = 0;
  for (const Record& r : a->records) {
    // A target of "." is how SRV says that the service is not offered there; like an unusable host
    // name, it is nothing to dial.
    if (!r.target_valid || r.target == ".") {
      ++dropped;
      continue;
    }
    out.records.push_back(SRVRecord{r.target, r.port, r.priority, r.weight, r.ttl});
  }
  if (dropped > 0) {
    // If some records remain, the result is a success with filtered set, and a caller has to look
    // there to learn of the loss. If none remain, the same error becomes the result.
    out.filtered = lookupError(LookupError::Kind::kOther, target, a->server,
                               Sprintf("%d SRV record(s) with an invalid target left out", dropped));
    if (out.records.empty()) co_return out.filtered;
  }
  // Done after the filtering, so that dropped records have no share in the weighted draw.
  orderSRV(out.records);
  co_return out;
}

}  // namespace ferni::lib::dns
