/*
 * Resolves names under "http.request.tls." to values taken from a connection's TLS state, and
 * encodes public keys as bytes. A request enters at getReqTLSReplacement, which hands its state to
 * getTLSReplacement; names going on with "client." are resolved by clientReplacement against the
 * first peer certificate, or an empty one if there is none. Along this path nullopt means the name
 * is unknown, while an empty value means it is known but has nothing to show. Keep the two apart:
 * a request without TLS is answered by testing the name against a blank state.
 */
#include "modules/fernihttp/placeholders_tls.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <span>
#include <vector>

#include "lib/base/base64.h"
#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "lib/crypto/certificate.h"
#include "lib/crypto/digest.h"
#include "lib/crypto/handles.h"
#include "lib/crypto/openssl_error.h"
#include "lib/crypto/pem.h"
#include "lib/http/request.h"
#include "lib/tls/suites.h"
#include "lib/tls/tls_conn.h"
#include "modules/fernihttp/placeholders_parts.h"

namespace ferni::fernihttp {
namespace {

// Names are matched in any case without making a lower-case copy.
bool startsWithFold(std::string_view s, std::string_view lower_prefix) {
  return s.size() >= lower_prefix.size() && lib::EqualFold(s.substr(0, lower_prefix.size()), lower_prefix);
}

// The view points into d, so it must not outlive it. A digest passed as a temporary lasts to the
// end of the full expression, long enough for HexEncode to read it.
std::string_view digestView(const lib::crypto::SHA256Digest& d) {
  return std::string_view(reinterpret_cast<const char*>(d.data()), d.size());
}

PlaceholderValue hexSHA256(std::string_view data) {
  return PlaceholderValue(lib::HexEncode(digestView(lib::crypto::SHA256(data))));
}

// A subject alternative name list: the whole list, or one item with ".n"
// after the list's name.
std::optional<PlaceholderValue> sanReplacement(const std::vector<std::string>& list, std::string_view after_name) {
  if (after_name.empty()) return PlaceholderValue::Of(list);
  // Refuses "dns_namesx" (no dot) and "dns_names." (no index) as unknown names.
  if (after_name.size() < 2 || after_name.front() != '.') return std::nullopt;
  std::optional<int64_t> n = parseDecimal(after_name.substr(1));
  if (!n || *n < 0) return std::nullopt;
  // An index past the end is a known name with an empty value: with two entries ".1" gives the
  // second and ".2" gives empty. The cast is sound because negative numbers were turned away
  // above.
  if (static_cast<uint64_t>(*n) >= list.size()) return PlaceholderValue();
  return PlaceholderValue(list[static_cast<size_t>(*n)]);
}

std::optional<PlaceholderValue> clientReplacement(const lib::crypto::Certificate& cert, std::string_view rest) {
  const bool none = cert.empty();
  // With no certificate, subject and issuer give an empty string, while serial gives a value
  // holding nothing.
  if (lib::EqualFold(rest, "subject")) return none ? PlaceholderValue::View("") : PlaceholderValue(cert.Subject().text);
  if (lib::EqualFold(rest, "issuer")) return none ? PlaceholderValue::View("") : PlaceholderValue(cert.Issuer().text);
  if (lib::EqualFold(rest, "serial")) return none ? PlaceholderValue() : PlaceholderValue(cert.SerialNumber());
  if (lib::EqualFold(rest, "fingerprint")) {
    // The digest of zero bytes, beginning e3b0c442, so a missing certificate still shows a
    // full-length fingerprint and can't be detected by testing for an empty one.
    if (none) return hexSHA256({});
    return PlaceholderValue(lib::HexEncode(digestView(cert.SHA256Fingerprint())));
  }
  const bool key_hex = lib::EqualFold(rest, "public_key");
  if (key_hex || lib::EqualFold(rest, "public_key_sha256")) {
    if (none) return PlaceholderValue();
    lib::Result<std::string> bytes = marshalPublicKey(cert.PublicKey());
    // The error is dropped: a key type that marshalPublicKey refuses looks the same as no
    // certificate.
    if (!bytes.ok()) return PlaceholderValue();
    return key_hex ? PlaceholderValue(lib::HexEncode(*bytes)) : hexSHA256(*bytes);
  }
  const std::string_view der = none ? std::string_view() : std::string_view(cert.DER());
  if (lib::EqualFold(rest, "certificate_pem"))
    return PlaceholderValue::Bytes(lib::crypto::PemEncode("CERTIFICATE", der));
  if (lib::EqualFold(rest, "certificate_der_base64")) return PlaceholderValue(lib::kBase64Std.Encode(der));

  if (!startsWithFold(rest, "san.")) return std::nullopt;
  // Drops the four characters of "san.", leaving the list's name and perhaps an index.
  rest.remove_prefix(4);
  lib::crypto::SubjectAltNames sans;
  if (!none) sans = cert.SANs();
  struct Kind {
    std::string_view name;
    const std::vector<std::string> lib::crypto::SubjectAltNames::*list;
  };
  static constexpr Kind kKinds[] = {
      {"dns_names", &lib::crypto::SubjectAltNames::dns_names},
      {"emails", &lib::crypto::SubjectAltNames::email_addresses},
      {"ips", &lib::crypto::SubjectAltNames::ip_addresses},
      {"uris", &lib::crypto::SubjectAltNames::uris},
  };
  // For "dns_names.1" the nine-character name matches and ".1" goes on to sanReplacement. The
  // first prefix match decides, which works because no name in the table begins another; a new
  // entry must keep that true or put the longer name first.
  for (const Kind& k : kKinds)
    if (startsWithFold(rest, k.name)) return sanReplacement(sans.*k.list, rest.substr(k.name.size()));
  return std::nullopt;
}

}  // namespace

std::string tlsProtocolName(uint16_t version) {
  switch (version) {
    case 0x0300: return "ssl3.0";
    case 0x0301: return "tls1.0";
    case 0x0302: return "tls1.1";
    case 0x0303: return "tls1.2";
    case 0x0304: return "tls1.3";
    // A number without a name stays visible, as in "0x0305".
    default: return lib::Sprintf("0x%04x", version);
  }
}

std::optional<PlaceholderValue> getTLSReplacement(const lib::tls::ConnectionState& cs, std::string_view name) {
  if (!startsWithFold(name, kReqTLSPrefix)) return std::nullopt;
  std::string_view rest = name.substr(kReqTLSPrefix.size());
  if (startsWithFold(rest, "client.")) {
    static const lib::crypto::Certificate kNoCertificate;
    const lib::crypto::Certificate& cert = cs.peer_certificates.empty() ? kNoCertificate : cs.peer_certificates.front();
    return clientReplacement(cert, rest.substr(7));
  }
  // This server never accepts an encrypted ClientHello.
  if (lib::EqualFold(rest, "ech")) return PlaceholderValue(false);
  if (lib::EqualFold(rest, "proto")) return PlaceholderValue::View(cs.negotiated_protocol);
  if (lib::EqualFold(rest, "proto_mutual")) return PlaceholderValue(true);
  if (lib::EqualFold(rest, "resumed")) return PlaceholderValue(cs.did_resume);
  if (lib::EqualFold(rest, "version")) return PlaceholderValue(tlsProtocolName(cs.version));
  if (lib::EqualFold(rest, "server_name")) return PlaceholderValue::View(cs.server_name);
  if (lib::EqualFold(rest, "cipher_suite")) {
    std::string_view suite = lib::tls::CipherSuiteName(cs.cipher_suite);
    if (!suite.empty()) return PlaceholderValue::View(suite);
    // Upper-case digits here, unlike the lower-case ones of tlsProtocolName: 0x00FF against
    // 0x00ff.
    return PlaceholderValue(lib::Sprintf("0x%04X", cs.cipher_suite));
  }
  return std::nullopt;
}

std::optional<PlaceholderValue> getReqTLSReplacement(const lib::http::Request* r, std::string_view name) {
  if (!r) return std::nullopt;
  if (r->tls) return getTLSReplacement(*r->tls, name);
  // Without TLS only whether the name is one of the TLS names counts.
  static const lib::tls::ConnectionState kNoTLS;
  // The value found is thrown away. "proto_mutual", for example, is true on a TLS request but must
  // come out empty here.
  if (!getTLSReplacement(kNoTLS, name)) return std::nullopt;
  return PlaceholderValue();
}

lib::Result<std::string> marshalPublicKey(const lib::crypto::PublicKey& key) {
  EVP_PKEY* pkey = key.get();
  switch (key.Algorithm()) {
    case lib::crypto::KeyAlgorithm::kECDSA: {
      const std::string curve = key.Curve();
      // Checked before the point is read, so a key on another curve ends in this error and not in
      // an OpenSSL one.
      if (curve != "P-256" && curve != "P-384" && curve != "P-521")
        return lib::Errorf("unsupported elliptic curve %s for ECDH", curve);
      // Both must start as null: OpenSSL then allocates the numbers, and they are ours to free.
      BIGNUM* x = nullptr;
      BIGNUM* y = nullptr;
      const bool got = EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_EC_PUB_X, &x) == 1 &&
                       EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_EC_PUB_Y, &y) == 1;
      // Takes ownership before the result is tested, so x is freed even when reading y failed.
      lib::crypto::BignumHandle hx(x), hy(y);
      if (!got) return lib::crypto::OpenSSLError("reading the ECDSA public point");
      // Rounds up to whole bytes: P-256 gives 32 and a 65-byte result, P-521 gives (521 + 7) / 8 =
      // 66 and 133 bytes.
      const int size = (key.Bits() + 7) / 8;
      std::string out(1 + 2 * static_cast<size_t>(size), '\0');
      out[0] = 0x04;
      auto* p = reinterpret_cast<unsigned char*>(out.data()) + 1;
      // Pads with leading zeros to the full width. A coordinate with a zero top byte would
      // otherwise come out short and shift what follows it.
      if (BN_bn2binpad(x, p, size) != size || BN_bn2binpad(y, p + size, size) != size)
        return lib::crypto::OpenSSLError("encoding the ECDSA public point");
      return out;
    }
    case lib::crypto::KeyAlgorithm::kEd25519: {
      std::string out(32, '\0');
      // Goes in as the room available and comes back as the bytes written, hence the second test
      // against 32.
      size_t len = out.size();
      if (EVP_PKEY_get_raw_public_key(pkey, reinterpret_cast<unsigned char*>(out.data()), &len) != 1 || len != 32)
        return lib::crypto::OpenSSLError("reading the Ed25519 public key");
      return out;
    }
    case lib::crypto::KeyAlgorithm::kRSA: {
      // For an RSA key this is the PKCS #1 RSAPublicKey structure.
      unsigned char* der = nullptr;
      // Given a null pointer, OpenSSL allocates the buffer itself; owned then frees it after the
      // copy into the string.
      const int len = i2d_PublicKey(pkey, &der);
      if (len <= 0) return lib::crypto::OpenSSLError("encoding the RSA public key");
      lib::crypto::OpenSSLBytes owned(der);
      return std::string(reinterpret_cast<const char*>(der), static_cast<size_t>(len));
    }
    case lib::crypto::KeyAlgorithm::kUnknown:
      break;
  }
  return lib::Errorf("unsupported public key type: %s", key.AlgorithmName());
}

}  // namespace ferni::fernihttp
