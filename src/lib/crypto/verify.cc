/*
 * Builds a certificate chain with OpenSSL, verifies it and returns it leaf first. Roots come from
 * the options or else from the system store, and intermediates go into a separate untrusted stack
 * that can only fill the gap between leaf and root. Time, purpose and host are set after the
 * context is initialised and before X509_verify_cert, which checks them together with the chain. A
 * failed verification carries OpenSSL's code as payload, while setup failures are plain errors.
 */
#include "lib/crypto/verify.h"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>

#include "lib/base/format.h"
#include "lib/crypto/handles.h"
#include "lib/crypto/openssl_error.h"

namespace ferni::lib::crypto {

Result<std::vector<Certificate>> VerifyChain(const Certificate& leaf, const VerifyOptions& opts) {
  if (!leaf) return Error("verifying certificate: no certificate");
  const CertPool* roots = opts.roots;
  // Shares ownership of the system pool until the function returns, since roots is only a raw
  // pointer into it.
  std::shared_ptr<const CertPool> system;
  if (!roots) {
    auto sys = CertPool::System();
    if (!sys.ok()) return sys.error();
    system = *sys;
    roots = system.get();
  }
  X509StackHandle untrusted(sk_X509_new_null());
  if (!untrusted) return OpenSSLError("verifying certificate");
  for (const auto& c : opts.intermediates) {
    if (!c) continue;
    if (!sk_X509_push(untrusted.get(), c.get())) return OpenSSLError("verifying certificate");
    // The push stores the pointer without taking a reference, so one is added here; doing so after
    // the push leaves the count unchanged when it fails.
    X509_up_ref(c.get());
  }
  X509StoreCtxHandle ctx(X509_STORE_CTX_new());
  // The context borrows the leaf and the untrusted stack, so they must outlive it; untrusted is
  // declared earlier and is therefore destroyed later.
  if (!ctx || !X509_STORE_CTX_init(ctx.get(), roots->Store(), leaf.get(), untrusted.get()))
    return OpenSSLError("verifying certificate");
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  if (!opts.current_time.IsZero()) X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(opts.current_time.Unix()));
  const bool any = std::find(opts.key_usages.begin(), opts.key_usages.end(), ExtKeyUsage::kAny) != opts.key_usages.end();
  if (!any) {
    int purpose = X509_PURPOSE_SSL_SERVER;
    if (!opts.key_usages.empty()) {
      // Only the first entry counts: {kClientAuth, kServerAuth} is checked as a client
      // certificate.
      switch (opts.key_usages.front()) {
        case ExtKeyUsage::kClientAuth:
          purpose = X509_PURPOSE_SSL_CLIENT;
          break;
        case ExtKeyUsage::kEmailProtection:
          purpose = X509_PURPOSE_SMIME_SIGN;
          break;
        case ExtKeyUsage::kTimeStamping:
          purpose = X509_PURPOSE_TIMESTAMP_SIGN;
          break;
        case ExtKeyUsage::kOCSPSigning:
          purpose = X509_PURPOSE_OCSP_HELPER;
          break;
        default:
          purpose = X509_PURPOSE_SSL_SERVER;
          break;
      }
    }
    X509_STORE_CTX_set_purpose(ctx.get(), purpose);
  }
  if (!opts.hostname.empty()) {
    std::string host = opts.hostname;
    // Strips the brackets of an IPv6 literal as written in URLs: "[::1]" becomes "::1".
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // An IP address has to match an IP entry of the certificate, so it takes a different check
    // from DNS names.
    if (net::ParseIP(host)) {
      X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    } else {
      // A wildcard must be a whole label: "*.example.com" can match, "w*.example.com" cannot.
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(param, host.data(), host.size());
    }
  }
  if (X509_verify_cert(ctx.get()) != 1) {
    // The reason is read from the context, not from the error queue, so emptying the queue first
    // loses nothing.
    TakeOpenSSLErrors();
    const int code = X509_STORE_CTX_get_error(ctx.get());
    return Error::WithPayload(Sprintf("certificate verify failed: %s", X509_verify_cert_error_string(code)),
                              VerifyErrorPayload(code));
  }
  std::vector<Certificate> chain;
  // Borrowed from the context, so it is not freed here and must be read while ctx is alive.
  STACK_OF(X509)* built = X509_STORE_CTX_get0_chain(ctx.get());
  for (int i = 0; i < sk_X509_num(built); i++) {
    auto c = Certificate::FromX509(sk_X509_value(built, i));
    if (!c.ok()) return c.error();
    chain.push_back(std::move(*c));
  }
  return chain;
}

}  // namespace ferni::lib::crypto
