// The OpenSSL callbacks of both sides. They run synchronously inside
// SSL_do_handshake; anything that must wait is handed back to the
// handshake coroutine through the "retry" answers OpenSSL offers.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cstring>

#include "lib/base/format.h"
#include "lib/crypto/openssl_error.h"
#include "lib/tls/client_config.h"
#include "lib/tls/handshake_state.h"
#include "lib/tls/server_config.h"

namespace ferni::lib::tls::detail {

namespace {

// The slot on each SSL that holds its HandshakeState. The static is initialised once, even with
// several threads, so all connections share one index. No free function is registered: the SSL
// only borrows the state.
int stateIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

constexpr std::string_view kTicketSNIPrefix = "sni:";

// The context's ticket cipher, fetched once: an implicit fetch per ticket
// costs a lookup under the library context's lock.
void freeTicketCipher(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  // OpenSSL runs this when the context is freed. The pointer is null on a context that never got a
  // cipher, which EVP_CIPHER_free accepts.
  EVP_CIPHER_free(static_cast<EVP_CIPHER*>(ptr));
}

int ticketCipherIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeTicketCipher);
  return index;
}

// Falls back to the built-in cipher when SetTicketCipher was not called for the context. Both are
// AES-256-CBC, so a ticket sealed with one opens with the other.
const EVP_CIPHER* ticketCipher(SSL* ssl) {
  const auto* c = static_cast<const EVP_CIPHER*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ticketCipherIndex()));
  return c ? c : EVP_aes_256_cbc();
}

// ---- server ----

// The whole ClientHello is read only for the callbacks that are shown it
// (and only here can it be read): most handshakes need just the name.
void readHello(SSL* ssl, HandshakeState* st, bool whole) {
  // May be called several times for a connection: the name is read once, and the rest is added to
  // the same object the first time a caller asks for the whole.
  if (!st->hello) {
    st->hello.emplace();
    st->hello->server_name = detail::ReadServerName(ssl);
    st->hello->conn = st->conn;
  }
  if (whole && !st->hello_whole) {
    detail::ReadClientHello(ssl, &*st->hello);
    st->hello_whole = true;
  }
}

