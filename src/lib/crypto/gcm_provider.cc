/*
 * Offers AesGcm to OpenSSL as a provider and makes library contexts that prefer it.
 * NewLibraryContext loads it next to the default provider, and the dispatch tables then lead
 * OpenSSL to the functions here, which work on one Cipher per context. A message runs through
 * init, update without an output buffer for AAD, update for the data, then final; the tag is read
 * or set through context parameters. key_set and nonce_set enforce that order. A parameter meant
 * for TLS 1.2 records moves the context to the default provider's implementation, and later calls
 * on it are forwarded there.
 */
#include "lib/crypto/gcm_provider.h"

#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>

#include <cstring>
#include <mutex>
#include <string_view>
#include <utility>

#include "lib/crypto/aes_gcm.h"

namespace ferni::lib::crypto {
namespace {

// What the provider knows of its library context.
struct Provider {
  OSSL_LIB_CTX* lib = nullptr;
  // Guards library_gcm, since contexts in several threads can share one Provider.
  std::once_flag fetched;
  EVP_CIPHER* library_gcm[2] = {nullptr, nullptr};  // the default provider's, 128 and 256
};

// The state of one cipher context. It can be copied member by member except for tls12, which it
// owns; dupCtx deals with that.
struct Cipher {
  Provider* prov;
  std::size_t keylen;  // the algorithm's
  AesGcm gcm;
  // Kept besides what gcm holds, because toTls12 may have to key the library's implementation
  // later.
  uint8_t key[32];
  uint8_t nonce[AesGcm::kNonceSize];
  uint8_t tag[AesGcm::kTagSize];
  // While opening, 0 means that no tag has been given yet, and final then fails.
  std::size_t taglen = 0;  // of the tag to check (opening), or made (sealing)
  bool key_set = false;
  bool nonce_set = false;  // and the message not finished
  // Set when final has sealed a message and cleared by the next init; getCtxParams hands out the
  // tag only in between.
  bool tag_made = false;
  int enc = 1;
  // TLS 1.2 records: the library's own implementation, with the same key.
  EVP_CIPHER_CTX* tls12 = nullptr;
};

EVP_CIPHER* libraryGcm(Provider* p, std::size_t keylen) {
  std::call_once(p->fetched, [p] {
    // The query must name the default provider. The context's own default properties prefer this
    // provider, so a plain fetch would lead back here. A failed fetch stays null, as call_once
    // does not run again.
    p->library_gcm[0] = EVP_CIPHER_fetch(p->lib, "AES-128-GCM", "provider=default");
    p->library_gcm[1] = EVP_CIPHER_fetch(p->lib, "AES-256-GCM", "provider=default");
  });
  return p->library_gcm[keylen == 32 ? 1 : 0];
}

// The parameters a context answers to. The library passes a few with every
// record, so each is told apart once, by its length before its text, rather
// than looked up by name once per parameter wanted.
enum class ParamKey { kOther, kTls12, kKeyLen, kIvLen, kAeadIvLen, kTagLen, kIv, kUpdatedIv, kTag };

// Five names share kTls12 because only their presence matters: it sends the whole call to the
// library's implementation. Names not in the table become kOther, which the callers ignore, so
// unknown parameters do not fail a call.
ParamKey keyOf(const char* key) {
  static constexpr std::pair<std::string_view, ParamKey> kKeys[] = {
      {OSSL_CIPHER_PARAM_AEAD_TAG, ParamKey::kTag},
      {OSSL_CIPHER_PARAM_KEYLEN, ParamKey::kKeyLen},
      {OSSL_CIPHER_PARAM_IVLEN, ParamKey::kIvLen},
      {OSSL_CIPHER_PARAM_AEAD_IVLEN, ParamKey::kAeadIvLen},
      {OSSL_CIPHER_PARAM_AEAD_TAGLEN, ParamKey::kTagLen},
      {OSSL_CIPHER_PARAM_IV, ParamKey::kIv},
      {OSSL_CIPHER_PARAM_UPDATED_IV, ParamKey::kUpdatedIv},
      {OSSL_CIPHER_PARAM_AEAD_TLS1_AAD, ParamKey::kTls12},
      {OSSL_CIPHER_PARAM_AEAD_TLS1_IV_FIXED, ParamKey::kTls12},
      {OSSL_CIPHER_PARAM_AEAD_TLS1_SET_IV_INV, ParamKey::kTls12},
      {OSSL_CIPHER_PARAM_AEAD_TLS1_GET_IV_GEN, ParamKey::kTls12},
      {OSSL_CIPHER_PARAM_AEAD_TLS1_AAD_PAD, ParamKey::kTls12},
  };
  const std::string_view k(key);
  for (const auto& [name, id] : kKeys)
    if (k == name) return id;
  return ParamKey::kOther;
}

// The first parameter of each kind in a call (as a lookup by name finds
// it); tls12 when one of them is for TLS 1.2 records.
template <class Param>
struct ParamsSeen {
  // kTag is the last enumerator, with value 8, so there are 9 slots. A kind added after it would
  // need this size changed.
  Param* by_key[static_cast<int>(ParamKey::kTag) + 1] = {};
  bool tls12 = false;
  explicit ParamsSeen(Param* params) {
    // The array ends at an entry with a null key. A null params is taken as an empty array.
    for (Param* p = params; p != nullptr && p->key != nullptr; ++p) {
      const ParamKey k = keyOf(p->key);
      if (k == ParamKey::kTls12) tls12 = true;
      Param*& slot = by_key[static_cast<int>(k)];
      if (slot == nullptr) slot = p;
    }
  }
  Param* operator[](ParamKey k) const { return by_key[static_cast<int>(k)]; }
};

// Hands the context over to the library's implementation for TLS 1.2.
bool toTls12(Cipher* c) {
  if (c->tls12) return true;
  EVP_CIPHER* impl = libraryGcm(c->prov, c->keylen);
  if (!impl) return false;
  c->tls12 = EVP_CIPHER_CTX_new();
  // Only what has been set is passed on. When a key came through init and the fixed nonce part
  // follows as a parameter, the key is handed over here and the nonce stays null.
  if (!c->tls12 ||
      EVP_CipherInit_ex2(c->tls12, impl, c->key_set ? c->key : nullptr, c->nonce_set ? c->nonce : nullptr, c->enc,
                         nullptr) != 1) {
    // Going back to null keeps the context on its own path and stops freeCtx from freeing the same
    // pointer again.
    EVP_CIPHER_CTX_free(c->tls12);
    c->tls12 = nullptr;
    return false;
  }
  return true;
}

// ---- the cipher's functions ----------------------------------------------

template <std::size_t KeyLen>
void* newCtx(void* provctx) {
  // OpenSSL calls this from C, so running out of memory must come back as null and not as an
  // exception.
  auto* c = new (std::nothrow) Cipher;
  if (!c) return nullptr;
  c->prov = static_cast<Provider*>(provctx);
  c->keylen = KeyLen;
  return c;
}

void freeCtx(void* vctx) {
  auto* c = static_cast<Cipher*>(vctx);
  if (!c) return;
  EVP_CIPHER_CTX_free(c->tls12);
  // OPENSSL_cleanse is not optimised away, as a plain memset just before delete could be.
  OPENSSL_cleanse(c->key, sizeof c->key);
  delete c;
}

void* dupCtx(void* vctx) {
  const auto* c = static_cast<const Cipher*>(vctx);
  auto* d = new (std::nothrow) Cipher(*c);
  if (!d) return nullptr;
  // The member copy took over c's tls12 pointer, which two freeCtx calls would free twice. The
  // duplicate gets a context of its own instead.
  d->tls12 = nullptr;
  if (c->tls12) {
    d->tls12 = EVP_CIPHER_CTX_new();
    if (!d->tls12 || EVP_CIPHER_CTX_copy(d->tls12, c->tls12) != 1) {
      freeCtx(d);
      return nullptr;
    }
  }
  return d;
}

int setCtxParams(void* vctx, const OSSL_PARAM params[]);

// Starts or prepares a message for both directions. A null key or iv means that part is not given
// in this call, so a caller can set the key once and then only a nonce per message. Parameters are
// applied after everything else.
int init(void* vctx, const unsigned char* key, std::size_t keylen, const unsigned char* iv, std::size_t ivlen,
         const OSSL_PARAM params[], int enc) {
  auto* c = static_cast<Cipher*>(vctx);
  c->enc = enc;
  if (key && keylen != c->keylen) return 0;
  if (iv && ivlen != AesGcm::kNonceSize) return 0;
  if (c->tls12) {
    if (key) {
      std::memcpy(c->key, key, keylen);
      c->key_set = true;
    }
    // The null cipher keeps the implementation that toTls12 chose.
    if (EVP_CipherInit_ex2(c->tls12, nullptr, key, iv, enc, nullptr) != 1) return 0;
    return setCtxParams(c, params);
  }
  if (key) {
    if (!c->gcm.SetKey(key, keylen)) return 0;
    std::memcpy(c->key, key, keylen);
    c->key_set = true;
  }
  if (iv) {
    std::memcpy(c->nonce, iv, ivlen);
    c->nonce_set = true;
  } else if (key) {
    c->nonce_set = false;  // a new key wants a new nonce
  }
  // Starting waits until both parts are known, whichever call brings the second one.
  if (c->key_set && c->nonce_set) c->gcm.Start(c->nonce);
  c->tag_made = false;
  // Sealing makes a whole tag; opening checks the one set for this message.
  if (enc || iv) c->taglen = enc ? AesGcm::kTagSize : 0;
  // This has to follow the reset of taglen, or a tag passed along with the init would be lost.
  return setCtxParams(c, params);
}

int encryptInit(void* c, const unsigned char* key, std::size_t keylen, const unsigned char* iv, std::size_t ivlen,
                const OSSL_PARAM params[]) {
  return init(c, key, keylen, iv, ivlen, params, 1);
}

int decryptInit(void* c, const unsigned char* key, std::size_t keylen, const unsigned char* iv, std::size_t ivlen,
                const OSSL_PARAM params[]) {
  return init(c, key, keylen, iv, ivlen, params, 0);
}

int update(void* vctx, unsigned char* out, std::size_t* outl, std::size_t outsize, const unsigned char* in,
           std::size_t inl) {
  auto* c = static_cast<Cipher*>(vctx);
  if (c->tls12) {
    int n = 0;
    // EVP_CipherUpdate takes an int, so a longer input is refused here; the cast would otherwise
    // change its length.
    if (inl > static_cast<std::size_t>(INT32_MAX)) return 0;
    if (EVP_CipherUpdate(c->tls12, out, &n, in, static_cast<int>(inl)) != 1) return 0;
    *outl = static_cast<std::size_t>(n);
    return 1;
  }
  *outl = 0;
  // final clears nonce_set, so this also refuses data after the end of a message.
  if (!c->key_set || !c->nonce_set) return 0;
  if (inl == 0) return 1;
  // A null out is how EVP callers mark AAD. The length is reported as consumed although nothing is
  // written.
  if (!out) {
    if (!c->gcm.Aad(in, inl)) return 0;
    *outl = inl;
    return 1;
  }
  // Output is exactly as long as the input and nothing is held back for final, so inl bytes of
  // room are enough.
  if (outsize < inl) return 0;
  if (c->enc) {
    c->gcm.Encrypt(in, out, inl);
  } else {
    // The plain text leaves before the tag has been checked. Callers must not act on it until
    // final returns 1.
    c->gcm.Decrypt(in, out, inl);
  }
  *outl = inl;
  return 1;
}

int final(void* vctx, unsigned char* out, std::size_t* outl, std::size_t) {
  auto* c = static_cast<Cipher*>(vctx);
  if (c->tls12) {
    int n = 0;
    if (EVP_CipherFinal_ex(c->tls12, out, &n) != 1) return 0;
    *outl = static_cast<std::size_t>(n);
    return 1;
  }
  *outl = 0;
  if (!c->key_set || !c->nonce_set) return 0;
  c->nonce_set = false;  // a nonce seals one message
  uint8_t tag[AesGcm::kTagSize];
  c->gcm.Finish(tag);
  if (c->enc) {
    std::memcpy(c->tag, tag, sizeof tag);
    c->tag_made = true;
    return 1;
  }
  // The length test is needed because comparing zero bytes counts as equal, which would accept a
  // message with no tag set. CRYPTO_memcmp takes the same time wherever the bytes differ. A
  // 12-byte tag is compared with the first 12 bytes of the computed one.
  const bool ok = c->taglen > 0 && CRYPTO_memcmp(tag, c->tag, c->taglen) == 0;
  OPENSSL_cleanse(tag, sizeof tag);
  return ok ? 1 : 0;
}

// One call for the whole of what EVP_Cipher asks: AAD without out, the end
// without in.
int cipher(void* vctx, unsigned char* out, std::size_t* outl, std::size_t outsize, const unsigned char* in,
           std::size_t inl) {
  auto* c = static_cast<Cipher*>(vctx);
  if (c->tls12) {
    if (inl > static_cast<std::size_t>(INT32_MAX)) return 0;
    // Here the result is a byte count and a negative value means failure, unlike the 1 or 0 of
    // EVP_CipherUpdate. Zero is a valid count.
    const int n = EVP_Cipher(c->tls12, out, in, static_cast<unsigned>(inl));
    if (n < 0) return 0;
    *outl = static_cast<std::size_t>(n);
    return 1;
  }
  if (!in) return final(vctx, out, outl, outsize);
  return update(vctx, out, outl, outsize, in, inl);
}

// Describes the algorithm, not a context, and fills in only the entries the caller asked for.
int getParams(OSSL_PARAM params[], std::size_t keylen) {
  OSSL_PARAM* p;
  if ((p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_MODE)) && !OSSL_PARAM_set_uint(p, EVP_CIPH_GCM_MODE)) return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_KEYLEN)) && !OSSL_PARAM_set_size_t(p, keylen)) return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_IVLEN)) && !OSSL_PARAM_set_size_t(p, AesGcm::kNonceSize))
    return 0;
  // A block size of 1 makes EVP treat this as a stream cipher, with no padding to whole blocks.
  if ((p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_BLOCK_SIZE)) && !OSSL_PARAM_set_size_t(p, 1)) return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_AEAD)) && !OSSL_PARAM_set_int(p, 1)) return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_CUSTOM_IV)) && !OSSL_PARAM_set_int(p, 1)) return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_CTS)) && !OSSL_PARAM_set_int(p, 0)) return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_TLS1_MULTIBLOCK)) && !OSSL_PARAM_set_int(p, 0)) return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_HAS_RAND_KEY)) && !OSSL_PARAM_set_int(p, 0)) return 0;
  return 1;
}

