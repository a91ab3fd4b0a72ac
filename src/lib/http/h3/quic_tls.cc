/*
 * Bridges OpenSSL-held certificates and keys to GnuTLS and sets up GnuTLS sessions for HTTP/3 over
 * QUIC. Before a handshake, a certified key is converted into a GnutlsCredential, and a priority
 * string built from numeric ids is applied to the session with the credentials and ALPN. During or
 * after it, other functions read the session to give key log lines, the peer's certificates and
 * the connection state. No state is shared between calls beyond the session and the objects passed
 * in.
 */
#include "lib/http/h3/quic_tls.h"

#include <openssl/bio.h>
#include <openssl/pem.h>

#include "lib/base/format.h"

namespace ferni::lib::http::h3 {

// Only successfully imported certificates are in pcerts and key stays null until initialized, so a
// partly loaded credential is released correctly too.
GnutlsCredential::~GnutlsCredential() {
  for (auto& p : pcerts) gnutls_pcert_deinit(&p);
  if (key) gnutls_privkey_deinit(key);
}

// On failure out keeps what was loaded so far, and its destructor releases it.
Error LoadGnutls(const tls::CertifiedKey& ck, GnutlsCredential& out) {
  for (const crypto::Certificate& c : ck.Chain()) {
    const std::string& der = c.DER();
    gnutls_datum_t d{reinterpret_cast<unsigned char*>(const_cast<char*>(der.data())), static_cast<unsigned>(der.size())};
    gnutls_pcert_st pc;
    if (int rv = gnutls_pcert_import_x509_raw(&pc, &d, GNUTLS_X509_FMT_DER, 0); rv < 0)
      return Errorf("http3: certificate: %s", gnutls_strerror(rv));
    // This copies the struct shallowly: out now owns what pc points to, so pc must not be
    // deinitialized here.
    out.pcerts.push_back(pc);
  }
  // The key crosses between the libraries as unencrypted PEM text in memory.
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio || PEM_write_bio_PrivateKey(bio, ck.Key().get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    if (bio) BIO_free(bio);
    return Error("http3: private key: cannot encode");
  }
  // pem points into the BIO's own buffer, so it is valid only until BIO_free and is not freed
  // itself.
  char* pem = nullptr;
  const long n = BIO_get_mem_data(bio, &pem);
  gnutls_datum_t d{reinterpret_cast<unsigned char*>(pem), static_cast<unsigned>(n)};
  int rv = gnutls_privkey_init(&out.key);
  if (rv >= 0) rv = gnutls_privkey_import_x509_raw(out.key, &d, GNUTLS_X509_FMT_PEM, nullptr, 0);
  // Wipes the plaintext key while the buffer still exists, and before rv is checked, so a failed
  // import wipes it too.
  OPENSSL_cleanse(pem, static_cast<size_t>(n));
  BIO_free(bio);
  if (rv < 0) return Errorf("http3: private key: %s", gnutls_strerror(rv));
  return {};
}

namespace {

const char* groupName(uint16_t id) {
  switch (id) {
    case 0x001d: return "X25519";
    case 0x0017: return "SECP256R1";
    case 0x0018: return "SECP384R1";
    case 0x0019: return "SECP521R1";
    default: return nullptr;  // e.g. hybrid post-quantum groups: not in this GnuTLS
  }
}

const char* cipherName(uint16_t id) {
  switch (id) {
    case 0x1301: return "AES-128-GCM";
    case 0x1302: return "AES-256-GCM";
    case 0x1303: return "CHACHA20-POLY1305";
    case 0x1304: return "AES-128-CCM";
    default: return nullptr;  // TLS 1.2 suites: QUIC is TLS 1.3 only
  }
}

// Each entry brings its own leading colon: 0x001d and 0x0017 with "GROUP-" give
// ":+GROUP-X25519:+GROUP-SECP256R1". Ids without a name are skipped.
std::string listed(std::span<const uint16_t> ids, const char* (*name)(uint16_t), const char* prefix) {
  std::string out;
  for (uint16_t id : ids)
    if (const char* n = name(id)) out += Sprintf(":+%s%s", prefix, n);
  return out;
}

}  // namespace

std::string QuicPriority(std::span<const uint16_t> curves, std::span<const uint16_t> cipher_suites) {
  std::string ciphers = listed(cipher_suites, cipherName, "");
  if (ciphers.empty()) ciphers = ":+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM";
  std::string groups = listed(curves, groupName, "GROUP-");
  if (groups.empty()) groups = ":+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1";
  // NORMAL brings its own ciphers and groups, so both lists are emptied before ours are added;
  // otherwise unrequested ones would stay enabled.
  std::string out = "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL";
  out += ciphers;
  out += ":-GROUP-ALL";
  out += groups;
  return out;
}

Error ConfigureQuicSession(gnutls_session_t session, const std::string& priority,
                           gnutls_certificate_credentials_t cred) {
  int rv = gnutls_priority_set_direct(session, priority.c_str(), nullptr);
  // GnuTLS keeps the pointer, not a copy, so cred must outlive the session.
  if (rv >= 0) rv = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, cred);
  // The length 2 leaves out the terminating NUL.
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>("h3")), 2};
  if (rv >= 0) rv = gnutls_alpn_set_protocols(session, &alpn, 1, GNUTLS_ALPN_MANDATORY);
  if (rv < 0) return Errorf("http3: tls: %s", gnutls_strerror(rv));
  return {};
}

