/*
 * Parses and writes PROXY headers in the text form (version 1) and the binary form (version 2),
 * without doing any I/O. Parse looks at the bytes gathered so far, picks the form by its opening,
 * and reports a finished header, an error, no header, or how many more bytes are needed. That
 * count is a lower bound on what is missing, so a caller that reads no more than it asks for
 * cannot run past the header. Parse keeps no state between calls: each call gets all the bytes
 * from the start, and `out` is written only on success. The encoders turn a Header back into bytes
 * that follow the same layouts.
 */
#include "lib/proxyproto/header.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "lib/base/format.h"
#include "lib/net/host_port.h"

namespace ferni::lib::proxyproto {

namespace {

constexpr std::string_view kV1Prefix = "PROXY ";
constexpr std::size_t kUnixPathLen = 108;

// Address block sizes of version 2, by family.
constexpr std::size_t kInetBlock = 12;
constexpr std::size_t kInet6Block = 36;
constexpr std::size_t kUnixBlock = 2 * kUnixPathLen;

// JoinHostPort puts brackets around IPv6 hosts, so the port stays separable from the address.
std::string joinAddr(const net::IPAddr& ip, uint16_t port) {
  return net::JoinHostPort(ip.String(), std::to_string(port));
}

// A decimal port without sign or leading zero.
bool parsePort(std::string_view s, uint16_t& out) {
  // "0" passes but "080" does not. Five digits can still be too large, as in "99999", which the
  // range check below refuses. from_chars takes no sign for an unsigned value, and the end check
  // refuses trailing characters.
  if (s.empty() || s.size() > 5 || (s.size() > 1 && s[0] == '0')) return false;
  unsigned v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v > 65535) return false;
  out = static_cast<uint16_t>(v);
  return true;
}

ParseResult fail(std::string_view what) {
  ParseResult r;
  r.status = ParseStatus::kError;
  r.err = Errorf("proxyproto: %s", what);
  return r;
}

// The status keeps its default. The count is at least 1, so a caller that reads `need` bytes
// always makes progress.
ParseResult incomplete(std::size_t need) {
  ParseResult r;
  r.need = std::max<std::size_t>(need, 1);
  return r;
}

// Splits at single spaces into at most `max` views of `s`. Two spaces in a row or a trailing one
// give an empty field, which later checks refuse. More than `max` fields return max + 1, with the
// first `max` parts still filled in.
std::size_t splitCount(std::string_view s, std::string_view* parts, std::size_t max) {
  std::size_t n = 0;
  for (;;) {
    const std::size_t sp = s.find(' ');
    if (n == max) return max + 1;
    parts[n++] = s.substr(0, sp);
    if (sp == std::string_view::npos) return n;
    s.remove_prefix(sp + 1);
  }
}

// The least number of bytes a version 1 line that begins with `line` (no
// CRLF in it yet) still needs; 0 when it cannot become a valid line.
std::size_t v1Need(std::string_view line) {
  // A CR at the end can only be followed by LF, so exactly one byte is missing.
  if (!line.empty() && line.back() == '\r') return 1;
  std::string_view rest = line.substr(kV1Prefix.size());
  const std::size_t sp = rest.find(' ');
  if (sp == std::string_view::npos) {
    // Protocol still partial: the shortest completion of each candidate.
    struct Cand {
      std::string_view name;
      std::size_t tail;
    };
    // " 1.1.1.1 1.1.1.1 1 1\r\n", " :: :: 1 1\r\n", "\r\n"
    constexpr Cand cands[] = {{"TCP4", 22}, {"TCP6", 12}, {"UNKNOWN", 2}};
    // For "PROXY T" the candidates are TCP4 with 3 + 22 bytes and TCP6 with 3 + 12, so 15 is
    // returned. No matching candidate leaves 0, which rejects the line early.
    std::size_t best = 0;
    for (const Cand& c : cands)
      if (c.name.starts_with(rest)) {
        const std::size_t n = c.name.size() - rest.size() + c.tail;
        if (best == 0 || n < best) best = n;
      }
    return best;
  }
  const std::string_view proto = rest.substr(0, sp);
  // The text after UNKNOWN is free, so the line could end at any point with just CRLF.
  if (proto == "UNKNOWN") return 2;
  if (proto != "TCP4" && proto != "TCP6") return 0;
  const std::size_t addr_min = proto == "TCP4" ? 7 : 2;
  const std::size_t mins[4] = {addr_min, addr_min, 1, 1};
  std::string_view fields[4];
  const std::size_t n = splitCount(rest.substr(sp + 1), fields, 4);
  if (n > 4) return 0;
  // The last field may still be growing; those before it were closed by a space. For "PROXY TCP4
  // 1.2" the first address lacks 4 bytes, the second adds 1 + 7, the two ports 1 + 1 each, and
  // CRLF 2: 18 in all. Overestimating here would let a caller read into the data after the header.
  const std::size_t i = n - 1;
  std::size_t need = fields[i].size() < mins[i] ? mins[i] - fields[i].size() : 0;
  for (std::size_t j = i + 1; j < 4; ++j) need += 1 + mins[j];
  return need + 2;
}

// Takes the line without its CRLF, which is added back in the size. Everything is collected in a
// local Header, so a failure halfway leaves `out` untouched.
ParseResult parseV1Line(std::string_view line, Header& out) {
  std::string_view parts[6];
  const std::size_t n = splitCount(line, parts, 6);
  if (n < 2 || parts[0] != "PROXY") return fail("invalid PROXY v1 header");
  Header h;
  h.version = 1;
  if (parts[1] == "UNKNOWN") {
    // Whatever follows UNKNOWN carries nothing.
    h.family = Family::kUnspec;
  } else {
    const bool v4 = parts[1] == "TCP4";
    if (!v4 && parts[1] != "TCP6") return fail("invalid PROXY v1 protocol");
    // splitCount returns 7 for any surplus, so extra fields fail here as well as missing ones.
    if (n != 6) return fail("invalid PROXY v1 header: wrong number of fields");
    auto src = net::IPAddr::Parse(parts[2]);
    auto dst = net::IPAddr::Parse(parts[3]);
    // TCP4 takes dotted addresses only, TCP6 colon-hex only.
    auto fits = [v4](const std::optional<net::IPAddr>& a, std::string_view text) {
      return a && (v4 ? a->Is4() : !a->Is4() && text.find(':') != std::string_view::npos);
    };
    if (!fits(src, parts[2]) || !fits(dst, parts[3])) return fail("invalid PROXY v1 address");
    if (!parsePort(parts[4], h.src_port) || !parsePort(parts[5], h.dst_port)) return fail("invalid PROXY v1 port");
    h.family = v4 ? Family::kInet : Family::kInet6;
    h.src_ip = *src;
    h.dst_ip = *dst;
  }
  out = std::move(h);
  ParseResult r;
  r.status = ParseStatus::kDone;
  r.size = line.size() + 2;
  return r;
}

// Scans from the start on each call for the CRLF that ends the line. The line with its CRLF must
// fit in kMaxV1Length, and bytes beyond that window are not examined.
ParseResult parseV1(std::string_view data, Header& out) {
  const std::string_view window = data.substr(0, kMaxV1Length);
  for (std::size_t i = 0; i < window.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(window[i]);
    if (c == '\r') {
      // The LF may simply not have arrived yet. The code below then asks for one byte, or fails if
      // the window is already full.
      if (i + 1 == window.size()) break;
      if (window[i + 1] != '\n') return fail("invalid PROXY v1 header: stray CR");
      return parseV1Line(window.substr(0, i), out);
    }
    // Printable ASCII only: names, addresses, ports and single spaces.
    if (c < 0x20 || c > 0x7e) return fail("invalid PROXY v1 header: bad byte");
  }
  if (data.size() >= kMaxV1Length) return fail("PROXY v1 header too long");
  const std::size_t need = v1Need(data);
  if (need == 0) return fail("invalid PROXY v1 header");
  // Capped so that a caller never reads beyond the longest permitted line. The size check above
  // guarantees that at least one byte of room is left.
  return incomplete(std::min(need, kMaxV1Length - data.size()));
}

// Reads a NUL-padded field. A path that fills all 108 bytes has no terminator, so the search is
// bounded and the full width is then used.
std::string unixPath(const unsigned char* p) {
  const void* nul = std::memchr(p, 0, kUnixPathLen);
  return std::string(reinterpret_cast<const char*>(p),
                     nul ? static_cast<const unsigned char*>(nul) - p : kUnixPathLen);
}

// Expects the signature to have been matched already. It can report success before the whole
// header is in `data`: only the fixed part and the address block are needed, while size also
// counts the TLVs. The caller must compare size with what it has and consume the rest.
ParseResult parseV2(std::string_view data, Header& out) {
  if (data.size() < kV2FixedLength) return incomplete(kV2FixedLength - data.size());
  const auto* b = reinterpret_cast<const unsigned char*>(data.data());
  if ((b[12] >> 4) != 2) return fail("unsupported PROXY header version");
  const unsigned cmd = b[12] & 0x0f;
  if (cmd > 1) return fail("invalid PROXY v2 command");
  const unsigned fam = b[13] >> 4, proto = b[13] & 0x0f;
  // This check also keeps the casts to Family and Transport below within the values they can hold.
  if (fam > 3 || proto > 2) return fail("invalid PROXY v2 address family or protocol");
  // The length is big-endian and covers everything after the fixed part: bytes 0x00 0x11 give 17,
  // which is an IPv4 block of 12 plus 5 bytes of TLVs.
  const std::size_t len = std::size_t(b[14]) << 8 | b[15];
  if (len > kMaxV2Payload) return fail("PROXY v2 header too long");
  Header h;
  h.version = 2;
  h.command = cmd == 0 ? Command::kLocal : Command::kProxy;
  h.family = static_cast<Family>(fam);
  h.transport = static_cast<Transport>(proto);
  // LOCAL headers carry no addresses worth reading, whatever they say.
  std::size_t block = 0;
  if (h.command == Command::kProxy) {
    block = h.family == Family::kInet    ? kInetBlock
            : h.family == Family::kInet6 ? kInet6Block
            : h.family == Family::kUnix  ? kUnixBlock
                                         : 0;
  }
  // A longer payload is fine, as the surplus is TLVs. A shorter one would make the address reads
  // below take bytes that belong to the stream after the header.
  if (len < block) return fail("invalid PROXY v2 header: address block too short for its family");
  if (data.size() < kV2FixedLength + block) return incomplete(kV2FixedLength + block - data.size());
  const unsigned char* a = b + kV2FixedLength;
  // The block sizes are distinct, so the size alone identifies the layout. Both addresses come
  // first, then both ports in big-endian order. A size of 0 reads nothing.
  switch (block) {
    case kInetBlock:
      h.src_ip = net::IPAddr::V4(a);
      h.dst_ip = net::IPAddr::V4(a + 4);
      h.src_port = static_cast<uint16_t>(a[8] << 8 | a[9]);
      h.dst_port = static_cast<uint16_t>(a[10] << 8 | a[11]);
      break;
    case kInet6Block:
      h.src_ip = net::IPAddr::V6(a);
      h.dst_ip = net::IPAddr::V6(a + 16);
      h.src_port = static_cast<uint16_t>(a[32] << 8 | a[33]);
      h.dst_port = static_cast<uint16_t>(a[34] << 8 | a[35]);
      break;
    case kUnixBlock:
      h.src_path = unixPath(a);
      h.dst_path = unixPath(a + kUnixPathLen);
      break;
    default: break;
  }
  out = std::move(h);
  ParseResult r;
  r.status = ParseStatus::kDone;
  r.size = kV2FixedLength + len;
  return r;
}

}  // namespace