// OpenSSL passes no context to this function, so the key length has to be part of the function
// itself.
template <std::size_t KeyLen>
int getParamsOf(OSSL_PARAM params[]) {
  return getParams(params, KeyLen);
}

// Lists the names getParams answers; the two have to be kept in step.
const OSSL_PARAM* gettableParams(void*) {
  static const OSSL_PARAM table[] = {
      OSSL_PARAM_uint(OSSL_CIPHER_PARAM_MODE, nullptr),
      OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_KEYLEN, nullptr),
      OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_IVLEN, nullptr),
      OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_BLOCK_SIZE, nullptr),
      OSSL_PARAM_int(OSSL_CIPHER_PARAM_AEAD, nullptr),
      OSSL_PARAM_int(OSSL_CIPHER_PARAM_CUSTOM_IV, nullptr),
      OSSL_PARAM_int(OSSL_CIPHER_PARAM_CTS, nullptr),
      OSSL_PARAM_int(OSSL_CIPHER_PARAM_TLS1_MULTIBLOCK, nullptr),
      OSSL_PARAM_int(OSSL_CIPHER_PARAM_HAS_RAND_KEY, nullptr),
      OSSL_PARAM_END,
  };
  return table;
}

int getCtxParams(void* vctx, OSSL_PARAM params[]) {
  auto* c = static_cast<Cipher*>(vctx);
  if (c->tls12) return EVP_CIPHER_CTX_get_params(c->tls12, params);
  const ParamsSeen<OSSL_PARAM> seen(params);
  // One TLS 1.2 name sends the whole array to the library's implementation, including the ordinary
  // entries in it.
  if (seen.tls12) return toTls12(c) ? EVP_CIPHER_CTX_get_params(c->tls12, params) : 0;
  OSSL_PARAM* p;
  if ((p = seen[ParamKey::kKeyLen]) && !OSSL_PARAM_set_size_t(p, c->keylen)) return 0;
  if ((p = seen[ParamKey::kIvLen]) && !OSSL_PARAM_set_size_t(p, AesGcm::kNonceSize)) return 0;
  // Before a tag length is known, the full tag size is reported.
  if ((p = seen[ParamKey::kTagLen]) && !OSSL_PARAM_set_size_t(p, c->taglen ? c->taglen : AesGcm::kTagSize)) return 0;
  for (const ParamKey k : {ParamKey::kIv, ParamKey::kUpdatedIv}) {
    // The caller may want the nonce copied into its buffer or a pointer to it. The second form
    // points into this context and is good only while the context lives.
    if ((p = seen[k]) && !OSSL_PARAM_set_octet_string(p, c->nonce, sizeof c->nonce) &&
        !OSSL_PARAM_set_octet_ptr(p, c->nonce, sizeof c->nonce)) {
      return 0;
    }
  }
  if ((p = seen[ParamKey::kTag])) {
    // Only a sealed message's, and no longer than it is.
    if (!c->enc || !c->tag_made || p->data_size == 0 || p->data_size > AesGcm::kTagSize) return 0;
    // The caller's buffer size picks the length: asking for 12 bytes gives the first 12 of the
    // tag.
    if (!OSSL_PARAM_set_octet_string(p, c->tag, p->data_size)) return 0;
  }
  return 1;
}

