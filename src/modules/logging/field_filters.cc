/*
 * Implements the log field filters, each of which takes one field and returns the field to write
 * instead. The filters that edit text hand a string function to rewriteTexts, while delete,
 * replace and rename work on the field as a whole. Settings come from JSON or a configuration
 * block. For ip_mask and the regexp filters, Provision must then check or compile them before
 * Filter is of use, because Filter works from the prepared widths and patterns and not from the
 * configured ones.
 */
#include "modules/logging/field_filters.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>

#include "lib/base/base64.h"
#include "lib/base/format.h"
#include "lib/base/strconv.h"
#include "lib/base/strings.h"
#include "lib/crypto/digest.h"
#include "lib/net/host_port.h"
#include "lib/net/ip.h"
#include "modules/logging/text_rule.h"

namespace ferni::logging {

namespace log = lib::log;
using lib::Errorf;

FERNI_REGISTER_MODULE(DeleteFilter);
FERNI_REGISTER_MODULE(HashFilter);
FERNI_REGISTER_MODULE(ReplaceFilter);
FERNI_REGISTER_MODULE(IPMaskFilter);
FERNI_REGISTER_MODULE(RegexpFilter);
FERNI_REGISTER_MODULE(RenameFilter);
FERNI_REGISTER_MODULE(MultiRegexpFilter);

// Keeps the first four of the digest's 32 bytes, giving eight hex digits. Equal texts give equal
// results, so values can still be matched between lines, though 32 bits leave room for different
// texts to coincide.
std::string hash(std::string_view text) {
  const lib::crypto::SHA256Digest digest = lib::crypto::SHA256(text);
  return lib::HexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), 4));
}

// ---- delete, hash, replace, rename ----

ModuleInfo DeleteFilter::FerniModule() const {
  return MakeModuleInfo<DeleteFilter>("ferni.logging.encoders.filter.delete");
}
log::Field DeleteFilter::Filter(const log::Field&) const { return log::Skip(); }

// Nothing after the name is read.
Error DeleteFilter::UnmarshalVoviridod(voviridod::Dispenser& d) {
  d.Next();
  return {};
}

ModuleInfo HashFilter::FerniModule() const { return MakeModuleInfo<HashFilter>("ferni.logging.encoders.filter.hash"); }
log::Field HashFilter::Filter(const log::Field& field) const {
  return rewriteTexts(field, [](std::string_view s) { return hash(s); });
}

Error HashFilter::UnmarshalVoviridod(voviridod::Dispenser& d) {
  d.Next();
  return {};
}

ModuleInfo ReplaceFilter::FerniModule() const {
  return MakeModuleInfo<ReplaceFilter>("ferni.logging.encoders.filter.replace");
}
// Keeps the key but not the type: a number or an object also becomes a string.
log::Field ReplaceFilter::Filter(const log::Field& field) const { return log::String(field.key(), value); }

// replace [VALUE]
Error ReplaceFilter::UnmarshalVoviridod(voviridod::Dispenser& d) {
  d.Next();
  if (d.NextArg()) value = d.Val();
  return {};
}

ModuleInfo RenameFilter::FerniModule() const {
  return MakeModuleInfo<RenameFilter>("ferni.logging.encoders.filter.rename");
}
// Only the key changes; the value stays as it was.
log::Field RenameFilter::Filter(const log::Field& field) const { return field.WithKey(name); }

// rename [NAME]
Error RenameFilter::UnmarshalVoviridod(voviridod::Dispenser& d) {
  d.Next();
  if (d.NextArg()) name = d.Val();
  return {};
}

// ---- ip_mask ----

