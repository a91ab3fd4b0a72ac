/*
 * Turns the raw ClientHello that OpenSSL is processing into plain values, and judges from those
 * values whether a certificate's key suits the client. The readers fetch an extension by its type
 * and cut it up with a Reader, which hands out length-prefixed pieces and refuses to go past the
 * end. SupportsCertificate needs no SSL object: it works on the filled vectors, so they have to be
 * read first. Its tables hold TLS code points for suites, signature schemes and groups, compared
 * by membership, so their order carries no preference.
 */
#include "lib/tls/client_hello.h"

#include <openssl/ssl.h>

#include <algorithm>

#include "lib/base/format.h"
#include "lib/tls/certified_key.h"
#include "lib/tls/types.h"

namespace ferni::lib::tls {

namespace {

// A bounds-checked reader over extension bytes.
class Reader {
 public:
  // Borrows the bytes: a Reader and the sub-readers cut from it point into OpenSSL's ClientHello
  // and must not outlive it. str() makes a copy.
  Reader(const unsigned char* p, size_t n) : p_(p), n_(n) {}
  bool empty() const { return n_ == 0; }
  bool u8(uint8_t* v) {
    if (n_ < 1) return false;
    *v = p_[0];
    skip(1);
    return true;
  }
  bool u16(uint16_t* v) {
    // Network byte order: bytes 03 04 read as 0x0304. With one byte left it fails and leaves that
    // byte unread.
    if (n_ < 2) return false;
    *v = static_cast<uint16_t>(p_[0] << 8 | p_[1]);
    skip(2);
    return true;
  }
  // A sub-reader over the next n bytes.
  bool take(size_t n, Reader* out) {
    if (n_ < n) return false;
    *out = Reader(p_, n);
    skip(n);
    return true;
  }
  // If the length exceeds what is left, the length byte is already consumed, so a caller cannot
  // retry and has to give up on the list.
  bool u8Prefixed(Reader* out) {
    uint8_t n;
    return u8(&n) && take(n, out);
  }
  bool u16Prefixed(Reader* out) {
    uint16_t n;
    return u16(&n) && take(n, out);
  }
  std::string str() const { return std::string(reinterpret_cast<const char*>(p_), n_); }