int setCtxParams(void* vctx, const OSSL_PARAM params[]) {
  auto* c = static_cast<Cipher*>(vctx);
  if (params == nullptr) return 1;
  if (c->tls12) return EVP_CIPHER_CTX_set_params(c->tls12, params);
  const ParamsSeen<const OSSL_PARAM> seen(params);
  if (seen.tls12) return toTls12(c) ? EVP_CIPHER_CTX_set_params(c->tls12, params) : 0;
  const OSSL_PARAM* p;
  if ((p = seen[ParamKey::kTag])) {
    if (p->data_type != OSSL_PARAM_OCTET_STRING || p->data_size == 0 || p->data_size > AesGcm::kTagSize) return 0;
    // A tag entry without data sets only the length.
    if (p->data) {
      if (c->enc) return 0;  // a tag to check is for opening
      std::memcpy(c->tag, p->data, p->data_size);
    }
    c->taglen = p->data_size;
  }
  // The nonce length is fixed. Setting it to the value it already has succeeds, because callers do
  // so routinely, and any other value fails.
  if ((p = seen[ParamKey::kAeadIvLen])) {
    std::size_t n = 0;
    if (!OSSL_PARAM_get_size_t(p, &n) || n != AesGcm::kNonceSize) return 0;
  }
  if ((p = seen[ParamKey::kKeyLen])) {
    std::size_t n = 0;
    if (!OSSL_PARAM_get_size_t(p, &n) || n != c->keylen) return 0;
  }
  return 1;
}