namespace {

// For IPv4 only the first four bytes count. The others may hold remains of the mapped form and
// must not be read.
struct ParsedIP {
  std::array<uint8_t, 16> bytes{};
  bool v4 = false;  // IPv4, also when written as IPv4-mapped IPv6
};

// Tries IPv4 first and then IPv6, and returns nothing for text that is neither. An address with a
// zone, marked by a percent sign, is not parsed.
std::optional<ParsedIP> parseIP(std::string_view s) {
  ParsedIP ip;
  if (lib::net::ParseIPv4(s, ip.bytes.data())) {
    ip.v4 = true;
    return ip;
  }
  // The longest IPv6 text has 45 characters, so the limit guarantees that the copy and its
  // terminator fit into buf. The copy is needed because inet_pton expects a terminated string,
  // which a string_view does not promise.
  if (s.empty() || s.size() > 45 || s.find('%') != std::string_view::npos) return std::nullopt;
  char buf[46];
  std::memcpy(buf, s.data(), s.size());
  buf[s.size()] = '\0';
  if (::inet_pton(AF_INET6, buf, ip.bytes.data()) != 1) return std::nullopt;
  // Ten zero bytes and two of 0xff mark an IPv4 address written as IPv6. Its last four bytes move
  // to the front, so the IPv4 width applies to it and not the IPv6 one.
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(ip.bytes.data(), kMapped, 12) == 0) {
    std::memmove(ip.bytes.data(), ip.bytes.data() + 12, 4);
    ip.v4 = true;
  }
  return ip;
}

// Keeps the leading bits and clears the rest, byte by byte. With 20 bits, bytes 0 and 1 keep 8
// bits each (0xff00 >> 8 is 0xff), byte 2 keeps 4 (0xff00 >> 4 is 0xff0, cut to 0xf0) and byte 3
// keeps none, as the clamp turns -4 into 0.
void applyMask(uint8_t* bytes, size_t len, int bits) {
  for (size_t i = 0; i < len; i++) {
    const int keep = std::clamp(bits - static_cast<int>(i) * 8, 0, 8);
    bytes[i] &= static_cast<uint8_t>(0xff00 >> keep);
  }
}

// Takes the address by value, so masking leaves the caller's copy alone. A width of zero yields
// the text <nil> in place of an all-zero address.
std::string formatMasked(ParsedIP ip, int v4_bits, int v6_bits) {
  if (ip.v4) {
    if (v4_bits == 0) return "<nil>";
    applyMask(ip.bytes.data(), 4, v4_bits);
    return lib::Sprintf("%d.%d.%d.%d", ip.bytes[0], ip.bytes[1], ip.bytes[2], ip.bytes[3]);
  }
  if (v6_bits == 0) return "<nil>";
  applyMask(ip.bytes.data(), 16, v6_bits);
  return lib::net::IPText(std::span<const uint8_t>(ip.bytes.data(), 16));
}

}  // namespace

ModuleInfo IPMaskFilter::FerniModule() const {
  return MakeModuleInfo<IPMaskFilter>("ferni.logging.encoders.filter.ip_mask");
}

// Checks both widths before storing either, so a failure leaves the earlier pair in use. Filter
// reads only the stored copies.
Error IPMaskFilter::Provision(Context&) {
  if (ipv4_cidr < 0 || ipv4_cidr > 32) return Errorf("invalid IPv4 mask: %d (must be between 0 and 32)", ipv4_cidr);
  if (ipv6_cidr < 0 || ipv6_cidr > 128)
    return Errorf("invalid IPv6 mask: %d (must be between 0 and 128)", ipv6_cidr);
  v4_bits_ = ipv4_cidr;
  v6_bits_ = ipv6_cidr;
  return {};
}

// Masks each part of a comma-separated list on its own and keeps its port. Spacing is normalised
// on the way: "a,b" comes out as "a, b".
std::string IPMaskFilter::mask(std::string_view text) const {
  std::string out;
  bool first = true;
  for (std::string_view raw : lib::Split(text, ",")) {
    // A flag is used because out can still be empty after the first part: " ,x" trims to an empty
    // part and must still give ", x".
    if (!first) out += ", ";
    first = false;
    const std::string_view part = lib::TrimSpace(raw);
    // If the part does not split into host and port, the whole of it is tried as an address.
    std::string host(part);
    std::string port;
    if (Result<lib::net::HostPort> hp = lib::net::SplitHostPort(part)) {
      host = std::move(hp->host);
      port = std::move(hp->port);
    }
    std::optional<ParsedIP> ip = parseIP(host);
    if (!ip) {
      // Appends the part and not the host, so a port that was split off is not lost.
      out += part;
      continue;
    }
    const std::string addr = formatMasked(*ip, v4_bits_, v6_bits_);
    out += port.empty() ? addr : lib::net::JoinHostPort(addr, port);
  }
  return out;
}

