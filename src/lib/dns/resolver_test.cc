/*
 * Tests the resolver end to end against small DNS servers that the tests run themselves on
 * loopback sockets. Each FakeDNS owns a thread that reads queries over UDP and TCP, records them
 * as Seen, and passes them to the test's handler. The handler builds its wire answers with ldns
 * through reply(), or gets them from zone(). Lookups run as coroutines on the fixture's loop while
 * the test waits for the result, then checks both that result and what the server saw. Handlers
 * run on the server's thread, so what they change needs an atomic or a lock.
 */
#include "lib/dns/resolver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ldns/ldns.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "lib/async/runtime.h"
#include "lib/async/test_util.h"

namespace ferni::lib::dns {
namespace {

using async::testing::RunOnLoop;

// ---- a DNS server on loopback, answering as each test tells it ----

struct Seen {
  bool tcp = false;
  std::string name;  // as asked, lower case, with its final dot
  // Stays zero, with name empty, when the query did not parse into exactly one question.
  uint16_t type = 0;
  uint16_t id = 0;
  int port = 0;  // the client's source port
};

// What the server sends back for one query: datagrams (or TCP messages) in
// order; spoofed ones go out from another socket of the server.
struct Out {
  // The bare DNS message; serveTCP() adds the length prefix itself.
  std::string wire;
  // Read by serveUDP() only; over TCP it has no effect.
  bool spoofed = false;
};

// The defaults give a successful answer with no records that echoes the query's ID and question,
// so a test sets only what should differ.
struct ReplySpec {
  int rcode = 0;
  std::vector<std::string> answers;  // zone-file lines
  bool truncated = false;
  // Negative means echo the query's ID. An int, not a uint16_t, so that each value from 0 to 65535
  // can still be asked for.
  int id = -1;             // another ID than the query's
  std::string qname;       // another question name
};

// The wire form of an answer to query.
std::string reply(const std::string& query, const ReplySpec& spec) {
  ldns_pkt* q = nullptr;
  // Runs on the server's thread, away from the test body, so a query that ldns cannot read ends
  // the whole process instead of failing one assertion.
  if (ldns_wire2pkt(&q, reinterpret_cast<const uint8_t*>(query.data()), query.size()) != LDNS_STATUS_OK) std::abort();
  ldns_pkt* p = ldns_pkt_new();
  ldns_pkt_set_id(p, spec.id >= 0 ? static_cast<uint16_t>(spec.id) : ldns_pkt_id(q));
  ldns_pkt_set_qr(p, true);
  ldns_pkt_set_rd(p, true);
  ldns_pkt_set_ra(p, true);
  ldns_pkt_set_tc(p, spec.truncated);
  ldns_pkt_set_rcode(p, static_cast<uint8_t>(spec.rcode));
  // Cloned because q keeps its own question while p takes ownership of what is pushed; both
  // packets are freed below, and a shared record would be freed twice.
  ldns_rr* question = ldns_rr_clone(ldns_rr_list_rr(ldns_pkt_question(q), 0));
  if (!spec.qname.empty()) {
    // Setting the owner only replaces the pointer, so the cloned name must be freed first or it
    // leaks.
    ldns_rdf_deep_free(ldns_rr_owner(question));
    ldns_rr_set_owner(question, ldns_dname_new_frm_str(spec.qname.c_str()));
  }
  ldns_pkt_push_rr(p, LDNS_SECTION_QUESTION, question);
  for (const std::string& line : spec.answers) {
    ldns_rr* rr = nullptr;
    // The zero is a default TTL, used only for a line that gives none. The record passes to p with
    // the push below.
    if (ldns_rr_new_frm_str(&rr, line.c_str(), 0, nullptr, nullptr) != LDNS_STATUS_OK) std::abort();
    ldns_pkt_push_rr(p, LDNS_SECTION_ANSWER, rr);
  }
  uint8_t* wire = nullptr;
  size_t size = 0;
  if (ldns_pkt2wire(&wire, p, &size) != LDNS_STATUS_OK) std::abort();
  std::string out(reinterpret_cast<char*>(wire), size);
  // ldns allocates the buffer with malloc and leaves it to the caller; out already holds a copy.
  std::free(wire);
  ldns_pkt_free(p);
  ldns_pkt_free(q);
  return out;
}

// A socket bound to 127.0.0.1. Port 0 lets the system choose one, which portOf() then reads back;
// a port that cannot be bound gives -1, which the FakeDNS constructor takes as a cue to try
// another.
int boundSocket(int type, int port = 0) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int portOf(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

// One thread serves one query at a time, so handler calls on one server never overlap. What a
// handler captures by reference must outlive the server, hence tests declare such state before it.
class FakeDNS {
 public:
  using Handler = std::function<std::vector<Out>(const Seen& q, const std::string& query)>;

  explicit FakeDNS(Handler h) : handler_(std::move(h)) {
    // UDP and TCP on one port, as a DNS server has them.
    for (int tries = 0; tries < 50 && tcp_ < 0; ++tries) {
      // The system picks a free UDP port without regard to TCP, so the same number may be taken
      // there. Then the UDP socket is closed and a new pair is tried, up to 50 times.
      udp_ = boundSocket(SOCK_DGRAM);
      tcp_ = boundSocket(SOCK_STREAM, portOf(udp_));
      if (tcp_ < 0) ::close(udp_);
    }
    if (tcp_ < 0 || ::listen(tcp_, 16) != 0) std::abort();
    // Has a port of its own: its datagrams come from the same IP address as the server's but from
    // another port.
    spoof_ = boundSocket(SOCK_DGRAM);
    if (::pipe(wake_) != 0) std::abort();
    // Started last, once the sockets are open and listening and all members, even those declared
    // after thread_, are constructed.
    thread_ = std::thread([this] { run(); });
  }
  ~FakeDNS() {
    (void)::write(wake_[1], "x", 1);
    // The byte written above ends run(). Joining before the closes keeps the thread from polling
    // or reading a descriptor that is already closed.
    thread_.join();
    for (int fd : {udp_, tcp_, spoof_, wake_[0], wake_[1]}) ::close(fd);
  }

  Server udp() const { return Server{"udp", "127.0.0.1:" + std::to_string(portOf(udp_))}; }
  Server tcp() const { return Server{"tcp", "127.0.0.1:" + std::to_string(portOf(udp_))}; }
  // Returns a copy, so the test can walk it without holding the lock while the server goes on
  // appending.
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  // Records the query before the handler runs and before a reply goes out, so once a lookup has
  // its answer, seen() includes that query. Unreadable queries are recorded too, with just
  // transport and port set.
  Seen parse(const std::string& query, bool tcp, int port) {
    Result<Message> m = ParseMessage(query);
    Seen s;
    s.tcp = tcp;
    s.port = port;
    if (m && m->questions.size() == 1) {
      s.name = m->questions[0].name;
      s.type = m->questions[0].type;
      s.id = m->id;
    }
    // Released on return, before the handler is called, so a handler never runs under the lock.
    std::lock_guard lock(mu_);
    seen_.push_back(s);
    return s;
  }

  void run() {
    for (;;) {
      pollfd fds[3] = {{udp_, POLLIN, 0}, {tcp_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      // An interrupted poll leaves nothing to serve; wait again.
      if (::poll(fds, 3, -1) < 0) continue;
      // Checked first, so a stop request wins over queries still waiting.
      if (fds[2].revents) return;
      if (fds[0].revents) serveUDP();
      if (fds[1].revents) serveTCP();
    }
  }

  // Takes one datagram per call; if more are waiting, the next poll returns at once. A handler
  // that returns no Out leaves the client without an answer, which is how the timeout tests get a
  // silent server.
  void serveUDP() {
    // Larger than any UDP payload, so no query is cut short.
    char buf[65536];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) return;
    const std::string query(buf, static_cast<size_t>(n));
    for (const Out& o : handler_(parse(query, false, ntohs(from.sin_port)), query)) {
      ::sendto(o.spoofed ? spoof_ : udp_, o.wire.data(), o.wire.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  // Serves one query per connection and then closes it, whether or not the handler gave an answer.
  void serveTCP() {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const int c = ::accept(tcp_, reinterpret_cast<sockaddr*>(&from), &len);
    if (c < 0) return;
    // A TCP read may return fewer bytes than asked, so this loops until it has them all; end of
    // stream or an error gives false and the query is dropped.
    auto readFull = [&](char* p, size_t want) {
      for (size_t got = 0; got < want;) {
        const ssize_t n = ::read(c, p + got, want - got);
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
      }
      return true;
    };
    unsigned char hdr[2];
    if (readFull(reinterpret_cast<char*>(hdr), 2)) {
      // DNS over TCP puts a two-byte length, high byte first, before each message: bytes 1 and 44
      // mean 1 * 256 + 44 = 300 bytes. The reply below is framed the same way.
      std::string query(static_cast<size_t>(hdr[0] << 8 | hdr[1]), '\0');
      if (readFull(query.data(), query.size())) {
        for (const Out& o : handler_(parse(query, true, ntohs(from.sin_port)), query)) {
          std::string frame;
          frame += static_cast<char>(o.wire.size() >> 8);
          frame += static_cast<char>(o.wire.size() & 0xff);
          frame += o.wire;
          (void)::write(c, frame.data(), frame.size());
        }
      }
    }
    ::close(c);
  }

  Handler handler_;
  int udp_ = -1, tcp_ = -1, spoof_ = -1;
  // A pipe: run() polls the read end [0], the destructor writes to [1].
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::mutex mu_;
  // In order of arrival; guarded by mu_.
  std::vector<Seen> seen_;
};

// A zone served as a recursive server would: every query answered from
// these lines, by owner name and type, CNAMEs followed.
FakeDNS::Handler zone(std::vector<std::string> lines) {
  // The lines are captured by value because the handler outlives the call to zone().
  return [lines](const Seen& q, const std::string& query) {
    ReplySpec spec;
    std::string name = q.name;
    // The cap ends the walk if the lines hold a CNAME loop.
    for (int hop = 0; hop < 8; ++hop) {
      bool found = false;
      std::string next;
      for (const std::string& l : lines) {
        // Compared exactly with the name as Seen holds it, so lines need a lower-case owner with
        // its final dot, and single spaces between fields.
        const std::string owner = l.substr(0, l.find(' '));
        if (owner != name) continue;
        const bool isCNAME = l.find(" CNAME ") != std::string::npos;
        // The spaces on both sides keep a query for A from matching an AAAA line.
        const bool typeMatches = l.find(" " + TypeName(q.type) + " ") != std::string::npos;
        if (isCNAME || typeMatches) {
          spec.answers.push_back(l);
          found = true;
          // The target is the last word of the line; the next hop looks for its records.
          if (isCNAME) next = l.substr(l.rfind(' ') + 1);
        }
      }
      if (!found) {
        // Only the asked name can give NXDOMAIN. "v6only.test." asked for A owns an AAAA line, so
        // it gets a successful but empty answer instead.
        if (hop == 0) {
          bool exists = false;
          for (const std::string& l : lines) exists |= l.substr(0, l.find(' ')) == name;
          if (!exists) spec.rcode = kRcodeNameError;
        }
        break;
      }
      if (next.empty()) break;
      name = next;
    }
    return std::vector<Out>{{reply(query, spec)}};
  };
}

class ResolverTest : public ::testing::Test {
 protected:
  async::Runtime rt{async::RuntimeOptions{1, 1}};

  template <class F>
  auto run(F f) {
    return RunOnLoop(rt.LoopAt(0), std::move(f));
  }
  // The lambda may capture the arguments by reference because run() returns only when the lookup
  // has produced its result.
  Result<std::vector<IPRecord>> lookupIP(const Resolver& r, std::string host, IPFamily family = IPFamily::kBoth) {
    return run([&]() -> async::Task<Result<std::vector<IPRecord>>> {
      co_return co_await r.LookupIP(async::Background(), host, family);
    });
  }
  static std::vector<std::string> texts(const std::vector<IPRecord>& recs) {
    std::vector<std::string> out;
    for (const IPRecord& r : recs) out.push_back(r.ip.String() + "/" + std::to_string(r.ttl));
    return out;
  }
};

TEST_F(ResolverTest, FollowsCNAMEChainsAndMergesFamilies) {
  FakeDNS dns(zone({
      "www.test. 600 IN CNAME mid.test.",
      "mid.test. 60 IN CNAME end.test.",
      "end.test. 300 IN A 192.0.2.1",
      "end.test. 300 IN A 192.0.2.2",
      "end.test. 30 IN AAAA 2001:db8::1",
      "v6only.test. 100 IN AAAA 2001:db8::2",
  }));
  Resolver r(ResolverOptions{.servers = {dns.udp()}});

  struct Case {
    std::string host;
    IPFamily family;
    std::vector<std::string> want;  // address/ttl, in order
  } cases[] = {
      // The TTL of each address is the lowest along its chain.
      {"www.test", IPFamily::kBoth, {"192.0.2.1/60", "192.0.2.2/60", "2001:db8::1/30"}},
      {"WWW.Test.", IPFamily::kBothV6First, {"2001:db8::1/30", "192.0.2.1/60", "192.0.2.2/60"}},
      {"www.test", IPFamily::kIPv4, {"192.0.2.1/60", "192.0.2.2/60"}},
      {"end.test", IPFamily::kIPv6, {"2001:db8::1/30"}},
      // One family missing is no failure when the other has addresses.
      {"v6only.test", IPFamily::kBoth, {"2001:db8::2/100"}},
      // Literals need no query.
      {"198.51.100.7", IPFamily::kBoth, {"198.51.100.7/0"}},
      {"[::1]", IPFamily::kBoth, {"::1/0"}},
      {"localhost", IPFamily::kBoth, {"127.0.0.1/0", "::1/0"}},
      {"App.Localhost.", IPFamily::kIPv4, {"127.0.0.1/0"}},
  };
  for (const Case& c : cases) {
    Result<std::vector<IPRecord>> got = lookupIP(r, c.host, c.family);
    ASSERT_TRUE(got.ok()) << c.host << ": " << got.error().message();
    EXPECT_EQ(texts(*got), c.want) << c.host;
  }
  for (const Seen& s : dns.seen()) {
    EXPECT_FALSE(s.tcp);
    EXPECT_FALSE(s.name.ends_with("localhost.")) << "loopback names are not sent out";
  }
}

TEST_F(ResolverTest, NegativeAnswersAndServerFailures) {
  // Atomic because the server's thread increments it and the test reads it.
  std::atomic<int> servfails{0};
  FakeDNS dns([&](const Seen& q, const std::string& query) {
    ReplySpec spec;
    if (q.name == "missing.test.") spec.rcode = kRcodeNameError;
    if (q.name == "broken.test.") spec.rcode = kRcodeServerFailure, ++servfails;
    if (q.name == "refused.test.") spec.rcode = kRcodeRefused;
    // "empty.test." exists but has no addresses.
    return std::vector<Out>{{reply(query, spec)}};
  });
  Resolver r(ResolverOptions{.servers = {dns.udp()}});
  // The port differs from run to run, so the expected messages are built from the actual address.
  const std::string server = dns.udp().address;

  struct Case {
    std::string host;
    LookupError::Kind kind;
    // A missing name and a name without records share the text "no such host"; only the kind tells
    // them apart. Malformed names are reported without a server.
    std::string message;
  } cases[] = {
      {"missing.test", LookupError::Kind::kNotFound, "lookup missing.test on " + server + ": no such host"},
      {"empty.test", LookupError::Kind::kNoData, "lookup empty.test on " + server + ": no such host"},
      {"broken.test", LookupError::Kind::kServerFailure,
       "lookup broken.test on " + server + ": server misbehaving (SERVFAIL)"},
      {"refused.test", LookupError::Kind::kServerFailure,
       "lookup refused.test on " + server + ": server misbehaving (REFUSED)"},
      {"bad name.test", LookupError::Kind::kOther, "lookup bad name.test: invalid domain name \"bad name.test\""},
      {"a..test", LookupError::Kind::kOther, "lookup a..test: invalid domain name \"a..test\""},
  };
  for (const Case& c : cases) {
    // One family keeps it to one query per attempt; with both, broken.test would be asked four
    // times and the count of two below would not hold.
    Result<std::vector<IPRecord>> got = lookupIP(r, c.host, IPFamily::kIPv4);
    ASSERT_FALSE(got.ok()) << c.host;
    const LookupError* e = AsLookupError(got.error());
    ASSERT_NE(e, nullptr) << c.host;
    EXPECT_EQ(e->kind, c.kind) << c.host;
    EXPECT_EQ(got.error().message(), c.message);
  }
  EXPECT_TRUE(IsNotFound(lookupIP(r, "missing.test").error()));
  // A failing server is asked twice (once more, there being no other).
  EXPECT_EQ(servfails.load(), 2);
}

TEST_F(ResolverTest, TruncatedAnswerIsAskedAgainOverTCP) {
  std::vector<std::string> many;
  // Each A record takes at least 16 bytes on the wire even with its name compressed, so 60 of them
  // need at least 960, well over the 512 bytes allowed to tcpOnly below.
  for (int i = 1; i <= 60; ++i) many.push_back("big.test. 120 IN A 10.0.0." + std::to_string(i));
  FakeDNS dns([&](const Seen& q, const std::string& query) {
    ReplySpec spec;
    // The UDP answer has the truncation flag and no records, so addresses in the result can only
    // have come over TCP.
    if (q.tcp) spec.answers = many;
    else spec.truncated = true;
    return std::vector<Out>{{reply(query, spec)}};
  });
  std::vector<std::string> dialed;
  std::mutex mu;
  ResolverOptions opts{.servers = {dns.udp()}};
  // The caller's dial sees every connection.
  opts.dial = [&](async::Ctx ctx, std::string network, std::string address) {
    {
      // The inner block releases the lock before the real dial begins.
      std::lock_guard lock(mu);
      dialed.push_back(network + " " + address);
    }
    return DialDefault(std::move(ctx), std::move(network), std::move(address));
  };
  Resolver r(std::move(opts));
  Result<std::vector<IPRecord>> got = lookupIP(r, "big.test", IPFamily::kIPv4);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->size(), 60u);
  // Exactly one connection of each kind, in this order and to the same address: truncation leads
  // to TCP, not to another UDP attempt.
  EXPECT_EQ(dialed, (std::vector<std::string>{"udp " + dns.udp().address, "tcp " + dns.udp().address}));
  const std::vector<Seen> seen = dns.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[0].tcp);
  EXPECT_TRUE(seen[1].tcp);

  // A TCP-only server is asked over TCP from the start; an answer over the
  // size bound is refused.
  Resolver tcpOnly(ResolverOptions{.servers = {dns.tcp()}, .attempts = 1, .max_answer_size = 512});
  got = lookupIP(tcpOnly, "big.test", IPFamily::kIPv4);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().message().find("over the limit of 512"), std::string::npos) << got.error().message();
  EXPECT_TRUE(dns.seen().back().tcp);
}

TEST_F(ResolverTest, ForgedAnswersAreDropped) {
  FakeDNS dns([](const Seen& q, const std::string& query) {
    // Each answer carries a different address, so the result shows which one was accepted.
    auto a = [&](const std::string& ip) { return std::vector<std::string>{q.name + " 60 IN A " + ip}; };
    // The real answer goes last, so accepting a forgery would show as a 203.0.113.x address.
    // Masking the altered ID wraps 65535 to 0 and keeps it within 16 bits. The spoofed one has the
    // right ID and question and differs only in its source port.
    return std::vector<Out>{
        // Another ID, another question, another sender, garbage: all are
        // ignored, and the real answer that follows is taken.
        {reply(query, ReplySpec{.answers = a("203.0.113.1"), .id = (q.id + 1) & 0xffff})},
        {reply(query, ReplySpec{.answers = a("203.0.113.2"), .qname = "other.test."})},
        {reply(query, ReplySpec{.answers = a("203.0.113.3")}), true},
        {"\x12\x34garbage"},
        {reply(query, ReplySpec{.answers = a("192.0.2.10")})},
    };
  });
  Resolver r(ResolverOptions{.servers = {dns.udp()}});
  for (int i = 0; i < 3; ++i) {
    Result<std::vector<IPRecord>> got = lookupIP(r, "target.test", IPFamily::kIPv4);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(texts(*got), std::vector<std::string>{"192.0.2.10/60"});
  }
  // Every query had its own ID and source port.
  std::set<int> ids, ports;
  for (const Seen& s : dns.seen()) ids.insert(s.id), ports.insert(s.port);
  // Three lookups of one family make three queries; fewer values would mean a repeated ID, more
  // would mean a retry.
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(ports.size(), 3u);
}

TEST_F(ResolverTest, TimeoutThenAnotherServer) {
  FakeDNS silent([](const Seen&, const std::string&) { return std::vector<Out>{}; });
  FakeDNS good(zone({"up.test. 60 IN A 192.0.2.5"}));
  // An attempt that draws the silent server costs 200 ms before the other is asked.
  ResolverOptions opts{.servers = {silent.udp(), good.udp()}, .timeout = kMillisecond * 200};
  Resolver r(opts);
  // Whichever server comes first, the retry goes to the other one. (The
  // first server is drawn at random: ask until the silent one was drawn.)
  for (int i = 0; i < 8 || (i < 64 && silent.seen().empty()); ++i) {
    Result<std::vector<IPRecord>> got = lookupIP(r, "up.test", IPFamily::kIPv4);
    ASSERT_TRUE(got.ok()) << got.error().message();
  }
  // Shows that the retry path really ran; without it the loop could pass on the good server alone.
  EXPECT_GT(silent.seen().size(), 0u);

  // With a single server both attempts go to it, so this takes about 2 * 100 ms to fail.
  Resolver dead(ResolverOptions{.servers = {silent.udp()}, .timeout = kMillisecond * 100});
  Result<std::vector<IPRecord>> got = lookupIP(dead, "up.test", IPFamily::kIPv4);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(IsTimeout(got.error()));
  EXPECT_TRUE(Is(got.error(), ErrDeadlineExceeded()));
  EXPECT_EQ(got.error().message(), "lookup up.test on " + silent.udp().address + ": i/o timeout");

  // The caller's ctx bounds the whole lookup.
  Resolver slow(ResolverOptions{.servers = {silent.udp()}, .timeout = kSecond * 30});
  // The attempt limit is 30 s, so only the 100 ms deadline of the ctx can end this lookup soon; it
  // must still be reported as a timeout.
  Result<std::vector<IPRecord>> ended = run([&]() -> async::Task<Result<std::vector<IPRecord>>> {
    auto [ctx, cancel] = async::WithTimeout(async::Background(), std::chrono::milliseconds(100));
    Result<std::vector<IPRecord>> res = co_await slow.LookupIP(ctx, "up.test");
    cancel();
    co_return res;
  });
  ASSERT_FALSE(ended.ok());
  EXPECT_TRUE(IsTimeout(ended.error()));

  // An empty server list is accepted here and becomes an error at the lookup, which names no
  // server.
  Resolver none(ResolverOptions{});
  EXPECT_EQ(lookupIP(none, "up.test").error().message(), "lookup up.test: no DNS server to ask");
}

TEST_F(ResolverTest, SRVRecordsOrderedByPriorityAndWeight) {
  // The doubled backslash leaves "bad\.name" in the zone line: a single label with a dot inside,
  // which is no valid host name.
  FakeDNS dns(zone({
      "_http._tcp.svc.test. 300 IN SRV 20 0 8080 backup.test.",
      "_http._tcp.svc.test. 300 IN SRV 10 90 8081 heavy.test.",
      "_http._tcp.svc.test. 300 IN SRV 10 10 8082 light.test.",
      "_http._tcp.svc.test. 300 IN SRV 10 5 8083 bad\\.name.test.",
      "alias.test. 50 IN CNAME _http._tcp.svc.test.",
      "_z._tcp.svc.test. 300 IN SRV 10 0 1 zero.test.",
      "_z._tcp.svc.test. 300 IN SRV 10 1 2 one.test.",
  }));
  Resolver r(ResolverOptions{.servers = {dns.udp()}});
  auto lookup = [&](std::string service, std::string proto, std::string name) {
    return run([&]() -> async::Task<Result<SRVResult>> {
      co_return co_await r.LookupSRV(async::Background(), service, proto, name);
    });
  };
  int heavyFirst = 0;
  for (int i = 0; i < 200; ++i) {
    Result<SRVResult> got = lookup("http", "tcp", "svc.test");
    ASSERT_TRUE(got.ok()) << got.error().message();
    ASSERT_EQ(got->records.size(), 3u);
    // The record with an invalid target is left out, and said so.
    EXPECT_NE(got->filtered.message().find("1 SRV record(s) with an invalid target left out"), std::string::npos);
    // Priority 20 comes after both records of priority 10, whatever their weights.
    EXPECT_EQ(got->records[2].target, "backup.test.");
    EXPECT_EQ(got->records[2].port, 8080);
    EXPECT_EQ(got->records[0].priority, 10);
    heavyFirst += got->records[0].target == "heavy.test.";
  }
  // Weight 90 against 10: heavy comes first most of the time, not always.
  EXPECT_GT(heavyFirst, 120);
  // At 90 in 100, about 180 of the 200 draws should put heavy first. The lower bound leaves wide
  // room for chance, and all 200 would come up less than once in a hundred million runs.
  EXPECT_LT(heavyFirst, 200);

  // A record of weight 0 keeps a chance to come first (1 in 2 against a
  // weight of 1).
  std::set<std::string> firsts;
  // Stops as soon as both targets have led once, usually after a few lookups; 100 is only the
  // limit.
  for (int i = 0; i < 100 && firsts.size() < 2; ++i) {
    Result<SRVResult> got = lookup("z", "tcp", "svc.test");
    ASSERT_TRUE(got.ok()) << got.error().message();
    firsts.insert(got->records[0].target);
  }
  EXPECT_EQ(firsts, (std::set<std::string>{"zero.test.", "one.test."}));

  // A name looked up as it is, through a CNAME: the chain's TTL applies.
  Result<SRVResult> alias = lookup("", "", "alias.test");
  ASSERT_TRUE(alias.ok()) << alias.error().message();
  EXPECT_EQ(alias->records.size(), 3u);
  // The CNAME has 50 and the SRV records 300, so each record reports 50.
  for (const SRVRecord& rec : alias->records) EXPECT_EQ(rec.ttl, 50u);

  // No zone line is owned by "_ldap._tcp.svc.test.", so the server answers NXDOMAIN.
  Result<SRVResult> missing = lookup("ldap", "tcp", "svc.test");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotFound(missing.error()));
}

}  // namespace
}  // namespace ferni::lib::dns