// The TLS 1.2 names appear here although the library's implementation answers them, since the
// request reaches this provider first.
const OSSL_PARAM* gettableCtxParams(void*, void*) {
  static const OSSL_PARAM table[] = {
      OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_KEYLEN, nullptr),
      OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_IVLEN, nullptr),
      OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_AEAD_TAGLEN, nullptr),
      OSSL_PARAM_octet_string(OSSL_CIPHER_PARAM_IV, nullptr, 0),
      OSSL_PARAM_octet_string(OSSL_CIPHER_PARAM_UPDATED_IV, nullptr, 0),
      OSSL_PARAM_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, nullptr, 0),
      OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_AEAD_TLS1_AAD_PAD, nullptr),
      OSSL_PARAM_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_GET_IV_GEN, nullptr, 0),
      OSSL_PARAM_END,
  };
  return table;
}

const OSSL_PARAM* settableCtxParams(void*, void*) {
  static const OSSL_PARAM table[] = {
      OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_AEAD_IVLEN, nullptr),
      OSSL_PARAM_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, nullptr, 0),
      OSSL_PARAM_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_AAD, nullptr, 0),
      OSSL_PARAM_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_IV_FIXED, nullptr, 0),
      OSSL_PARAM_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_SET_IV_INV, nullptr, 0),
      OSSL_PARAM_END,
  };
  return table;
}

