// The dispenser's typed arguments.
#include "ferniconfig/voviridod/dispenser.h"
#include "lib/base/strconv.h"

namespace ferni::ferniconfig::voviridod {

// The 32-bit limit given to ParseInt is what lets the cast to int lose nothing: 2147483647 is
// returned, while 2147483648 becomes an error before the cast.
lib::Result<int> Dispenser::IntArg(std::string_view text, std::string_view message) const {
  lib::Result<int64_t> n = lib::ParseInt(text, 10, 32);
  if (!n) return typedArgErr(message, text, n.error());
  return static_cast<int>(*n);
}

lib::Result<lib::Duration> Dispenser::DurationArg(std::string_view text, std::string_view message) const {
  lib::Result<lib::Duration> d = lib::ParseDuration(text);
  if (!d) return typedArgErr(message, text, d.error());
  return *d;
}

lib::Error Dispenser::NextIntArg(int& out, std::string_view message) {
  if (!NextArg()) return ArgErr();
  // NextArg has already moved, so when parsing fails the cursor rests on the bad argument and the
  // error names its position. The caller's out is written only after a successful parse, so a
  // default set beforehand survives.
  lib::Result<int> n = IntArg(Val(), message);
  if (!n) return n.error();
  out = *n;
  return {};
}

lib::Error Dispenser::NextDurationArg(lib::Duration& out, std::string_view message) {
  if (!NextArg()) return ArgErr();
  lib::Result<lib::Duration> d = DurationArg(Val(), message);
  if (!d) return d.error();
  out = *d;
  return {};
}

lib::Error Dispenser::typedArgErr(std::string_view message, std::string_view text, const lib::Error& cause) const {
  // Substituted rather than formatted: the text may hold '%' itself.
  std::string out;
  for (size_t i = 0; i < message.size(); ++i) {
    // A '%' that ends the message, or stands before another letter, is copied as it is.
    const char verb = i + 1 < message.size() && message[i] == '%' ? message[i + 1] : '\0';
    if (verb == 's' || verb == 'v') {
      out += verb == 's' ? text : std::string_view(cause.message());
      // Steps over the verb letter; the loop's own increment then leaves the pair behind.
      ++i;
      continue;
    }
    out += message[i];
  }
  return Err(out);
}

}  // namespace ferni::ferniconfig::voviridod
