// For tests: an issuer that signs certificate requests with a local test
// authority, with a lifetime the test chooses, counting what it issued.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "lib/crypto/certificate.h"
#include "lib/crypto/create_certificate.h"
#include "lib/crypto/test_util.h"
#include "lib/time/clock.h"
#include "morvane/issuer.h"

namespace ferni::morvane::testing {

class TestCAIssuer final : public Issuer {
 public:
  explicit TestCAIssuer(std::string issuer_key = "test-ca")
      : issuer_key_(std::move(issuer_key)), root_(lib::crypto::testing::MakeRoot("Morvane Test CA")) {}

  // Certificates issued from now on start `age` ago and last `lifetime`.
  void SetValidity(lib::Duration age, lib::Duration lifetime) {
    std::lock_guard lock(mu_);
    age_ = age;
    lifetime_ = lifetime;
  }
  // From now on Issue fails with err (none: succeeds again).
  void SetFailure(Error err) {
    std::lock_guard lock(mu_);
    failure_ = std::move(err);
  }
  int Issued() const { return issued_.load(); }
  const lib::crypto::Certificate& Root() const { return root_.cert; }
  std::string RootPEM() const { return lib::crypto::EncodeCertificatesPEM(std::span(&root_.cert, 1)); }

  Task<Result<IssuedCertificate>> Issue(Ctx, lib::crypto::CertificateRequest csr) override {
    lib::crypto::CertificateTemplate tmpl;
    {
      std::lock_guard lock(mu_);
      if (failure_) co_return failure_;
      tmpl.not_before = lib::Now().Add(lib::Duration(-age_.Nanoseconds()));
      tmpl.not_after = tmpl.not_before.Add(lifetime_);
    }
    if (Error err = csr.CheckSignature()) co_return err;
    tmpl.sans = csr.SANs();
    tmpl.key_usage = lib::crypto::kKeyUsageDigitalSignature;
    tmpl.ext_key_usage = {lib::crypto::ExtKeyUsage::kServerAuth, lib::crypto::ExtKeyUsage::kClientAuth};
    Result<lib::crypto::Certificate> leaf =
        lib::crypto::CreateCertificate(tmpl, csr.PublicKey(), root_.cert, root_.key);
    if (!leaf) co_return leaf.error();
    issued_++;
    co_return IssuedCertificate{lib::crypto::EncodeCertificatesPEM(std::span(&*leaf, 1)), R"({"ca":"test"})"};
  }
  std::string IssuerKey() const override { return issuer_key_; }

 private:
  std::string issuer_key_;
  lib::crypto::testing::Issued root_;
  std::mutex mu_;
  lib::Duration age_ = lib::kHour;
  lib::Duration lifetime_ = 90 * 24 * lib::kHour;
  Error failure_;
  std::atomic<int> issued_{0};
};

}  // namespace ferni::morvane::testing
