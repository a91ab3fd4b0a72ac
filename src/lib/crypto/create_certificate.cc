#include "lib/crypto/create_certificate.h"

#include <openssl/bn.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "lib/base/format.h"
#include "lib/base/random.h"
#include "lib/crypto/handles.h"
#include "lib/crypto/openssl_error.h"
#include "lib/crypto/x509_sign.h"

namespace ferni::lib::crypto {

namespace {

Error addConfExtension(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
  if (!ext) return OpenSSLError(Sprintf("building extension %s", OBJ_nid2sn(nid)));
  const int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (!ok) return OpenSSLError("adding extension");
  return {};
}

std::string keyUsageText(uint32_t ku) {
  static constexpr std::pair<uint32_t, const char*> kNames[] = {
      {kKeyUsageDigitalSignature, "digitalSignature"}, {kKeyUsageContentCommitment, "nonRepudiation"},
      {kKeyUsageKeyEncipherment, "keyEncipherment"},   {kKeyUsageDataEncipherment, "dataEncipherment"},
      {kKeyUsageKeyAgreement, "keyAgreement"},         {kKeyUsageCertSign, "keyCertSign"},
      {kKeyUsageCRLSign, "cRLSign"},                   {kKeyUsageEncipherOnly, "encipherOnly"},
      {kKeyUsageDecipherOnly, "decipherOnly"},
  };
  std::string out = "critical";
  for (auto [bit, name] : kNames)
    if (ku & bit) {
      out += ',';
      out += name;
    }
  return out;
}

std::string extKeyUsageText(const std::vector<ExtKeyUsage>& ekus) {
  std::string out;
  for (ExtKeyUsage e : ekus) {
    if (!out.empty()) out += ',';
    switch (e) {
      case ExtKeyUsage::kAny:
        out += "anyExtendedKeyUsage";
        break;
      case ExtKeyUsage::kServerAuth:
        out += "serverAuth";
        break;
      case ExtKeyUsage::kClientAuth:
        out += "clientAuth";
        break;
      case ExtKeyUsage::kCodeSigning:
        out += "codeSigning";
        break;
      case ExtKeyUsage::kEmailProtection:
        out += "emailProtection";
        break;
      case ExtKeyUsage::kTimeStamping:
        out += "timeStamping";
        break;
      case ExtKeyUsage::kOCSPSigning:
        out += "OCSPSigning";
        break;
    }
  }
  return out;
}

Error setTime(ASN1_TIME* field, const Time& t) {
  if (!ASN1_TIME_set(field, static_cast<time_t>(t.Unix()))) return OpenSSLError("setting certificate validity");
  return {};
}

}  // namespace

Result<Certificate> CreateCertificate(const CertificateTemplate& tmpl, const PublicKey& subject_key,
                                      const Certificate& issuer, const PrivateKey& signer) {
  if (!subject_key || !signer) return Error("creating certificate: missing key");
  if (tmpl.not_after.Before(tmpl.not_before)) return Error("creating certificate: not_after is before not_before");
  X509Handle cert(X509_new());
  if (!cert || !X509_set_version(cert.get(), X509_VERSION_3)) return OpenSSLError("creating certificate");

  std::string serial = tmpl.serial;
  if (serial.empty()) {
    auto random = CryptoRandBytes(16);
    if (!random.ok()) return random.error();
    serial = std::move(*random);
    serial[0] = static_cast<char>(serial[0] & 0x7f);
  }
  BignumHandle bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(serial.data()), static_cast<int>(serial.size()), nullptr));
  if (!bn || BN_is_zero(bn.get())) return Error("creating certificate: the serial number must be positive");
  if (!BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()))) return OpenSSLError("setting serial number");

  auto subject = tmpl.subject.ToX509();
  if (!subject.ok()) return subject.error();
  if (!X509_set_subject_name(cert.get(), subject->get()) ||
      !X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer.get()) : subject->get()) ||
      !X509_set_pubkey(cert.get(), subject_key.get()))
    return OpenSSLError("creating certificate");
  if (Error err = setTime(X509_getm_notBefore(cert.get()), tmpl.not_before)) return err;
  if (Error err = setTime(X509_getm_notAfter(cert.get()), tmpl.not_after)) return err;

  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer ? issuer.get() : cert.get(), cert.get(), nullptr, nullptr, 0);
  std::string bc = tmpl.is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE";
  if (tmpl.is_ca && tmpl.max_path_len >= 0) bc += Sprintf(",pathlen:%d", tmpl.max_path_len);
  if (Error err = addConfExtension(cert.get(), &ctx, NID_basic_constraints, bc)) return err;
  if (tmpl.key_usage != 0)
    if (Error err = addConfExtension(cert.get(), &ctx, NID_key_usage, keyUsageText(tmpl.key_usage))) return err;
  if (!tmpl.ext_key_usage.empty())
    if (Error err = addConfExtension(cert.get(), &ctx, NID_ext_key_usage, extKeyUsageText(tmpl.ext_key_usage)))
      return err;
  if (Error err = addConfExtension(cert.get(), &ctx, NID_subject_key_identifier, "hash")) return err;
  if (issuer || !tmpl.is_ca)
    if (Error err = addConfExtension(cert.get(), &ctx, NID_authority_key_identifier, "keyid")) return err;
  if (!tmpl.sans.empty()) {
    auto names = tmpl.sans.ToGeneralNames();
    if (!names.ok()) return names.error();
    if (X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names->get(), tmpl.subject.empty() ? 1 : 0,
                      X509V3_ADD_DEFAULT) != 1)
      return OpenSSLError("adding subject alternative names");
  }
  if (tmpl.must_staple)
    if (Error err = addConfExtension(cert.get(), &ctx, NID_tlsfeature, "status_request")) return err;

  if (X509_sign(cert.get(), signer.get(), detail::SignatureDigest(signer)) <= 0)
    return OpenSSLError("signing certificate");
  return Certificate::FromX509(cert.get());
}

}  // namespace ferni::lib::crypto
