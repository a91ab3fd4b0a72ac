#include "ferni/replacer.h"
#include "modules/fernihttp/request_state.h"

namespace ferni::fernihttp {

void addHTTPVarsToReplacer(Replacer& repl, RequestState& state) {
  repl.Map([&state](std::string_view name) -> std::optional<PlaceholderValue> {
    if (name == "http.request.method" && state.request) return PlaceholderValue(state.request->method);
    return std::nullopt;
  });
}

}  // namespace ferni::fernihttp
