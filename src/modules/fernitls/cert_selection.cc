/*
 * Narrows cached certificates to those a connection policy allows and leaves the final pick to
 * defaultCertificateSelector. SelectCertificate runs each candidate through passes, where the
 * filters that are set must all hold and an unset one lets everything through. BigInt and
 * PublicKeyAlgorithm give two of the filters a form that compares by value, and their JSON
 * functions read and write the configuration's text.
 */
#include "modules/fernitls/cert_selection.h"

#include <algorithm>

#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "modules/fernitls/cert_lookup.h"

namespace ferni::fernitls {

namespace {

struct AlgorithmName {
  std::string_view name;
  PublicKeyAlgorithm algo;
};
// Sorted by name.
constexpr AlgorithmName kAlgorithmNames[] = {
    {"dsa", PublicKeyAlgorithm::kDSA}, {"ecdsa", PublicKeyAlgorithm::kECDSA}, {"rsa", PublicKeyAlgorithm::kRSA}};

// Lists the names for the error message, as "map[dsa:2 ecdsa:3 rsa:1]". The size check skips the
// space before the first entry, as "map[" alone is 4 characters long.
std::string algorithmNames() {
  std::string out = "map[";
  for (const AlgorithmName& a : kAlgorithmNames) {
    if (out.size() > 4) out += ' ';
    out += lib::Sprintf("%s:%d", a.name, static_cast<int>(a.algo));
  }
  return out + "]";
}

bool contains(std::span<const std::string> list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

lib::Result<BigInt> BigInt::Parse(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return lib::Errorf("invalid big integer %q", text);
  // Canonical form makes comparing the strings the same as comparing the numbers. At least one
  // digit stays: "-007" gives "-7", "000" gives "0", and "-0" loses its sign.
  digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size() - 1));
  BigInt out;
  out.digits_ = (negative && digits != "0" ? "-" : "") + std::string(digits);
  return out;
}

lib::Error BigInt::UnmarshalJSON(std::string_view raw) {
  if (lib::TrimSpace(raw) == "null") return {};
  std::string text;
  // Reading into a string first is what refuses a JSON number; *this changes only once the text
  // has parsed.
  if (lib::Error err = lib::json::StrictUnmarshalJSON(raw, text)) return err;
  lib::Result<BigInt> parsed = Parse(text);
  if (!parsed) return parsed.error();
  *this = std::move(*parsed);
  return {};
}

void BigInt::MarshalJSON(std::string& out) const { out += '"' + digits_ + '"'; }

lib::Error UnmarshalJSON(std::string_view raw, PublicKeyAlgorithm& algo) {
  if (lib::TrimSpace(raw) == "null") return {};
  // Quotes are trimmed and case is folded, so "RSA" and "rsa" both select kRSA. Ed25519 has no
  // entry in the table, so its name is refused.
  const std::string name = lib::ToLowerASCII(lib::Trim(raw, "\""));
  for (const AlgorithmName& a : kAlgorithmNames) {
    if (a.name != name) continue;
    algo = a.algo;
    return {};
  }
  return lib::Errorf("unrecognized public key algorithm: %s (expected one of %s)", name, algorithmNames());
}

void MarshalJSON(std::string& out, const PublicKeyAlgorithm& algo) {
  for (const AlgorithmName& a : kAlgorithmNames) {
    if (a.algo != algo) continue;
    out += '"';
    out += a.name;
    out += '"';
    return;
  }
  out += std::to_string(static_cast<int>(algo));
}

bool IsEmptyJSON(const PublicKeyAlgorithm& algo) { return algo == PublicKeyAlgorithm::kUnknown; }

PublicKeyAlgorithm publicKeyAlgorithmOf(const lib::crypto::Certificate& cert) {
  const lib::crypto::PublicKey key = cert.PublicKey();
  switch (key.Algorithm()) {
    case lib::crypto::KeyAlgorithm::kRSA:
      return PublicKeyAlgorithm::kRSA;
    case lib::crypto::KeyAlgorithm::kECDSA:
      return PublicKeyAlgorithm::kECDSA;
    case lib::crypto::KeyAlgorithm::kEd25519:
      return PublicKeyAlgorithm::kEd25519;
    case lib::crypto::KeyAlgorithm::kUnknown:
      break;
  }
  // DSA has no case of its own above, so it is told apart by the algorithm's name; a null key
  // gives kUnknown.
  return key && key.AlgorithmName() == "DSA" ? PublicKeyAlgorithm::kDSA : PublicKeyAlgorithm::kUnknown;
}

bool CustomCertSelectionPolicy::passes(const morvane::Certificate& cert) const {
  const lib::crypto::Certificate& leaf = cert.Leaf();
  if (!serial_number.empty()) {
    // Parsing puts the certificate's serial in the same canonical form as the configured ones; a
    // serial that does not parse fails the filter.
    lib::Result<BigInt> serial = BigInt::Parse(leaf.SerialNumber());
    if (!serial || std::find(serial_number.begin(), serial_number.end(), *serial) == serial_number.end())
      return false;
  }
  if (!subject_organization.empty()) {
    const std::vector<std::string> orgs = leaf.Subject().organization;
    if (std::none_of(subject_organization.begin(), subject_organization.end(),
                     [&](const std::string& org) { return contains(orgs, org); }))
      return false;
  }
  if (public_key_algorithm != PublicKeyAlgorithm::kUnknown && publicKeyAlgorithmOf(leaf) != public_key_algorithm)
    return false;
  if (!any_tag.empty() &&
      std::none_of(any_tag.begin(), any_tag.end(), [&](const std::string& tag) { return contains(cert.Tags, tag); }))
    return false;
  // all_of over an empty all_tags is true, so a policy without filters passes every certificate.
  return std::all_of(all_tags.begin(), all_tags.end(), [&](const std::string& tag) { return contains(cert.Tags, tag); });
}

lib::Result<morvane::Certificate> CustomCertSelectionPolicy::SelectCertificate(
    const lib::tls::ClientHelloInfo& hello, std::span<const morvane::Certificate> choices) const {
  std::vector<morvane::Certificate> viable;
  for (const morvane::Certificate& cert : choices)
    if (passes(cert)) viable.push_back(cert);
  if (viable.empty()) return lib::Error("no certificates matched custom selection policy");
  // The pick refers into viable, so it is copied into the result before viable goes away.
  return defaultCertificateSelector(hello, viable);
}

}  // namespace ferni::fernitls
