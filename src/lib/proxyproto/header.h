// PROXY protocol headers (versions 1 and 2): the few bytes a load balancer
// or proxy sends ahead of a connection's own data to tell the receiver who
// the real client is. Parsing is strict and bounded; encoding covers both
// versions for senders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/net/ip_prefix.h"

namespace ferni::lib::proxyproto {

// The longest version 1 line, CRLF included.
inline constexpr std::size_t kMaxV1Length = 107;
// The shortest version 1 line: "PROXY UNKNOWN\r\n".
inline constexpr std::size_t kMinV1Length = 15;
// The fixed part of a version 2 header (signature, command, family, length).
inline constexpr std::size_t kV2FixedLength = 16;
// Version 2 payloads (addresses and TLVs) longer than this are refused: real
// senders stay far below it, and the bytes must arrive within the timeout.
inline constexpr std::size_t kMaxV2Payload = 4096;
// The version 2 signature.
inline constexpr std::string_view kV2Signature{"\r\n\r\n\0\r\nQUIT\n", 12};

enum class Command : uint8_t { kLocal = 0, kProxy = 1 };
enum class Family : uint8_t { kUnspec = 0, kInet = 1, kInet6 = 2, kUnix = 3 };
enum class Transport : uint8_t { kUnspec = 0, kStream = 1, kDgram = 2 };

struct Header {
  int version = 1;
  // LOCAL (version 2 only): the sender's own connection, e.g. a health
  // check; the addresses carry nothing.
  Command command = Command::kProxy;
  // kUnspec with PROXY: addresses unknown (version 1's UNKNOWN).
  Family family = Family::kUnspec;
  Transport transport = Transport::kStream;
  net::IPAddr src_ip, dst_ip;
  uint16_t src_port = 0, dst_port = 0;
  std::string src_path, dst_path;  // kUnix

  // Whether the header names the real endpoints (PROXY over a known family).
  bool HasAddresses() const { return command == Command::kProxy && family != Family::kUnspec; }
  // "1.2.3.4:80", "[::1]:80" or the socket path; "" without addresses.
  std::string SourceAddr() const;
  std::string DestinationAddr() const;
};

// A PROXY header over TCP between two "host:port" texts with IP literals of
// one family (IPv4-mapped IPv6 addresses count as IPv4).
Result<Header> MakeProxyHeader(std::string_view source, std::string_view destination);
// A LOCAL header (version 2) / UNKNOWN line (version 1).
Header MakeLocalHeader();

enum class ParseStatus { kIncomplete, kNotHeader, kDone, kError };

struct ParseResult {
  ParseStatus status = ParseStatus::kIncomplete;
  // kIncomplete: at least this many more bytes are needed before the header
  // can end. Reading no more than this never reads past the header.
  std::size_t need = 0;
  // kDone: the whole header's length. For version 2 that includes the TLVs,
  // which need not be in the data: a reader skips size minus what it has.
  std::size_t size = 0;
  Error err;  // kError
};

// Looks at the first bytes of a connection. kNotHeader as soon as they
// cannot begin a header; kDone once the header (for version 2: up to the end
// of its addresses) is in data, with out filled.
ParseResult Parse(std::string_view data, Header& out);

// The version 1 line: TCP4/TCP6 for PROXY headers with IP addresses, UNKNOWN
// for anything else.
std::string EncodeV1(const Header& h);

struct TLV {
  uint8_t type = 0;
  std::string_view value;
};
// The version 2 header with the given TLVs appended; fails when the payload
// does not fit the 16-bit length or a unix path its 108 bytes.
Result<std::string> EncodeV2(const Header& h, std::span<const TLV> tlvs = {});

}  // namespace ferni::lib::proxyproto