// Picks the configuration for the connection before OpenSSL acts on the hello. With
// get_config_for_client set this takes two passes: the first reads the hello and answers retry,
// the second runs once config_resolved is set and finds the outcome in st->selected or
// st->failure. Without it one pass is enough and the base configuration is used.
int clientHelloCallback(SSL* ssl, int* alert, void*) {
  HandshakeState* st = StateOf(ssl);
  if (!st || !st->base) return SSL_CLIENT_HELLO_ERROR;
  const bool asks_config = static_cast<bool>(st->base->Settings().get_config_for_client);
  readHello(ssl, st, asks_config);
  // The handshake pauses here and the callback is called again later, so whatever was learnt so
  // far has to live in st.
  if (asks_config && !st->config_resolved) return SSL_CLIENT_HELLO_RETRY;
  if (st->failure) {
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
  }
  if (!st->selected) st->selected = st->base;
  // The selected configuration may want the whole hello for get_certificate even when the base one
  // did not, and this is the last chance to read it.
  readHello(ssl, st, static_cast<bool>(st->selected->Settings().get_certificate));
  // Only a configuration other than the base has to be applied to this one connection.
  if (st->selected != st->base) {
    if (Error err = st->selected->ApplyTo(ssl, *st->base)) {
      st->failure = err;
      *alert = SSL_AD_INTERNAL_ERROR;
      return SSL_CLIENT_HELLO_ERROR;
    }
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

// VerifyHostname returns an error on mismatch, so its absence means a match. An empty name matches
// no certificate, which leaves the choice to the caller's default.
bool nameMatches(const crypto::Certificate& cert, const std::string& name) {
  return !name.empty() && !cert.VerifyHostname(name);
}

// Chooses and installs the server certificate. OpenSSL reads 1 as go on, 0 as fail the handshake,
// and -1 as pause and call again, so the steps before the pause must bear being repeated.
int certCallback(SSL* ssl, void*) {
  HandshakeState* st = StateOf(ssl);
  if (!st || !st->selected) return 0;
  if (st->failure) return 0;
  const ServerSettings& s = st->selected->Settings();
  // A certificate already in the state, from the resolved callback or an earlier pass, is kept.
  if (!st->certificate) {
    if (s.get_certificate) {
      // Pauses until cert_resolved is set. If the lookup ended without a certificate, the check
      // further down turns that into an error.
      if (!st->cert_resolved) return -1;
    } else if (!s.certificates.empty()) {
      // The first valid for the name, else the first: with one there is
      // nothing to check.
      st->certificate = s.certificates.front();
      if (s.certificates.size() > 1 && st->hello) {
        // With certificates for names a and b, a client asking for b gets the second; one asking
        // for c, or sending no name, keeps the first.
        for (const auto& c : s.certificates)
          if (c && nameMatches(c->Leaf(), st->hello->server_name)) {
            st->certificate = c;
            break;
          }
      }
    }
  }
  if (!st->certificate) {
    st->failure = Error("tls: no certificate available");
    return 0;
  }
  const CertifiedKey& ck = *st->certificate;
  // Compares addresses, not contents: an equal certificate in another object is installed again.
  if (&ck == st->selected->Preinstalled()) return 1;  // came with the context
  // Another certificate, perhaps of another key type: it must be the only one.
  if (st->selected->Preinstalled()) SSL_certs_clear(ssl);
  // OpenSSL keeps one certificate per key type and picks among them, so a leftover of another type
  // could be presented instead of this one. The final 1 lets the call replace a certificate
  // already set.
  if (SSL_use_cert_and_key(ssl, ck.Leaf().get(), ck.Key().get(), ck.Intermediates(), 1) != 1) {
    st->failure = crypto::OpenSSLError("tls: using certificate");
    return 0;
  }
  return 1;
}

// Selects the protocol by the server's order, since the outer loop walks our list. Both lists are
// in wire form, a length byte before each name: for h2 and http/1.1 the index i goes 0, 3, 12 and
// stops. A client offering http/1.1 before h2 still gets h2.
int alpnSelectCallback(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                       unsigned int inlen, void* arg) {
  const auto* config = static_cast<const ServerConfig*>(arg);
  const std::string& ours = config->AlpnWire();
  // With no protocols configured the extension goes unanswered and the handshake continues without
  // one.
  if (ours.empty()) return SSL_TLSEXT_ERR_NOACK;
  bool offers_http11 = false;
  for (size_t i = 0; i < ours.size();) {
    const size_t len = static_cast<unsigned char>(ours[i]);
    std::string_view proto(ours.data() + i + 1, len);
    for (unsigned j = 0; j < inlen;) {
      const unsigned clen = in[j];
      // A length that runs past the client's list is malformed. Checking before the view is built
      // keeps the comparison inside the buffer.
      if (j + 1 + clen > inlen) return SSL_TLSEXT_ERR_ALERT_FATAL;
      std::string_view theirs(reinterpret_cast<const char*>(in + j + 1), clen);
      if (theirs == proto) {
        *out = in + j + 1;
        *outlen = static_cast<unsigned char>(clen);
        return SSL_TLSEXT_ERR_OK;
      }
      // Remembers a client that would take HTTP/1.1 from a server listing only h2.
      if (proto == "h2" && theirs == "http/1.1") offers_http11 = true;
      j += 1 + clen;
    }
    i += 1 + len;
  }
  // Nothing matched. Ours h2 against an offer of http/1.1 goes on with no protocol agreed; ours h2
  // against an offer with neither name ends the handshake.
  return offers_http11 ? SSL_TLSEXT_ERR_NOACK : SSL_TLSEXT_ERR_ALERT_FATAL;
}

// Accepting the name makes OpenSSL acknowledge it and keep it in the session.
int serverNameCallback(SSL*, int*, void*) { return SSL_TLSEXT_ERR_OK; }

// Needs the certificate that certCallback put in the state. Without one, or without a staple, the
// client's request is left unanswered and the handshake goes on.
int statusCallback(SSL* ssl, void*) {
  HandshakeState* st = StateOf(ssl);
  if (!st || !st->certificate || st->certificate->OCSPStaple().empty()) return SSL_TLSEXT_ERR_NOACK;
  const std::string& staple = st->certificate->OCSPStaple();
  // On success OpenSSL takes the buffer over and frees it with its own allocator, so the shared
  // staple cannot be passed directly. When the call fails the copy is still ours to free.
  auto* copy = static_cast<unsigned char*>(OPENSSL_malloc(staple.size()));
  if (!copy) return SSL_TLSEXT_ERR_NOACK;
  std::memcpy(copy, staple.data(), staple.size());
  if (SSL_set_tlsext_status_ocsp_resp(ssl, copy, static_cast<long>(staple.size())) != 1) {
    OPENSSL_free(copy);
    return SSL_TLSEXT_ERR_NOACK;
  }
  return SSL_TLSEXT_ERR_OK;
}

// Sets key and digest for the ticket's HMAC. The casts only satisfy OSSL_PARAM, which has no const
// pointers; the data is read, not written. A size of 0 makes OpenSSL measure the digest name
// itself.
bool setTicketMac(EVP_MAC_CTX* hctx, const TicketKey& key) {
  OSSL_PARAM params[3];
  params[0] = OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, const_cast<uint8_t*>(key.hmac_key.data()),
                                                key.hmac_key.size());
  params[1] = OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA256"), 0);
  params[2] = OSSL_PARAM_construct_end();
  return EVP_MAC_CTX_set_params(hctx, params) == 1;
}

// Prepares cipher and MAC for a session ticket, to seal one when enc is set and to open one
// otherwise. A negative answer is an error, 0 means no usable key so the handshake goes on without
// the ticket, 1 is success, and 2 is success with a request for a new ticket.
int ticketKeyCallback(SSL* ssl, unsigned char key_name[16], unsigned char* iv, EVP_CIPHER_CTX* cctx,
                      EVP_MAC_CTX* hctx, int enc) {
  HandshakeState* st = StateOf(ssl);
  if (!st) return -1;
  const ServerConfig* config = st->selected ? st->selected.get() : st->base.get();
  if (!config) return -1;
  auto keys = config->TicketKeys();
  if (!keys || keys->keys.empty()) return 0;
  if (enc) {
    // The first key seals new tickets and the others only open old ones, so a rotation has to put
    // the new key in front and keep the previous one while its tickets should still work.
    const TicketKey& key = keys->keys.front();
    // CBC needs an unpredictable IV for each ticket; 16 bytes is the AES block size.
    if (RAND_bytes(iv, 16) != 1) return -1;
    // The name travels in clear with the ticket and finds the key again on return. It must fit the
    // 16 bytes of key_name.
    std::memcpy(key_name, key.name.data(), key.name.size());
    if (EVP_EncryptInit_ex(cctx, ticketCipher(ssl), nullptr, key.aes_key.data(), iv) != 1 || !setTicketMac(hctx, key))
      return -1;
    return 1;
  }
  for (size_t i = 0; i < keys->keys.size(); i++) {
    const TicketKey& key = keys->keys[i];
    if (std::memcmp(key_name, key.name.data(), key.name.size()) != 0) continue;
    if (EVP_DecryptInit_ex(cctx, ticketCipher(ssl), nullptr, key.aes_key.data(), iv) != 1 || !setTicketMac(hctx, key))
      return -1;
    // A ticket under keys[0] answers 1, one under keys[1] answers 2 and reaches
    // ticketDecryptCallback as SSL_TICKET_SUCCESS_RENEW.
    return i == 0 ? 1 : 2;  // an older key: issue a fresh ticket
  }
  // No key has this name, for instance after it was rotated out, so the client gets a full
  // handshake.
  return 0;
}

// Tickets carry the server name they were issued for; a ticket offered on
// a connection for another name is not resumed.
int ticketGenerateCallback(SSL* ssl, void*) {
  HandshakeState* st = StateOf(ssl);
  // The prefix is stored even when the client sent no name, so such a ticket matches only another
  // connection without a name.
  std::string data(kTicketSNIPrefix);
  if (st && st->hello) data += st->hello->server_name;
  SSL_SESSION* session = SSL_get0_session(ssl);
  // OpenSSL copies the data, so the local string may go away. An answer of 0 aborts the
  // connection.
  return session && SSL_SESSION_set1_ticket_appdata(session, data.data(), data.size()) == 1 ? 1 : 0;
}

SSL_TICKET_RETURN ticketDecryptCallback(SSL* ssl, SSL_SESSION* session, const unsigned char*, size_t,
                                        SSL_TICKET_STATUS status, void*) {
  // Only a ticket that was opened goes on to the name check. An absent or unreadable one is no
  // error: it leads to a full handshake and a new ticket.
  switch (status) {
    case SSL_TICKET_SUCCESS:
    case SSL_TICKET_SUCCESS_RENEW:
      break;
    case SSL_TICKET_EMPTY:
    case SSL_TICKET_NO_DECRYPT:
      return SSL_TICKET_RETURN_IGNORE_RENEW;
    default:
      return SSL_TICKET_RETURN_ABORT;
  }
  HandshakeState* st = StateOf(ssl);
  void* data = nullptr;
  size_t len = 0;
  if (!st || !st->hello || !SSL_SESSION_get0_ticket_appdata(session, &data, &len))
    return SSL_TICKET_RETURN_IGNORE_RENEW;
  std::string_view stored(static_cast<const char*>(data), len);
  // The prefix test comes first for a second reason: data shorter than the prefix fails it, so the
  // substr past the prefix cannot throw. A ticket holding sni:a on a connection for b is ignored
  // and replaced.
  if (stored.substr(0, kTicketSNIPrefix.size()) != kTicketSNIPrefix ||
      stored.substr(kTicketSNIPrefix.size()) != st->hello->server_name)
    return SSL_TICKET_RETURN_IGNORE_RENEW;
  // A TLS 1.3 client uses a ticket once, so a resumed connection gets a
  // fresh one; TLS 1.2 tickets are renewed only when their key is old.
  if (status == SSL_TICKET_SUCCESS_RENEW || SSL_version(ssl) == TLS1_3_VERSION) return SSL_TICKET_RETURN_USE_RENEW;
  return SSL_TICKET_RETURN_USE;
}

// The callback is installed according to the context's own configuration, but the line goes to the
// selected one, which may have no key_log.
void serverKeyLogCallback(const SSL* ssl, const char* line) {
  HandshakeState* st = StateOf(ssl);
  if (st && st->selected && st->selected->Settings().key_log) st->selected->Settings().key_log(line);
}

// ---- both ----

// Replaces OpenSSL's chain check: records what the peer presented, verifies
// when the configuration asks for it, then runs the user's check.
int certVerifyCallback(X509_STORE_CTX* xctx, void*) {
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(xctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  HandshakeState* st = ssl ? StateOf(ssl) : nullptr;
  if (!st) return 0;
  bool verify = false;
  const VerifyPeerFunc* user = nullptr;
  if (st->server) {
    if (!st->selected) return 0;
    const ServerSettings& s = st->selected->Settings();
    // In the other modes the chain is not checked, though the user's function below still sees
    // what was presented.
    verify = s.client_auth == ClientAuthType::kVerifyClientCertIfGiven ||
             s.client_auth == ClientAuthType::kRequireAndVerifyClientCert;
    user = &s.verify_peer_certificate;
  } else {
    if (!st->client) return 0;
    verify = !st->client->Settings().insecure_skip_verify;
    user = &st->client->Settings().verify_peer_certificate;
  }

  // The callback can run again on one connection when it renegotiates, and results of the earlier
  // run must not mix with the new ones.
  st->presented.clear();
  st->verified_chains.clear();
  STACK_OF(X509)* untrusted = X509_STORE_CTX_get0_untrusted(xctx);
  for (int i = 0; i < sk_X509_num(untrusted); i++) {
    auto c = crypto::Certificate::FromX509(sk_X509_value(untrusted, i));
    if (c.ok()) st->presented.push_back(std::move(*c));
  }
  // With no usable entry in the list, the certificate being checked is recorded by itself.
  if (st->presented.empty())
    if (auto c = crypto::Certificate::FromX509(X509_STORE_CTX_get0_cert(xctx)); c.ok())
      st->presented.push_back(std::move(*c));

  if (verify) {
    // This also runs the verify callback set on the context, which is how the client's
    // keepServerIdentity gets its say.
    if (X509_verify_cert(xctx) != 1) {
      crypto::TakeOpenSSLErrors();
      const int code = X509_STORE_CTX_get_error(xctx);
      // OpenSSL reports only a general handshake failure, so the precise reason is kept in the
      // state.
      st->failure = Error(Sprintf("tls: failed to verify certificate: %s", X509_verify_cert_error_string(code)));
      return 0;
    }
    std::vector<crypto::Certificate> chain;
    STACK_OF(X509)* built = X509_STORE_CTX_get0_chain(xctx);
    for (int i = 0; i < sk_X509_num(built); i++)
      if (auto c = crypto::Certificate::FromX509(sk_X509_value(built, i)); c.ok()) chain.push_back(std::move(*c));
    st->verified_chains.push_back(std::move(chain));
  }
  // The user's function runs after the chain check and can only add a refusal, not undo one.
  // Without verification it gets an empty list of verified chains.
  if (*user) {
    if (Error err = (*user)(st->presented, st->verified_chains)) {
      st->failure = err;
      X509_STORE_CTX_set_error(xctx, X509_V_ERR_APPLICATION_VERIFICATION);
      return 0;
    }
  }
  // OpenSSL takes the connection's verify result from this field, so an accepted peer must not
  // leave an older error in it.
  X509_STORE_CTX_set_error(xctx, X509_V_OK);
  return 1;
}

// ---- client ----

int newSessionCallback(SSL* ssl, SSL_SESSION* session) {
  HandshakeState* st = StateOf(ssl);
  // Returning 0 tells OpenSSL that its reference was not taken, and it releases the session
  // itself. Without a key the session could not be found again.
  if (!st || !st->client || !st->client->Settings().session_cache || st->session_key.empty()) return 0;
  st->client->Settings().session_cache->Put(st->session_key, session);
  return 1;  // the cache keeps the reference
}

void clientKeyLogCallback(const SSL* ssl, const char* line) {
  HandshakeState* st = StateOf(ssl);
  if (st && st->client && st->client->Settings().key_log) st->client->Settings().key_log(line);
}

}  // namespace

// Gives null for an SSL that AttachState was not called on, so the callbacks test the result
// before using it.
HandshakeState* StateOf(const SSL* ssl) { return static_cast<HandshakeState*>(SSL_get_ex_data(ssl, stateIndex())); }

// Call this before the handshake starts. The state is not owned by the SSL and must stay alive
// while callbacks can run.
void AttachState(SSL* ssl, HandshakeState* state) { SSL_set_ex_data(ssl, stateIndex(), state); }

// The ALPN callback receives config as a bare pointer, so the configuration must outlive the
// context. The other callbacks find theirs through the HandshakeState.
void InstallServerCallbacks(SSL_CTX* ctx, const ServerConfig* config) {
  SSL_CTX_set_client_hello_cb(ctx, clientHelloCallback, nullptr);
  SSL_CTX_set_cert_cb(ctx, certCallback, nullptr);
  SSL_CTX_set_alpn_select_cb(ctx, alpnSelectCallback, const_cast<ServerConfig*>(config));
  SSL_CTX_set_tlsext_servername_callback(ctx, serverNameCallback);
  SSL_CTX_set_tlsext_status_cb(ctx, statusCallback);
  SSL_CTX_set_tlsext_ticket_key_evp_cb(ctx, ticketKeyCallback);
  SSL_CTX_set_session_ticket_cb(ctx, ticketGenerateCallback, ticketDecryptCallback, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, certVerifyCallback, nullptr);
  if (config->Settings().key_log) SSL_CTX_set_keylog_callback(ctx, serverKeyLogCallback);
}

// Fetches from the given library context. On success the SSL_CTX owns the cipher and frees it
// through freeTicketCipher; if it cannot be stored, it is freed here.
Error SetTicketCipher(SSL_CTX* ctx, OSSL_LIB_CTX* lib) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(lib, "AES-256-CBC", nullptr);
  if (!cipher) return crypto::OpenSSLError("tls: fetching the session ticket cipher");
  if (SSL_CTX_set_ex_data(ctx, ticketCipherIndex(), cipher) != 1) {
    EVP_CIPHER_free(cipher);
    return crypto::OpenSSLError("tls: keeping the session ticket cipher");
  }
  return {};
}

// The session callback fires only when the context's cache mode enables client sessions, which
// ClientConfig sets.
void InstallClientCallbacks(SSL_CTX* ctx, const ClientConfig* config) {
  SSL_CTX_set_cert_verify_callback(ctx, certVerifyCallback, nullptr);
  SSL_CTX_sess_set_new_cb(ctx, newSessionCallback);
  if (config->Settings().key_log) SSL_CTX_set_keylog_callback(ctx, clientKeyLogCallback);
}

}  // namespace ferni::lib::tls::detail
