#include "lib/crypto/certificate.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>

#include "lib/base/format.h"
#include "lib/crypto/handles.h"
#include "lib/crypto/openssl_error.h"
#include "lib/crypto/pem.h"

namespace ferni::lib::crypto {

struct Certificate::Data {
  X509Handle x509;
  std::string der;
  SHA256Digest fingerprint;
};

namespace {

Time asn1ToTime(const ASN1_TIME* t) {
  std::tm tm{};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) {
    TakeOpenSSLErrors();
    return Time();
  }
  return Time::Date(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, 0,
                    Location::UTC());
}

std::string nameDER(const X509_NAME* name) {
  const unsigned char* der = nullptr;
  size_t len = 0;
  if (!name || X509_NAME_get0_der(const_cast<X509_NAME*>(name), &der, &len) != 1) {
    TakeOpenSSLErrors();
    return {};
  }
  return std::string(reinterpret_cast<const char*>(der), len);
}

}  // namespace

Result<Certificate> Certificate::ParseDER(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Handle x509(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!x509) return OpenSSLError("parsing certificate");
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size())
    return Error("parsing certificate: trailing data");
  // Decode and cache the extensions now: later reads from many threads then
  // find them ready. A certificate whose extensions are malformed fails here.
  X509_check_purpose(x509.get(), -1, 0);
  if (X509_get_extension_flags(x509.get()) & EXFLAG_INVALID) {
    TakeOpenSSLErrors();
    return Error("parsing certificate: invalid extensions");
  }
  auto data = std::make_shared<Data>();
  data->x509 = std::move(x509);
  data->der = std::string(der);
  data->fingerprint = SHA256(der);
  Certificate c;
  c.data_ = std::move(data);
  return c;
}

Result<Certificate> Certificate::FromX509(X509* x509) {
  if (!x509) return Error("no certificate");
  unsigned char* der = nullptr;
  const int len = i2d_X509(x509, &der);
  if (len <= 0) return OpenSSLError("encoding certificate");
  OpenSSLBytes owned(der);
  X509_up_ref(x509);
  auto data = std::make_shared<Data>();
  data->x509.reset(x509);
  X509_check_purpose(x509, -1, 0);
  data->der.assign(reinterpret_cast<const char*>(der), static_cast<size_t>(len));
  data->fingerprint = SHA256(data->der);
  Certificate c;
  c.data_ = std::move(data);
  return c;
}

X509* Certificate::get() const { return data_ ? data_->x509.get() : nullptr; }

const std::string& Certificate::DER() const {
  static const std::string kEmpty;
  return data_ ? data_->der : kEmpty;
}

const SHA256Digest& Certificate::SHA256Fingerprint() const {
  static const SHA256Digest kZero{};
  return data_ ? data_->fingerprint : kZero;
}

bool Certificate::Equal(const Certificate& other) const {
  if (!data_ || !other.data_) return data_ == other.data_;
  return data_ == other.data_ || data_->der == other.data_->der;
}

DistinguishedName Certificate::Subject() const {
  return DistinguishedName::FromX509(data_ ? X509_get_subject_name(get()) : nullptr);
}

DistinguishedName Certificate::Issuer() const {
  return DistinguishedName::FromX509(data_ ? X509_get_issuer_name(get()) : nullptr);
}

std::string Certificate::RawSubject() const { return data_ ? nameDER(X509_get_subject_name(get())) : ""; }
std::string Certificate::RawIssuer() const { return data_ ? nameDER(X509_get_issuer_name(get())) : ""; }

std::string Certificate::SerialNumber() const {
  if (!data_) return "";
  BignumHandle bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(get()), nullptr));
  if (!bn) return "";
  char* dec = BN_bn2dec(bn.get());
  if (!dec) return "";
  std::string out(dec);
  OPENSSL_free(dec);
  return out;
}

std::string Certificate::SerialBytes() const {
  if (!data_) return "";
  const ASN1_INTEGER* serial = X509_get0_serialNumber(get());
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(serial)),
                     static_cast<size_t>(ASN1_STRING_length(serial)));
}

Time Certificate::NotBefore() const { return data_ ? asn1ToTime(X509_get0_notBefore(get())) : Time(); }
Time Certificate::NotAfter() const { return data_ ? asn1ToTime(X509_get0_notAfter(get())) : Time(); }

SubjectAltNames Certificate::SANs() const {
  if (!data_) return {};
  GeneralNamesHandle names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(get(), NID_subject_alt_name, nullptr, nullptr)));
  return SubjectAltNames::FromGeneralNames(names.get());
}