log::Field IPMaskFilter::Filter(const log::Field& field) const {
  return rewriteTexts(field, [this](std::string_view s) { return mask(s); });
}

// ip_mask [IPV4 [IPV6]] with an optional block of "ipv4 N" and "ipv6 N".
Error IPMaskFilter::UnmarshalVoviridod(voviridod::Dispenser& d) {
  d.Next();
  // Writes the target only when the number parses. Ranges are left to Provision, which checks
  // settings from JSON in the same way.
  auto parse = [&](const std::string& text, int& into) -> Error {
    Result<int> n = d.IntArg(text, "error parsing %s: %v");
    if (!n) return n.error();
    into = *n;
    return {};
  };
  const std::vector<std::string> args = d.RemainingArgs();
  if (args.size() > 2) return d.Err("too many arguments");
  if (!args.empty()) {
    if (Error err = parse(args[0], ipv4_cidr)) return err;
  }
  if (args.size() == 2) {
    if (Error err = parse(args[1], ipv6_cidr)) return err;
  }
  // The block is read after the arguments, so an ipv4 or ipv6 line in it overrides the width given
  // on the first line.
  for (int nesting = d.Nesting(); d.NextBlock(nesting);) {
    const std::string sub = d.Val();
    if (sub != "ipv4" && sub != "ipv6") return d.Errf("unrecognized subdirective %s", sub);
    if (!d.NextArg()) return d.ArgErr();
    if (Error err = parse(d.Val(), sub == "ipv4" ? ipv4_cidr : ipv6_cidr)) return err;
  }
  return {};
}

// ---- regexp ----

ModuleInfo RegexpFilter::FerniModule() const {
  return MakeModuleInfo<RegexpFilter>("ferni.logging.encoders.filter.regexp");
}

Error RegexpFilter::Provision(Context&) {
  Result<lib::regex::Regex> re = lib::regex::Regex::Compile(regexp);
  if (!re) return re.error();
  compiled_ = std::move(*re);
  return {};
}

log::Field RegexpFilter::Filter(const log::Field& field) const {
  // Until Provision has compiled the pattern, fields pass through unchanged.
  if (!compiled_.valid()) return field;
  return rewriteTexts(field, [this](std::string_view s) { return compiled_.ReplaceAllString(s, value); });
}

// regexp [PATTERN [VALUE]]
Error RegexpFilter::UnmarshalVoviridod(voviridod::Dispenser& d) {
  d.Next();
  if (d.NextArg()) regexp = d.Val();
  if (d.NextArg()) value = d.Val();
  return {};
}

// ---- multi_regexp ----

ModuleInfo MultiRegexpFilter::FerniModule() const {
  return MakeModuleInfo<MultiRegexpFilter>("ferni.logging.encoders.filter.multi_regexp");
}

// Checks the count and each pattern's length before compiling it, so an oversized pattern never
// reaches the regex compiler. Messages count patterns from 0. The first failure ends the loop,
// leaving earlier operations compiled and later ones not.
Error MultiRegexpFilter::Provision(Context&) {
  if (operations.size() > kMaxOperations)
    return Errorf("too many regexp operations: %d (maximum %d allowed)", operations.size(), kMaxOperations);
  for (size_t i = 0; i < operations.size(); i++) {
    RegexpFilterOperation& op = operations[i];
    if (op.regexp.size() > kMaxPatternLength)
      return Errorf("regexp pattern %d too long: %d characters (maximum %d)", i, op.regexp.size(), kMaxPatternLength);
    if (op.regexp.empty()) return Errorf("regexp pattern %d cannot be empty", i);
    Result<lib::regex::Regex> re = lib::regex::Regex::Compile(op.regexp);
    if (!re) return Errorf("compiling regexp pattern %d (%s): %v", i, op.regexp, re.error());
    op.compiled = std::move(*re);
  }
  if (operations.empty()) return Error("multi_regexp filter requires at least one operation");
  return {};
}

