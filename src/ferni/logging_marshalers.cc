/*
 * Writes HTTP header fields into log entries as arrays of strings, and puts a fixed placeholder in
 * place of the values of headers that carry credentials.
 */
#include "ferni/logging_marshalers.h"

#include "lib/base/strings.h"

namespace ferni {

bool isCredentialHeader(std::string_view name) {
  return lib::EqualFold(name, "Cookie") || lib::EqualFold(name, "Set-Cookie") ||
         lib::EqualFold(name, "Authorization") || lib::EqualFold(name, "Proxy-Authorization");
}

void marshalHeaderField(lib::log::ObjectEncoder& enc, std::string_view name, std::span<const std::string> values,
                        bool log_credentials) {
  if (!log_credentials && isCredentialHeader(name)) {
    // Static, so the array exists once and outlives the view passed to the encoder. The header
    // name is still logged.
    static const std::string kRedacted[] = {"REDACTED"};
    (void)enc.AddArray(name, LoggableStringArray(kRedacted));
    return;
  }
  (void)enc.AddArray(name, LoggableStringArray(values));
}

}  // namespace ferni