uint32_t Certificate::KeyUsages() const {
  if (!data_ || !(X509_get_extension_flags(get()) & EXFLAG_KUSAGE)) return 0;
  const uint32_t ku = X509_get_key_usage(get());
  static constexpr std::pair<uint32_t, uint32_t> kMap[] = {
      {KU_DIGITAL_SIGNATURE, kKeyUsageDigitalSignature}, {KU_NON_REPUDIATION, kKeyUsageContentCommitment},
      {KU_KEY_ENCIPHERMENT, kKeyUsageKeyEncipherment},   {KU_DATA_ENCIPHERMENT, kKeyUsageDataEncipherment},
      {KU_KEY_AGREEMENT, kKeyUsageKeyAgreement},         {KU_KEY_CERT_SIGN, kKeyUsageCertSign},
      {KU_CRL_SIGN, kKeyUsageCRLSign},                   {KU_ENCIPHER_ONLY, kKeyUsageEncipherOnly},
      {KU_DECIPHER_ONLY, kKeyUsageDecipherOnly},
  };
  uint32_t out = 0;
  for (auto [from, to] : kMap)
    if (ku & from) out |= to;
  return out;
}

std::vector<ExtKeyUsage> Certificate::ExtKeyUsages() const {
  std::vector<ExtKeyUsage> out;
  if (!data_) return out;
  auto* eku = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(get(), NID_ext_key_usage, nullptr, nullptr));
  if (!eku) return out;
  for (int i = 0; i < sk_ASN1_OBJECT_num(eku); i++) {
    switch (OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, i))) {
      case NID_anyExtendedKeyUsage:
        out.push_back(ExtKeyUsage::kAny);
        break;
      case NID_server_auth:
        out.push_back(ExtKeyUsage::kServerAuth);
        break;
      case NID_client_auth:
        out.push_back(ExtKeyUsage::kClientAuth);
        break;
      case NID_code_sign:
        out.push_back(ExtKeyUsage::kCodeSigning);
        break;
      case NID_email_protect:
        out.push_back(ExtKeyUsage::kEmailProtection);
        break;
      case NID_time_stamp:
        out.push_back(ExtKeyUsage::kTimeStamping);
        break;
      case NID_OCSP_sign:
        out.push_back(ExtKeyUsage::kOCSPSigning);
        break;
      default:
        break;
    }
  }
  sk_ASN1_OBJECT_pop_free(eku, ASN1_OBJECT_free);
  return out;
}

bool Certificate::IsCA() const { return data_ && (X509_get_extension_flags(get()) & EXFLAG_CA); }

PublicKey Certificate::PublicKey() const {
  return data_ ? crypto::PublicKey::Share(X509_get0_pubkey(get())) : crypto::PublicKey();
}

bool Certificate::IsSelfSigned() const { return data_ && X509_self_signed(get(), 1) == 1; }

Error Certificate::VerifyHostname(std::string_view host) const {
  if (!data_) return Error("no certificate");
  const std::string h(host.size() > 2 && host.front() == '[' && host.back() == ']' ? host.substr(1, host.size() - 2)
                                                                                   : host);
  int ok;
  if (net::ParseIP(h)) {
    ok = X509_check_ip_asc(get(), h.c_str(), 0);
  } else {
    std::string name = h;
    if (!name.empty() && name.back() == '.') name.pop_back();
    ok = X509_check_host(get(), name.data(), name.size(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr);
  }
  TakeOpenSSLErrors();
  if (ok == 1) return {};
  return Error(Sprintf("certificate is not valid for %s", h));
}

Error Certificate::CheckSignatureFrom(const Certificate& issuer) const {
  if (!data_ || !issuer) return Error("no certificate");
  EVP_PKEY* key = X509_get0_pubkey(issuer.get());
  if (!key || X509_verify(get(), key) != 1) {
    TakeOpenSSLErrors();
    return Error("certificate signature does not verify with the issuer's key");
  }
  return {};
}

Result<std::vector<Certificate>> ParseCertificatesPEM(std::string_view pem) {
  std::vector<Certificate> out;
  std::string_view rest = pem;
  while (auto block = PemDecode(rest, &rest)) {
    if (block->type != "CERTIFICATE") continue;
    auto cert = Certificate::ParseDER(block->bytes);
    if (!cert.ok()) return cert.error();
    out.push_back(std::move(*cert));
  }
  return out;
}

std::string EncodeCertificatesPEM(std::span<const Certificate> certs) {
  std::string out;
  for (const auto& c : certs) AppendPem(out, "CERTIFICATE", c.DER());
  return out;
}

}  // namespace ferni::lib::crypto