using Fn = void (*)(void);

// One table per key length; only newCtx and getParamsOf differ between them. The entry with id 0
// ends the table.
template <std::size_t KeyLen>
const OSSL_DISPATCH kCipherFunctions[] = {
    {OSSL_FUNC_CIPHER_NEWCTX, reinterpret_cast<Fn>(newCtx<KeyLen>)},
    {OSSL_FUNC_CIPHER_FREECTX, reinterpret_cast<Fn>(freeCtx)},
    {OSSL_FUNC_CIPHER_DUPCTX, reinterpret_cast<Fn>(dupCtx)},
    {OSSL_FUNC_CIPHER_ENCRYPT_INIT, reinterpret_cast<Fn>(encryptInit)},
    {OSSL_FUNC_CIPHER_DECRYPT_INIT, reinterpret_cast<Fn>(decryptInit)},
    {OSSL_FUNC_CIPHER_UPDATE, reinterpret_cast<Fn>(update)},
    {OSSL_FUNC_CIPHER_FINAL, reinterpret_cast<Fn>(final)},
    {OSSL_FUNC_CIPHER_CIPHER, reinterpret_cast<Fn>(cipher)},
    {OSSL_FUNC_CIPHER_GET_PARAMS, reinterpret_cast<Fn>(getParamsOf<KeyLen>)},
    {OSSL_FUNC_CIPHER_GET_CTX_PARAMS, reinterpret_cast<Fn>(getCtxParams)},
    {OSSL_FUNC_CIPHER_SET_CTX_PARAMS, reinterpret_cast<Fn>(setCtxParams)},
    {OSSL_FUNC_CIPHER_GETTABLE_PARAMS, reinterpret_cast<Fn>(gettableParams)},
    {OSSL_FUNC_CIPHER_GETTABLE_CTX_PARAMS, reinterpret_cast<Fn>(gettableCtxParams)},
    {OSSL_FUNC_CIPHER_SETTABLE_CTX_PARAMS, reinterpret_cast<Fn>(settableCtxParams)},
    {0, nullptr},
};

