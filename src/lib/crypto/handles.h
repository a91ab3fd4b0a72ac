// Owning pointers over OpenSSL handles, so that no path leaks one.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace ferni::lib::crypto {

namespace detail {
// The free function is a template argument rather than a stored pointer, so the deleter has no
// state. It must have exactly the type void(T*), which is why a call that needs a second argument
// or is a macro gets a wrapper below.
template <class T, void (*Free)(T*)>
struct Deleter {
  // unique_ptr skips the deleter for a null pointer, so Free is not reached for an empty handle.
  void operator()(T* p) const { Free(p); }
};
// Frees each certificate and then the stack, so the handle must own the elements too; a stack of
// borrowed certificates would release them once too often.
inline void FreeX509Stack(STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }
inline void FreeGeneralNames(GENERAL_NAMES* n) { GENERAL_NAMES_free(n); }
// Frees the whole chain starting at b, so a BIO pushed onto it must not also sit in a handle of
// its own.
inline void FreeBio(BIO* b) { BIO_free_all(b); }
// OPENSSL_free is a macro and cannot be a template argument.
inline void FreeOpenSSLBytes(unsigned char* p) { OPENSSL_free(p); }
}  // namespace detail

using PKeyHandle = std::unique_ptr<EVP_PKEY, detail::Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PKeyCtxHandle = std::unique_ptr<EVP_PKEY_CTX, detail::Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtxHandle = std::unique_ptr<EVP_MD_CTX, detail::Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using X509Handle = std::unique_ptr<X509, detail::Deleter<X509, X509_free>>;
using X509ReqHandle = std::unique_ptr<X509_REQ, detail::Deleter<X509_REQ, X509_REQ_free>>;
using X509NameHandle = std::unique_ptr<X509_NAME, detail::Deleter<X509_NAME, X509_NAME_free>>;
using X509StoreHandle = std::unique_ptr<X509_STORE, detail::Deleter<X509_STORE, X509_STORE_free>>;
using X509StoreCtxHandle = std::unique_ptr<X509_STORE_CTX, detail::Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;
using X509ExtensionHandle = std::unique_ptr<X509_EXTENSION, detail::Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using X509StackHandle = std::unique_ptr<STACK_OF(X509), detail::Deleter<STACK_OF(X509), detail::FreeX509Stack>>;
using GeneralNamesHandle = std::unique_ptr<GENERAL_NAMES, detail::Deleter<GENERAL_NAMES, detail::FreeGeneralNames>>;
using BioHandle = std::unique_ptr<BIO, detail::Deleter<BIO, detail::FreeBio>>;
using BignumHandle = std::unique_ptr<BIGNUM, detail::Deleter<BIGNUM, BN_free>>;
using Asn1IntegerHandle = std::unique_ptr<ASN1_INTEGER, detail::Deleter<ASN1_INTEGER, ASN1_INTEGER_free>>;
using Asn1TimeHandle = std::unique_ptr<ASN1_TIME, detail::Deleter<ASN1_TIME, ASN1_TIME_free>>;
using OpenSSLBytes = std::unique_ptr<unsigned char, detail::Deleter<unsigned char, detail::FreeOpenSSLBytes>>;

}  // namespace ferni::lib::crypto
