// Directives of the HTTP config-file adapter: the table of directive parsers,
// the Helper each parser receives, and the registration of handler directives,
// whose parsers build one handler module that the adapter wraps in a route.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ferni/register.h"
#include "ferniconfig/voviridod/dispenser.h"
#include "ferniconfig/warning.h"
#include "lib/base/error.h"
#include "modules/fernihttp/handler.h"
#include "modules/fernihttp/matcher.h"
#include "modules/fernihttp/route.h"

namespace ferni::ferniconfig::httpfernifile {

// Matcher definitions of a site block, by name with its "@".
using MatcherDefinitions = std::map<std::string, fernihttp::RawMatcherSet, std::less<>>;

// One result of a directive: a class ("route", ...) and its value.
struct ConfigValue {
  std::string Class;
  std::any Value;
};

// What a directive parser receives: the directive's tokens, positioned before
// its name, with the adapter's state.
class Helper : public voviridod::Dispenser {
 public:
  Helper(voviridod::Dispenser tokens, std::vector<Warning>* warnings, const MatcherDefinitions* matcher_defs = nullptr)
      : voviridod::Dispenser(std::move(tokens)), warnings_(warnings), matcher_defs_(matcher_defs) {}

  // Takes an optional matcher token after the directive name: "*" (every
  // request: no set), a path starting with "/", or "@name" of a defined
  // matcher. A matcher token is deleted; any other token stays. The cursor is
  // rewound before the directive name in every case.
  lib::Result<std::optional<fernihttp::RawMatcherSet>> ExtractMatcherSet();

  // One "route" value holding the handler (its JSON with "handler" set to its
  // module name) and the matcher set when there is one. A handler that is not
  // a registered module adds a warning and gives no value.
  std::vector<ConfigValue> NewRoute(const std::optional<fernihttp::RawMatcherSet>& matcher_set,
                                    const fernihttp::MiddlewareHandler& handler);

  std::vector<Warning>* warnings() const { return warnings_; }

 private:
  void warn(std::string message);

  std::vector<Warning>* warnings_;          // may be null
  const MatcherDefinitions* matcher_defs_;  // may be null: none defined
};

// A directive's parser: the directive's results or an error.
using UnmarshalFunc = std::function<lib::Result<std::vector<ConfigValue>>(Helper&)>;
// A handler directive's parser: the handler module it builds.
using UnmarshalHandlerFunc = std::function<lib::Result<std::shared_ptr<fernihttp::MiddlewareHandler>>(Helper&)>;

// Registers a directive's parser. A taken name stops the process. For
// process start only.
void RegisterDirective(std::string_view name, UnmarshalFunc parse);

// Registers a directive whose parser builds one handler: it steps onto the
// directive name, takes the optional matcher token, runs parse and gives the
// route of the two.
void RegisterHandlerDirective(std::string_view name, UnmarshalHandlerFunc parse);

// The same for a handler module that reads its own directive: a new Handler
// fills itself with UnmarshalVoviridod.
template <class Handler>
void RegisterHandlerDirective(std::string_view name) {
  RegisterHandlerDirective(name, [](Helper& h) -> lib::Result<std::shared_ptr<fernihttp::MiddlewareHandler>> {
    auto handler = std::make_shared<Handler>();
    if (lib::Error err = handler->UnmarshalVoviridod(h)) return err;
    return std::shared_ptr<fernihttp::MiddlewareHandler>(std::move(handler));
  });
}

// The parser registered under name, or nullptr.
const UnmarshalFunc* GetDirective(std::string_view name);

}  // namespace ferni::ferniconfig::httpfernifile

// Registration from the .cc file of what is registered (ferni/register.h).
#define FERNI_REGISTER_DIRECTIVE(name, parse) \
  FERNI_REGISTER(::ferni::ferniconfig::httpfernifile::RegisterDirective(name, parse))
#define FERNI_REGISTER_HANDLER_DIRECTIVE(name, Handler) \
  FERNI_REGISTER(::ferni::ferniconfig::httpfernifile::RegisterHandlerDirective<Handler>(name))