// ---- the provider ---------------------------------------------------------

// The names the default provider gives the same algorithms.
const OSSL_ALGORITHM kCiphers[] = {
    {"AES-128-GCM:id-aes128-GCM:2.16.840.1.101.3.4.1.6", "provider=ferni-aes-gcm", kCipherFunctions<16>,
     "AES-128-GCM on vector AES"},
    {"AES-256-GCM:id-aes256-GCM:2.16.840.1.101.3.4.1.46", "provider=ferni-aes-gcm", kCipherFunctions<32>,
     "AES-256-GCM on vector AES"},
    {nullptr, nullptr, nullptr, nullptr},
};

// Clearing no_cache lets OpenSSL keep the answer, which holds because the table is static and does
// not change.
const OSSL_ALGORITHM* queryOperation(void*, int operation_id, int* no_cache) {
  *no_cache = 0;
  return operation_id == OSSL_OP_CIPHER ? kCiphers : nullptr;
}

void teardown(void* provctx) {
  auto* p = static_cast<Provider*>(provctx);
  // A slot is null when no context ever needed TLS 1.2, and EVP_CIPHER_free accepts that.
  EVP_CIPHER_free(p->library_gcm[0]);
  EVP_CIPHER_free(p->library_gcm[1]);
  delete p;
}

