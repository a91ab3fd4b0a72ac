// What a server learns from a ClientHello before it chooses how to answer.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "lib/async/ctx.h"
#include "lib/base/error.h"
#include "lib/net/conn.h"

namespace ferni::lib::tls {

class CertifiedKey;

struct ClientHelloInfo {
  std::string server_name;  // as sent; empty without SNI
  std::vector<uint16_t> cipher_suites;
  std::vector<uint16_t> supported_curves;  // named groups
  std::vector<uint8_t> supported_points;
  std::vector<uint16_t> signature_schemes;
  std::vector<std::string> alpn_protocols;
  // From the supported_versions extension, else every version from the
  // hello's legacy version down to TLS 1.0.
  std::vector<uint16_t> supported_versions;
  // The connection the hello came on (addresses); may be null. Valid while
  // the handshake runs, not after.
  const net::Conn* conn = nullptr;
  // The handshake's context.
  async::Ctx ctx;

  // Whether the client can use cert: a signature scheme for its key, and for
  // TLS 1.2 a cipher suite and curve that go with it. Empty when it can.
  Error SupportsCertificate(const CertifiedKey& cert) const;
};

namespace detail {
// Both read the ClientHello that ssl is processing (only valid inside
// OpenSSL's ClientHello callback); extensions that do not parse leave their
// field empty. ReadClientHello fills every field of hello.
void ReadClientHello(SSL* ssl, ClientHelloInfo* hello);
std::string ReadServerName(SSL* ssl);
}  // namespace detail

}  // namespace ferni::lib::tls