// Empty when the header carries no addresses, so callers must be ready for an empty string.
std::string Header::SourceAddr() const {
  if (!HasAddresses()) return {};
  return family == Family::kUnix ? src_path : joinAddr(src_ip, src_port);
}

std::string Header::DestinationAddr() const {
  if (!HasAddresses()) return {};
  return family == Family::kUnix ? dst_path : joinAddr(dst_ip, dst_port);
}

// Both ends must be "host:port" with a literal IP, as no name is looked up. The first part that
// does not parse ends the call with its error.
Result<Header> MakeProxyHeader(std::string_view source, std::string_view destination) {
  Header h;
  h.command = Command::kProxy;
  h.transport = Transport::kStream;
  struct End {
    std::string_view text;
    net::IPAddr* ip;
    uint16_t* port;
  };
  for (const End& e : {End{source, &h.src_ip, &h.src_port}, End{destination, &h.dst_ip, &h.dst_port}}) {
    Result<net::HostPort> hp = net::SplitHostPort(e.text);
    if (!hp) return hp.error();
    std::optional<net::IPAddr> ip = net::IPAddr::Parse(hp->host);
    if (!ip) return Errorf("proxyproto: %q is not an IP address", hp->host);
    if (!parsePort(hp->port, *e.port)) return Errorf("proxyproto: invalid port %q", hp->port);
    *e.ip = ip->Unmap();
  }
  if (h.src_ip.Is4() != h.dst_ip.Is4()) return Error("proxyproto: source and destination of different families");
  h.family = h.src_ip.Is4() ? Family::kInet : Family::kInet6;
  return h;
}

