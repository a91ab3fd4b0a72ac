/*
 * Answers the http.error placeholders from an error held by a provider inside the replacer.
 * SetErrorPlaceholders installs that provider once per replacer and afterwards only swaps its
 * error, so lookups see the latest one.
 */
#include "modules/fernihttp/error_placeholders.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/http/status.h"
#include "modules/fernihttp/handler_error.h"

namespace ferni::fernihttp {
namespace {

// Only the address serves as the key; the value is never read.
const char kProviderKey = 0;

class errorPlaceholders final : public ReplacerProvider {
 public:
  lib::Error err;

  std::optional<PlaceholderValue> Lookup(std::string_view name) const override {
    constexpr std::string_view kPrefix = "http.error";
    if (!name.starts_with(kPrefix)) return std::nullopt;
    name.remove_prefix(kPrefix.size());
    if (name.empty()) return PlaceholderValue(err);
    // Rejects names that merely share the prefix, such as "http.errors".
    if (name[0] != '.') return std::nullopt;
    name.remove_prefix(1);
    // The other names belong to errors the handlers made (not ones they
    // only passed on).
    const HandlerError* he = OwnHandlerError(err);
    if (he == nullptr) return std::nullopt;
    const std::string_view status_text = lib::http::StatusText(he->status_code);
    if (name == "status_code") return PlaceholderValue(he->status_code);
    if (name == "status_text") return PlaceholderValue::View(status_text);  // a constant text
    if (name == "id") return PlaceholderValue(he->id);
    if (name == "trace") return PlaceholderValue(he->Trace());
    // Without a cause the status text stands in: a 503 gives "Service Unavailable".
    if (name == "message") return PlaceholderValue(he->err ? he->err.message() : std::string(status_text));
    return std::nullopt;
  }
};

}  // namespace

void SetErrorPlaceholders(Replacer& repl, const lib::Error& err) {
  ReplacerProvider* p = repl.FindProvider(&kProviderKey);
  if (p == nullptr) p = &repl.AddProvider(&kProviderKey, std::make_unique<errorPlaceholders>());
  // The cast holds because the key is private to this file and only an errorPlaceholders is ever
  // added under it.
  static_cast<errorPlaceholders*>(p)->err = err;
}

}  // namespace ferni::fernihttp
