// Native server contexts kept per event-loop thread, in an OpenSSL library
// context of that thread's own (internal to the TLS layer). Handshakes on
// several threads that share one library context contend on its locks and
// on the reference counts of its shared algorithm objects at every step; a
// library context per thread keeps all of that thread-local, the way
// separate worker processes would. Every configuration used on a thread
// shares the thread's library context, so a handshake that switches
// configuration stays within one.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/base/error.h"

namespace ferni::lib::tls {
class CertifiedKey;
}  // namespace ferni::lib::tls

namespace ferni::lib::tls::detail {

class ThreadContexts {
 public:
  // Configures a new native context made in the given library context.
  using MakeFunc = std::function<Result<SSL_CTX*>(OSSL_LIB_CTX*)>;

  ThreadContexts();
  ~ThreadContexts();
  ThreadContexts(const ThreadContexts&) = delete;
  ThreadContexts& operator=(const ThreadContexts&) = delete;

  // The calling thread's context, made by make on first use; shared when it
  // could not be made.
  SSL_CTX* ForThisThread(const MakeFunc& make, SSL_CTX* shared);

 private:
  struct Entry {
    std::thread::id thread;
    std::shared_ptr<OSSL_LIB_CTX> lib;  // outlives ctx, and the thread if need be
    SSL_CTX* ctx = nullptr;
  };
  const uint64_t id_;  // never reused, unlike addresses
  std::mutex mu_;
  std::vector<Entry> entries_;
};

// Copies of a certificate and a key decoded in another library context;
// null on failure. The caller frees them.
X509* CopyCertificate(X509* cert, OSSL_LIB_CTX* lib);
EVP_PKEY* CopyPrivateKey(EVP_PKEY* key, OSSL_LIB_CTX* lib);

// Installs a certificate chain and its key in a native context made in lib
// (null: the shared library context). A context of its own gets copies:
// objects of the shared one would bring its locks back.
bool UseCertifiedKey(SSL_CTX* ctx, const CertifiedKey& ck, OSSL_LIB_CTX* lib);

}  // namespace ferni::lib::tls::detail
