/*
 * Parses, builds and checks PKCS #10 requests with OpenSSL, holding each as a parsed X509_REQ
 * beside its DER bytes. ParsePEM and CreateCertificateRequest both end in ParseDER, so a request
 * made here passes through the same parser as a received one. Copies of a CertificateRequest share
 * one Data, and a default-constructed request has none, which the accessors answer with null or
 * empty values. Parsing says nothing about the signature; that takes a separate call to
 * CheckSignature.
 */
#include "lib/crypto/csr.h"

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "lib/crypto/handles.h"
#include "lib/crypto/openssl_error.h"
#include "lib/crypto/pem.h"
#include "lib/crypto/x509_sign.h"

namespace ferni::lib::crypto {

struct CertificateRequest::Data {
  X509ReqHandle req;
  // The bytes as parsed, so that DER and PEM give back the input and not a fresh encoding.
  std::string der;
};

namespace {

// The DER of the TLS feature extension value holding status_request (5).
constexpr unsigned char kMustStapleValue[] = {0x30, 0x03, 0x02, 0x01, 0x05};

Result<X509ExtensionHandle> mustStapleExtension() {
  ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.5.5.7.1.24", 1);
  ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
  X509_EXTENSION* ext = nullptr;
  if (oid && value && ASN1_OCTET_STRING_set(value, kMustStapleValue, sizeof kMustStapleValue))
    ext = X509_EXTENSION_create_by_OBJ(nullptr, oid, 0, value);
  // The extension holds its own copies of oid and value, so both are freed on success too. The
  // free functions accept null, which lets one path serve every failure.
  ASN1_OBJECT_free(oid);
  ASN1_OCTET_STRING_free(value);
  if (!ext) return OpenSSLError("building must-staple extension");
  return X509ExtensionHandle(ext);
}

}  // namespace

Result<CertificateRequest> CertificateRequest::ParseDER(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509ReqHandle req(d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size())));
  if (!req) return OpenSSLError("parsing certificate request");
  // d2i_X509_REQ moves p past what it read. With a 300-byte request in a 302-byte buffer, p stops
  // two bytes short of the end and the input is refused.
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size())
    return Error("parsing certificate request: trailing data");
  auto data = std::make_shared<Data>();
  data->req = std::move(req);
  data->der = std::string(der);
  CertificateRequest r;
  r.data_ = std::move(data);
  return r;
}

Result<CertificateRequest> CertificateRequest::ParsePEM(std::string_view pem) {
  std::string_view rest = pem;
  // Blocks of other types are skipped. The first matching block settles the result, even when it
  // fails to parse.
  while (auto block = PemDecode(rest, &rest))
    if (block->type == "CERTIFICATE REQUEST" || block->type == "NEW CERTIFICATE REQUEST")
      return ParseDER(block->bytes);
  return Error("parsing certificate request: no PEM certificate request block found");
}

X509_REQ* CertificateRequest::get() const { return data_ ? data_->req.get() : nullptr; }

const std::string& CertificateRequest::DER() const {
  static const std::string kEmpty;
  return data_ ? data_->der : kEmpty;
}

std::string CertificateRequest::PEM() const { return data_ ? PemEncode("CERTIFICATE REQUEST", data_->der) : ""; }

DistinguishedName CertificateRequest::Subject() const {
  return DistinguishedName::FromX509(data_ ? X509_REQ_get_subject_name(get()) : nullptr);
}

SubjectAltNames CertificateRequest::SANs() const {
  if (!data_) return {};
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(get());
  if (!exts) {
    TakeOpenSSLErrors();
    return {};
  }
  // The decoded names are a separate object, so the extension stack can be freed before they are
  // read. names is null when no such extension is present.
  GeneralNamesHandle names(static_cast<GENERAL_NAMES*>(X509V3_get_d2i(exts, NID_subject_alt_name, nullptr, nullptr)));
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  return SubjectAltNames::FromGeneralNames(names.get());
}

PublicKey CertificateRequest::PublicKey() const {
  return data_ ? crypto::PublicKey::Share(X509_REQ_get0_pubkey(get())) : crypto::PublicKey();
}

Error CertificateRequest::CheckSignature() const {
  if (!data_) return Error("no certificate request");
  EVP_PKEY* key = X509_REQ_get0_pubkey(get());
  // X509_REQ_verify gives 0 for a mismatch and a negative value for a failure, so only 1 counts as
  // verified.
  if (!key || X509_REQ_verify(get(), key) != 1) {
    TakeOpenSSLErrors();
    return Error("certificate request signature does not verify");
  }
  return {};
}

Result<CertificateRequest> CreateCertificateRequest(const CertificateRequestTemplate& tmpl, const PrivateKey& key) {
  if (!key) return Error("creating certificate request: no key");
  X509ReqHandle req(X509_REQ_new());
  if (!req || !X509_REQ_set_version(req.get(), 0)) return OpenSSLError("creating certificate request");
  auto name = tmpl.subject.ToX509();
  if (!name.ok()) return name.error();
  if (!X509_REQ_set_subject_name(req.get(), name->get()) || !X509_REQ_set_pubkey(req.get(), key.get()))
    return OpenSSLError("creating certificate request");

  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  if (!exts) return OpenSSLError("creating certificate request");
  auto freeExts = [](STACK_OF(X509_EXTENSION)* s) { sk_X509_EXTENSION_pop_free(s, X509_EXTENSION_free); };
  std::unique_ptr<STACK_OF(X509_EXTENSION), decltype(freeExts)> owned(exts, freeExts);
  if (!tmpl.sans.empty()) {
    auto names = tmpl.sans.ToGeneralNames();
    if (!names.ok()) return names.error();
    // With an empty subject the alternative names are the only identity, and X.509 then wants the
    // extension marked critical.
    X509_EXTENSION* ext = X509V3_EXT_i2d(NID_subject_alt_name, tmpl.subject.empty() ? 1 : 0, names->get());
    if (!ext || !sk_X509_EXTENSION_push(exts, ext)) {
      X509_EXTENSION_free(ext);
      return OpenSSLError("creating certificate request");
    }
  }
  if (tmpl.must_staple) {
    auto ext = mustStapleExtension();
    if (!ext.ok()) return ext.error();
    // Until the push succeeds the handle owns the extension, afterwards the stack does. Releasing
    // it earlier would leak on failure, and not releasing it would free it twice.
    if (!sk_X509_EXTENSION_push(exts, ext->get())) return OpenSSLError("creating certificate request");
    ext->release();
  }
  if (sk_X509_EXTENSION_num(exts) > 0 && !X509_REQ_add_extensions(req.get(), exts))
    return OpenSSLError("creating certificate request");

  // Signing comes last because the signature covers the subject, key and extensions set above.
  if (X509_REQ_sign(req.get(), key.get(), detail::SignatureDigest(key)) <= 0)
    return OpenSSLError("signing certificate request");
  unsigned char* der = nullptr;
  const int len = i2d_X509_REQ(req.get(), &der);
  if (len <= 0) return OpenSSLError("encoding certificate request");
  // i2d_X509_REQ allocated this buffer. It can go on return, since ParseDER copies the bytes.
  OpenSSLBytes owned_der(der);
  return CertificateRequest::ParseDER(std::string_view(reinterpret_cast<const char*>(der), static_cast<size_t>(len)));
}

}  // namespace ferni::lib::crypto