 private:
  void skip(size_t n) {
    p_ += n;
    n_ -= n;
  }
  const unsigned char* p_;
  size_t n_;
};

// False means the client did not send the extension, and out is untouched. One sent with no data
// gives true and an empty Reader, on which the prefixed reads then fail.
bool extension(SSL* ssl, unsigned type, Reader* out) {
  const unsigned char* p = nullptr;
  size_t n = 0;
  if (SSL_client_hello_get0_ext(ssl, type, &p, &n) != 1) return false;
  *out = Reader(p, n);
  return true;
}

// A list of 16-bit values; the whole list or nothing.
std::vector<uint16_t> u16List(Reader r) {
  std::vector<uint16_t> out;
  uint16_t v;
  // Bytes 00 1D 00 yield 0x001D and then a lone byte, so the result is empty, not {0x001D}.
  while (!r.empty()) {
    if (!r.u16(&v)) return {};
    out.push_back(v);
  }
  return out;
}

bool hasU16(const std::vector<uint16_t>& list, uint16_t v) { return std::find(list.begin(), list.end(), v) != list.end(); }

bool anyU16(const std::vector<uint16_t>& list, std::initializer_list<uint16_t> values) {
  for (uint16_t v : values)
    if (hasU16(list, v)) return true;
  return false;
}

// TLS 1.2 suites by the kind of certificate they authenticate with.
constexpr std::initializer_list<uint16_t> kECDSASuites = {0xC009, 0xC00A, 0xC023, 0xC024, 0xC02B, 0xC02C, 0xCCA9};
// In the first row the RSA key signs an ephemeral key exchange; in the second it decrypts the
// client's secret itself. An RSA certificate serves both.
constexpr std::initializer_list<uint16_t> kRSASuites = {0xC013, 0xC014, 0xC027, 0xC028, 0xC02F, 0xC030, 0xCCA8,
                                                        0x002F, 0x0035, 0x009C, 0x009D, 0x003C, 0x003D};

}  // namespace

namespace detail {

std::string ReadServerName(SSL* ssl) {
  Reader ext(nullptr, 0), list(nullptr, 0);
  if (!extension(ssl, TLSEXT_TYPE_server_name, &ext) || !ext.u16Prefixed(&list)) return {};
  // Entries of other name types are stepped over by their length; the first host name wins, and a
  // broken entry before it gives an empty result.
  while (!list.empty()) {
    uint8_t type;
    Reader name(nullptr, 0);
    if (!list.u8(&type) || !list.u16Prefixed(&name)) return {};
    if (type == TLSEXT_NAMETYPE_host_name) return name.str();
  }
  return {};
}

void ReadClientHello(SSL* ssl, ClientHelloInfo* hello) {
  hello->server_name = ReadServerName(ssl);

  const unsigned char* ciphers = nullptr;
  const size_t cipher_bytes = SSL_client_hello_get0_ciphers(ssl, &ciphers);
  hello->cipher_suites = u16List(Reader(ciphers, cipher_bytes));

  Reader ext(nullptr, 0), list(nullptr, 0);
  if (extension(ssl, TLSEXT_TYPE_supported_groups, &ext) && ext.u16Prefixed(&list))
    hello->supported_curves = u16List(list);
  if (extension(ssl, TLSEXT_TYPE_ec_point_formats, &ext) && ext.u8Prefixed(&list)) {
    uint8_t v;
    while (list.u8(&v)) hello->supported_points.push_back(v);
  }
  if (extension(ssl, TLSEXT_TYPE_signature_algorithms, &ext) && ext.u16Prefixed(&list))
    hello->signature_schemes = u16List(list);
  if (extension(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &ext) && ext.u16Prefixed(&list)) {
    Reader proto(nullptr, 0);
    while (!list.empty()) {
      if (!list.u8Prefixed(&proto)) {
        // One bad entry also discards the names read before it, so callers never see a partial
        // list.
        hello->alpn_protocols.clear();
        break;
      }
      hello->alpn_protocols.push_back(proto.str());
    }
  }
  if (extension(ssl, TLSEXT_TYPE_supported_versions, &ext) && ext.u8Prefixed(&list)) {
    hello->supported_versions = u16List(list);
  } else {
    // A legacy version of 0x0303 gives 0x0303, 0x0302, 0x0301, newest first.
    for (unsigned v = SSL_client_hello_get0_legacy_version(ssl); v >= kVersionTLS10 && v <= kVersionTLS13; v--)
      hello->supported_versions.push_back(static_cast<uint16_t>(v));
  }
}

}  // namespace detail

// Tries TLS 1.3 first and falls through to TLS 1.2, so a client offering both passes if either
// fits.
Error ClientHelloInfo::SupportsCertificate(const CertifiedKey& cert) const {
  const crypto::PrivateKey& key = cert.Key();
  const auto algorithm = key.Algorithm();
  const int bits = key.Bits();
  // Signature schemes usable with the key: TLS 1.3 names the curve, TLS 1.2
  // takes any hash with the key's algorithm.
  uint16_t tls13_scheme = 0;
  // Copying an initializer_list copies no elements, so the cases assign the named static lists; a
  // braced list assigned there would dangle after its statement.
  std::initializer_list<uint16_t> tls12_schemes = {};
  uint16_t curve = 0;
  static constexpr std::initializer_list<uint16_t> kECDSA12 = {0x0403, 0x0503, 0x0603, 0x0203};
  static constexpr std::initializer_list<uint16_t> kRSA12 = {0x0401, 0x0501, 0x0601, 0x0201, 0x0804, 0x0805, 0x0806};
  static constexpr std::initializer_list<uint16_t> kEd25519 = {0x0807};
  switch (algorithm) {
    case crypto::KeyAlgorithm::kECDSA:
      // A 384-bit key needs scheme 0x0503 and, for TLS 1.2, group 0x0018; sizes other than 256 and
      // 384 take the last value.
      tls13_scheme = bits == 256 ? 0x0403 : bits == 384 ? 0x0503 : 0x0603;
      curve = bits == 256 ? 0x0017 : bits == 384 ? 0x0018 : 0x0019;
      tls12_schemes = kECDSA12;
      break;
    case crypto::KeyAlgorithm::kRSA:
      tls12_schemes = kRSA12;
      break;
    case crypto::KeyAlgorithm::kEd25519:
      tls13_scheme = 0x0807;
      tls12_schemes = kEd25519;
      break;
    case crypto::KeyAlgorithm::kUnknown:
      return Error(Sprintf("tls: unsupported certificate key (%s)", key.AlgorithmName()));
  }

  if (hasU16(supported_versions, kVersionTLS13)) {
    // TLS 1.3 suites do not name a certificate type, so only the schemes count. RSA keys must sign
    // with PSS there, hence the shorter list than kRSA12.
    const bool ok = algorithm == crypto::KeyAlgorithm::kRSA ? anyU16(signature_schemes, {0x0804, 0x0805, 0x0806})
                                                            : hasU16(signature_schemes, tls13_scheme);
    if (ok) return {};
  }
  if (hasU16(supported_versions, kVersionTLS12)) {
    // Without the extension a TLS 1.2 client accepts SHA-1 with the suite's algorithm.
    const bool schemes_ok = signature_schemes.empty() || anyU16(signature_schemes, tls12_schemes);
    // Ed25519 certificates go with the ECDSA suites in TLS 1.2, so everything but RSA is matched
    // against those.
    const bool suites_ok = anyU16(cipher_suites, algorithm == crypto::KeyAlgorithm::kRSA ? kRSASuites : kECDSASuites);
    // curve is nonzero only for ECDSA keys. A client that listed no groups has ruled none out.
    const bool curve_ok = curve == 0 || supported_curves.empty() || hasU16(supported_curves, curve);
    if (schemes_ok && suites_ok && curve_ok) return {};
  }
  return Error(Sprintf("tls: client does not support the certificate's %s key", key.AlgorithmName()));
}

}  // namespace ferni::lib::tls
