// GnuTLS for QUIC, the parts both ends share: the priority string (TLS 1.3
// only, the wanted groups and ciphers), certificates in GnuTLS form, key
// log lines, and the handshake's outcome as a ConnectionState.
#pragma once

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/tls/certified_key.h"
#include "lib/tls/tls_conn.h"

namespace ferni::lib::http::h3 {

// A certificate chain and its key in GnuTLS form.
struct GnutlsCredential {
  std::vector<gnutls_pcert_st> pcerts;
  gnutls_privkey_t key = nullptr;
  GnutlsCredential() = default;
  GnutlsCredential(const GnutlsCredential&) = delete;
  GnutlsCredential& operator=(const GnutlsCredential&) = delete;
  ~GnutlsCredential();
};

// Fills out (empty) with ck's chain and key.
Error LoadGnutls(const tls::CertifiedKey& ck, GnutlsCredential& out);

// The priority string: TLS 1.3, the given groups and cipher suites by their
// IANA numbers in order of preference (empty: the defaults). Ones GnuTLS
// cannot do over QUIC are left out; none left is the defaults.
std::string QuicPriority(std::span<const uint16_t> curves = {}, std::span<const uint16_t> cipher_suites = {});

// Sets what every QUIC session wants: the priority string, the
// certificate credentials and ALPN "h3" (mandatory).
Error ConfigureQuicSession(gnutls_session_t session, const std::string& priority,
                           gnutls_certificate_credentials_t cred);

// An NSS key log line for a secret GnuTLS reports.
std::string KeyLogLine(gnutls_session_t session, const char* label, const gnutls_datum_t* secret);

// The certificates the peer presented, leaf first.
Result<std::vector<crypto::Certificate>> PeerCertificates(gnutls_session_t session);

// Version, cipher suite, ALPN protocol and resumption of a finished handshake.
void FillTlsState(gnutls_session_t session, tls::ConnectionState& st);

}  // namespace ferni::lib::http::h3
