/*
 * Drains the calling thread's OpenSSL error queue into readable text, oldest error first, and
 * appends that text to the caller's words to form an Error.
 */
#include "lib/crypto/openssl_error.h"

#include <openssl/err.h>

namespace ferni::lib::crypto {

std::string TakeOpenSSLErrors() {
  std::string out;
  const char* data = nullptr;
  int flags = 0;
  for (unsigned long code; (code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) != 0;) {
    if (!out.empty()) out += "; ";
    // Null when OpenSSL has no text for the code; the generic form with the code's numbers stands
    // in.
    const char* reason = ERR_reason_error_string(code);
    if (reason) {
      out += reason;
    } else {
      char buf[256];
      ERR_error_string_n(code, buf, sizeof buf);
      out += buf;
    }
    // The data is printable text only when ERR_TXT_STRING is set.
    if ((flags & ERR_TXT_STRING) && data && *data) {
      out += " (";
      out += data;
      out += ')';
    }
  }
  return out;
}

Error OpenSSLError(std::string_view what) {
  std::string reasons = TakeOpenSSLErrors();
  std::string msg(what);
  if (!reasons.empty()) {
    msg += ": ";
    msg += reasons;
  }
  return Error(std::move(msg));
}

}  // namespace ferni::lib::crypto