// Repeats the limits because operations can change after Provision. One appended since then has no
// compiled pattern and is reported by its index.
Error MultiRegexpFilter::Validate() {
  if (operations.empty()) return Error("multi_regexp filter requires at least one operation");
  if (operations.size() > kMaxOperations)
    return Errorf("too many regexp operations: %d (maximum %d allowed)", operations.size(), kMaxOperations);
  for (size_t i = 0; i < operations.size(); i++) {
    const RegexpFilterOperation& op = operations[i];
    if (op.regexp.empty()) return Errorf("regexp pattern %d cannot be empty", i);
    if (op.regexp.size() > kMaxPatternLength)
      return Errorf("regexp pattern %d too long: %d characters (maximum %d)", i, op.regexp.size(), kMaxPatternLength);
    if (!op.compiled.valid()) return Errorf("regexp pattern %d not compiled (call Provision first)", i);
  }
  return {};
}

// Only stores the pattern; call it before Provision, which does the compiling. The count is
// compared with >= because the new operation is not in the list yet, while Provision uses > on the
// finished list.
Error MultiRegexpFilter::AddOperation(std::string_view pattern, std::string_view replacement) {
  if (operations.size() >= kMaxOperations)
    return Errorf("cannot add operation: maximum %d operations allowed", kMaxOperations);
  if (pattern.empty()) return Error("regexp pattern cannot be empty");
  if (pattern.size() > kMaxPatternLength)
    return Errorf("regexp pattern too long: %d characters (maximum %d)", pattern.size(), kMaxPatternLength);
  operations.push_back(RegexpFilterOperation{std::string(pattern), std::string(replacement), {}});
  return {};
}

// Runs the operations in order, each on the result of the one before: "a" to "b" followed by "b"
// to "c" turns "a" into "c". Reordering them can change the output.
std::string MultiRegexpFilter::rewrite(std::string_view text) const {
  // The limit counts bytes and applies even when no pattern matches, so longer text is shortened
  // in any case.
  std::string out(text.substr(0, std::min(text.size(), kMaxInputLength)));
  for (const RegexpFilterOperation& op : operations) {
    // An operation added since Provision has no compiled pattern yet and is passed over.
    if (!op.compiled.valid()) continue;
    out = op.compiled.ReplaceAllString(out, op.value);
    // A replacement longer than its match makes the text grow. Cutting after every step bounds the
    // input of the next operation as well as the final result.
    if (out.size() > kMaxInputLength) out.resize(kMaxInputLength);
  }
  return out;
}

log::Field MultiRegexpFilter::Filter(const log::Field& field) const {
  return rewriteTexts(field, [this](std::string_view s) { return rewrite(s); });
}

// multi_regexp with a block of "regexp PATTERN VALUE" lines.
Error MultiRegexpFilter::UnmarshalVoviridod(voviridod::Dispenser& d) {
  d.Next();
  for (int nesting = d.Nesting(); d.NextBlock(nesting);) {
    const std::string sub = d.Val();
    if (sub != "regexp") return d.Errf("unrecognized subdirective %s", sub);
    std::string pattern, replacement;
    if (!d.AllArgs(&pattern, &replacement)) return d.ArgErr();
    if (operations.size() >= kMaxOperations)
      return d.Errf("too many regexp operations (maximum %d allowed)", kMaxOperations);
    if (pattern.size() > kMaxPatternLength)
      return d.Errf("regexp pattern too long (maximum %d characters)", kMaxPatternLength);
    if (pattern.empty()) return d.Err("regexp pattern cannot be empty");
    // The empty last member is the compiled pattern, which Provision fills in; a malformed pattern
    // is therefore reported there and not while the block is parsed.
    operations.push_back(RegexpFilterOperation{std::move(pattern), std::move(replacement), {}});
  }
  if (operations.empty()) return d.Err("multi_regexp filter requires at least one regexp operation");
  return {};
}

}  // namespace ferni::logging