// The client random ties the secret to its connection. Each byte becomes two digits, high half
// first: 0x3f gives "3f".
std::string KeyLogLine(gnutls_session_t session, const char* label, const gnutls_datum_t* secret) {
  gnutls_datum_t client_random{};
  gnutls_session_get_random(session, &client_random, nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string line(label);
  line += ' ';
  for (unsigned i = 0; i < client_random.size; ++i) {
    line += kHex[client_random.data[i] >> 4];
    line += kHex[client_random.data[i] & 15];
  }
  line += ' ';
  for (unsigned i = 0; i < secret->size; ++i) {
    line += kHex[secret->data[i] >> 4];
    line += kHex[secret->data[i] & 15];
  }
  return line;
}

Result<std::vector<crypto::Certificate>> PeerCertificates(gnutls_session_t session) {
  // Stays 0 when the peer sent no certificate, which yields an empty list, not an error.
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  std::vector<crypto::Certificate> out;
  for (unsigned i = 0; i < n; ++i) {
    auto parsed = crypto::Certificate::ParseDER(
        std::string_view(reinterpret_cast<const char*>(certs[i].data), certs[i].size));
    if (!parsed.ok()) return parsed.error();
    out.push_back(std::move(*parsed));
  }
  return out;
}

void FillTlsState(gnutls_session_t session, tls::ConnectionState& st) {
  st.version = 0x0304;
  switch (gnutls_cipher_get(session)) {
    case GNUTLS_CIPHER_AES_128_GCM: st.cipher_suite = 0x1301; break;
    case GNUTLS_CIPHER_AES_256_GCM: st.cipher_suite = 0x1302; break;
    case GNUTLS_CIPHER_CHACHA20_POLY1305: st.cipher_suite = 0x1303; break;
    case GNUTLS_CIPHER_AES_128_CCM: st.cipher_suite = 0x1304; break;
    // An unlisted cipher leaves st.cipher_suite as the caller had it.
    default: break;
  }
  gnutls_datum_t alpn{};
  if (gnutls_alpn_get_selected_protocol(session, &alpn) == 0)
    st.negotiated_protocol.assign(reinterpret_cast<const char*>(alpn.data), alpn.size);
  st.did_resume = gnutls_session_is_resumed(session) != 0;
}

}  // namespace ferni::lib::http::h3
