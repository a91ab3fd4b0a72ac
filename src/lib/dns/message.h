// DNS messages as the resolver needs them: queries built and answers parsed
// with ldns (the wire format only), turned into plain values so that nothing
// outside this file sees ldns.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace ferni::lib::dns {

// Record types and response codes the resolver speaks of.
inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeCNAME = 5;
inline constexpr uint16_t kTypeAAAA = 28;
inline constexpr uint16_t kTypeSRV = 33;
inline constexpr uint16_t kClassIN = 1;

inline constexpr int kRcodeSuccess = 0;
inline constexpr int kRcodeFormatError = 1;
inline constexpr int kRcodeServerFailure = 2;
inline constexpr int kRcodeNameError = 3;  // NXDOMAIN
inline constexpr int kRcodeNotImplemented = 4;
inline constexpr int kRcodeRefused = 5;

// "A", "AAAA", "SRV", ...; "TYPE<n>" for others.
std::string TypeName(uint16_t type);
// "NOERROR", "SERVFAIL", "NXDOMAIN", ...; "RCODE<n>" for others.
std::string RcodeName(int rcode);

// A domain name in presentation form: lower case, ending in a dot, with
// bytes other than letters, digits, '-' and '_' written as \DDD.
struct Question {
  std::string name;
  uint16_t type = 0;
  uint16_t cls = kClassIN;
};

// One resource record of an answer section. Only the fields of its type are
// filled: ip for A and AAAA (4 or 16 bytes), target for CNAME and SRV,
// priority, weight and port for SRV.
struct Record {
  std::string name;
  uint16_t type = 0;
  uint16_t cls = kClassIN;
  uint32_t ttl = 0;
  std::vector<uint8_t> ip;
  std::string target;
  uint16_t priority = 0, weight = 0, port = 0;
  // Whether target is a host name one can dial (letters, digits, '-' and
  // '_' in every label): records pointing elsewhere are not to be used.
  bool target_valid = true;
};

struct Message {
  uint16_t id = 0;
  bool response = false;
  bool truncated = false;
  int opcode = 0;
  int rcode = 0;
  std::vector<Question> questions;
  std::vector<Record> answers;  // records of the types above; others left out
};

// Checks a name given to a lookup and returns its fully qualified
// presentation form ("example.com" -> "example.com."). Accepts letters,
// digits, '-' and '_' in labels of 1 to 63 bytes, 253 bytes in all.
Result<std::string> Fqdn(std::string_view name);

// The wire form of a recursive query for (name, type) in class IN with this
// ID; with udp_size > 0 an EDNS0 record advertises that answer size.
Result<std::string> BuildQuery(std::string_view fqdn, uint16_t type, uint16_t id, uint16_t udp_size);

// Parses one whole message.
Result<Message> ParseMessage(std::span<const char> wire);

// Whether m answers the query (id, fqdn, type): a response with the same ID,
// the standard opcode and exactly that question (names compared without
// regard to case). Anything else is someone else's packet, or a forgery.
bool AnswersQuery(const Message& m, uint16_t id, std::string_view fqdn, uint16_t type);

}  // namespace ferni::lib::dns
