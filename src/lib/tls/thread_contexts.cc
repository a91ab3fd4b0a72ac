/*
 * Finds or builds the SSL_CTX that a ThreadContexts keeps for the calling thread. ForThisThread
 * looks in a small thread-local cache, then in the object's own list under its mutex, and only
 * then calls make with the thread's library context. The list owns the contexts; the cache holds
 * bare pointers matched by owner id. Certificates and keys are carried between library contexts by
 * encoding them to DER and decoding them again.
 */
#include "lib/tls/thread_contexts.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <utility>

#include "lib/crypto/gcm_provider.h"
#include "lib/crypto/openssl_error.h"
#include "lib/tls/certified_key.h"

namespace ferni::lib::tls::detail {

namespace {

std::atomic<uint64_t> next_id{1};

// Per thread: which context each owner gave this thread, found without a lock.
struct CacheEntry {
  uint64_t owner;
  SSL_CTX* ctx;
};
// A thread that uses more than 32 configurations drops its oldest entry; that context is then
// found again in entries_ under the lock, not rebuilt.
constexpr std::size_t kMaxCached = 32;
thread_local std::vector<CacheEntry> thread_cache;

// The calling thread's library context (null when it could not be made),
// its records sealed with the vector AES-GCM where the processor has it.
const std::shared_ptr<OSSL_LIB_CTX>& threadLibrary() {
  thread_local const std::shared_ptr<OSSL_LIB_CTX> lib = crypto::NewLibraryContext();
  return lib;
}

}  // namespace

ThreadContexts::ThreadContexts() : id_(next_id.fetch_add(1, std::memory_order_relaxed)) {}

ThreadContexts::~ThreadContexts() {
  for (Entry& e : entries_) SSL_CTX_free(e.ctx);  // before their library contexts go
}

SSL_CTX* ThreadContexts::ForThisThread(const MakeFunc& make, SSL_CTX* shared) {
  for (const CacheEntry& c : thread_cache)
    if (c.owner == id_) return c.ctx;
  SSL_CTX* ctx = nullptr;
  {
    // make runs with the lock held, so it must not call back into this object.
    std::lock_guard lock(mu_);
    const auto self = std::this_thread::get_id();
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.thread == self; });
    if (it != entries_.end()) {
      ctx = it->ctx;
    } else {
      const std::shared_ptr<OSSL_LIB_CTX>& lib = threadLibrary();
      // Neither fallback to shared is recorded, so the thread's next call tries again.
      if (!lib) return shared;
      Result<SSL_CTX*> made = make(lib.get());
      if (!made.ok()) {
        crypto::TakeOpenSSLErrors();
        return shared;
      }
      ctx = *made;
      entries_.push_back(Entry{self, lib, ctx});
    }
  }
  // Entries of configurations gone stay until pushed out; their ids never match again.
  if (thread_cache.size() >= kMaxCached) thread_cache.erase(thread_cache.begin());
  thread_cache.push_back(CacheEntry{id_, ctx});
  return ctx;
}

X509* CopyCertificate(X509* cert, OSSL_LIB_CTX* lib) {
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert, &der);
  if (n <= 0) return nullptr;
  // d2i_X509 takes no library context, so it decodes into an object already tied to lib. It also
  // advances p, which is why der keeps the start of the buffer for freeing.
  X509* out = X509_new_ex(lib, nullptr);
  const unsigned char* p = der;
  if (out && !d2i_X509(&out, &p, n)) {
    X509_free(out);
    out = nullptr;
  }
  OPENSSL_free(der);
  return out;
}

EVP_PKEY* CopyPrivateKey(EVP_PKEY* key, OSSL_LIB_CTX* lib) {
  unsigned char* der = nullptr;
  const int n = i2d_PrivateKey(key, &der);
  if (n <= 0) return nullptr;
  const unsigned char* p = der;
  EVP_PKEY* out = d2i_AutoPrivateKey_ex(nullptr, &p, n, lib, nullptr);
  // Wipes the unencrypted key before releasing it.
  OPENSSL_clear_free(der, static_cast<size_t>(n));
  return out;
}

bool UseCertifiedKey(SSL_CTX* ctx, const CertifiedKey& ck, OSSL_LIB_CTX* lib) {
  if (!lib) return SSL_CTX_use_cert_and_key(ctx, ck.Leaf().get(), ck.Key().get(), ck.Intermediates(), 1) == 1;
  X509* leaf = CopyCertificate(ck.Leaf().get(), lib);
  EVP_PKEY* key = CopyPrivateKey(ck.Key().get(), lib);
  STACK_OF(X509)* chain = sk_X509_new_null();
  bool ok = leaf && key && chain;
  for (std::size_t i = 1; ok && i < ck.Chain().size(); ++i) {
    X509* c = CopyCertificate(ck.Chain()[i].get(), lib);
    ok = c && sk_X509_push(chain, c) > 0;
    // Certificates already pushed are freed with the chain; one that was not pushed has no other
    // owner.
    if (!ok) X509_free(c);
  }
  ok = ok && SSL_CTX_use_cert_and_key(ctx, leaf, key, chain, 1) == 1;
  // OpenSSL took its own references on success, so the copies are released either way; these calls
  // accept null.
  X509_free(leaf);
  EVP_PKEY_free(key);
  sk_X509_pop_free(chain, X509_free);
  return ok;
}

}  // namespace ferni::lib::tls::detail