const OSSL_DISPATCH kProviderFunctions[] = {
    {OSSL_FUNC_PROVIDER_QUERY_OPERATION, reinterpret_cast<Fn>(queryOperation)},
    {OSSL_FUNC_PROVIDER_TEARDOWN, reinterpret_cast<Fn>(teardown)},
    {0, nullptr},
};

int providerInit(const OSSL_CORE_HANDLE* handle, const OSSL_DISPATCH* in, const OSSL_DISPATCH** out,
                 void** provctx) {
  OSSL_FUNC_core_get_libctx_fn* getLibctx = nullptr;
  for (; in->function_id != 0; ++in) {
    if (in->function_id == OSSL_FUNC_CORE_GET_LIBCTX) getLibctx = OSSL_FUNC_core_get_libctx(in);
  }
  // Without the library context, libraryGcm could not fetch the default provider's ciphers from
  // the right place.
  if (!getLibctx) return 0;
  auto* p = new (std::nothrow) Provider;
  if (!p) return 0;
  // A built-in provider's core context is its library context.
  p->lib = reinterpret_cast<OSSL_LIB_CTX*>(getLibctx(handle));
  *provctx = p;
  *out = kProviderFunctions;
  return 1;
}

}  // namespace

std::shared_ptr<OSSL_LIB_CTX> NewLibraryContext() {
  OSSL_LIB_CTX* lib = OSSL_LIB_CTX_new();
  if (!lib) return nullptr;
  // Without processor support, or when registering fails, the caller still gets a plain context
  // and not null.
  if (!AesGcm::Supported() || OSSL_PROVIDER_add_builtin(lib, kVectorGcmProvider, providerInit) != 1)
    return std::shared_ptr<OSSL_LIB_CTX>(lib, OSSL_LIB_CTX_free);
  // Loading a provider stops the default one from loading by itself.
  OSSL_PROVIDER* library = OSSL_PROVIDER_load(lib, "default");
  OSSL_PROVIDER* ours = library ? OSSL_PROVIDER_load(lib, kVectorGcmProvider) : nullptr;
  // The question mark makes the property a preference. AES-GCM fetches find ours, while
  // AES-256-CBC, which we do not offer, still comes from the default provider.
  if (!ours || EVP_set_default_properties(lib, "?provider=ferni-aes-gcm") != 1) {
    if (ours) OSSL_PROVIDER_unload(ours);
    if (library) OSSL_PROVIDER_unload(library);
    return std::shared_ptr<OSSL_LIB_CTX>(lib, OSSL_LIB_CTX_free);
  }
  // The providers were loaded into this context, so they are unloaded before it is freed, the last
  // loaded first.
  return std::shared_ptr<OSSL_LIB_CTX>(lib, [library, ours](OSSL_LIB_CTX* l) {
    OSSL_PROVIDER_unload(ours);
    OSSL_PROVIDER_unload(library);
    OSSL_LIB_CTX_free(l);
  });
}

}  // namespace ferni::lib::crypto