Header MakeLocalHeader() {
  Header h;
  h.version = 2;
  h.command = Command::kLocal;
  h.family = Family::kUnspec;
  h.transport = Transport::kUnspec;
  return h;
}

// Tells the two forms apart by comparing as many bytes as there are with each opening. A partial
// match asks for more, and the first differing byte settles it: "PROX" is incomplete, "PROXX" is
// no header. kNotHeader is not an error, since the bytes may be ordinary data.
ParseResult Parse(std::string_view data, Header& out) {
  // An empty view would match either opening, so it is answered first.
  if (data.empty()) return incomplete(kMinV1Length);
  const std::size_t sig = std::min(data.size(), kV2Signature.size());
  if (data.substr(0, sig) == kV2Signature.substr(0, sig)) {
    // The subtraction cannot wrap, because fewer bytes than the signature are present and the
    // fixed part contains the signature.
    if (data.size() < kV2Signature.size()) return incomplete(kV2FixedLength - data.size());
    return parseV2(data, out);
  }
  const std::size_t pre = std::min(data.size(), kV1Prefix.size());
  if (data.substr(0, pre) == kV1Prefix.substr(0, pre)) {
    if (data.size() < kV1Prefix.size()) return incomplete(kMinV1Length - data.size());
    return parseV1(data, out);
  }
  ParseResult r;
  r.status = ParseStatus::kNotHeader;
  return r;
}

std::string EncodeV1(const Header& h) {
  const bool ip = h.command == Command::kProxy && (h.family == Family::kInet || h.family == Family::kInet6) &&
                  h.src_ip.valid() && h.dst_ip.valid() && h.src_ip.Is4() == h.dst_ip.Is4();
  // The text form can express only a pair of IP addresses of one family. Local headers, Unix paths
  // and missing or mixed addresses all become UNKNOWN, which has no failure to report.
  if (!ip) return "PROXY UNKNOWN\r\n";
  const bool v4 = h.src_ip.Is4();
  // A TCP6 line holds IPv6 addresses: an IPv4-mapped one keeps its "::ffff:"
  // form, since its plain text is the bare IPv4 address, which TCP6 refuses.
  auto text = [v4](const net::IPAddr& a) { return !v4 && a.Is4In6() ? "::ffff:" + a.String() : a.String(); };
  return Sprintf("PROXY %s %s %s %d %d\r\n", v4 ? "TCP4" : "TCP6", text(h.src_ip), text(h.dst_ip), int(h.src_port),
                 int(h.dst_port));
}

// The payload is built separately because its length has to be written in front of it. A LOCAL
// header is written with unspecified family and transport whatever `h` holds, though its TLVs are
// still included.
Result<std::string> EncodeV2(const Header& h, std::span<const TLV> tlvs) {
  std::string out(kV2Signature);
  const bool proxy = h.command == Command::kProxy;
  Family fam = proxy ? h.family : Family::kUnspec;
  // Addresses must fit the block their family gives them.
  if ((fam == Family::kInet && !(h.src_ip.Is4() && h.dst_ip.Is4())) ||
      (fam == Family::kInet6 && !(h.src_ip.BitLen() == 128 && h.dst_ip.BitLen() == 128)))
    return Error("proxyproto: address family does not match the addresses");
  // Exactly 108 bytes is allowed; such a path fills its field and has no NUL after it.
  if (fam == Family::kUnix && (h.src_path.size() > kUnixPathLen || h.dst_path.size() > kUnixPathLen))
    return Error("proxyproto: unix socket path longer than 108 bytes");
  // The version 2 sits in the high half and the command in the low one: 0x21 for PROXY, 0x20 for
  // LOCAL.
  out.push_back(static_cast<char>(0x20 | (proxy ? 1 : 0)));
  const Transport tr = proxy ? h.transport : Transport::kUnspec;
  out.push_back(static_cast<char>(static_cast<unsigned>(fam) << 4 | static_cast<unsigned>(tr)));
  std::string payload;
  auto port = [&payload](uint16_t p) {
    payload.push_back(static_cast<char>(p >> 8));
    payload.push_back(static_cast<char>(p & 0xff));
  };
  switch (fam) {
    case Family::kInet:
    case Family::kInet6: {
      const std::size_t n = fam == Family::kInet ? 4 : 16;
      payload.append(reinterpret_cast<const char*>(h.src_ip.bytes()), n);
      payload.append(reinterpret_cast<const char*>(h.dst_ip.bytes()), n);
      port(h.src_port);
      port(h.dst_port);
      break;
    }
    case Family::kUnix:
      for (const std::string* p : {&h.src_path, &h.dst_path}) {
        payload.append(*p);
        // Padding to the full width keeps the second path at offset 108, where the parser looks
        // for it.
        payload.append(kUnixPathLen - p->size(), '\0');
      }
      break;
    case Family::kUnspec: break;
  }
  for (const TLV& t : tlvs) {
    // Checked before the cast below, which would otherwise silently shorten the length. The same
    // 16-bit writer serves ports and TLV lengths.
    if (t.value.size() > 0xffff) return Error("proxyproto: TLV value too long");
    payload.push_back(static_cast<char>(t.type));
    port(static_cast<uint16_t>(t.value.size()));
    payload.append(t.value);
  }
  // TLVs that are each small enough can still exceed the 16-bit length field together.
  if (payload.size() > 0xffff) return Error("proxyproto: PROXY v2 payload too long");
  out.push_back(static_cast<char>(payload.size() >> 8));
  out.push_back(static_cast<char>(payload.size() & 0xff));
  out.append(payload);
  return out;
}

}  // namespace ferni::lib::proxyproto
