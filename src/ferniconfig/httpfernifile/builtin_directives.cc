// The built-in directives about where and with what a site is served: bind,
// root, fs and vars; and tls, which is not available yet.
#include <map>
#include <string>
#include <vector>

#include "ferniconfig/httpfernifile/addresses.h"
#include "ferniconfig/httpfernifile/directives.h"
#include "lib/json/record.h"

namespace ferni::ferniconfig::httpfernifile {

namespace {

constexpr std::string_view kVarsID = "http.handlers.vars";

// A vars handler setting one variable to a text.
Result<std::shared_ptr<fernihttp::MiddlewareHandler>> varsHandler(const std::string& name, const std::string& value) {
  Result<std::string> json = lib::json::Marshal(std::map<std::string, std::string>{{name, value}});
  if (!json) return json.error();
  return newHandlerModule(kVarsID, *json);
}

//   bind [<address>...] {
//       protocols <name>...
//   }
Result<std::vector<ConfigValue>> parseBind(Helper& h) {
  h.Next();
  addressesWithProtocols value;
  // Every argument is an address, even one that looks like a matcher.
  value.addresses = h.RemainingArgs();
  const int nesting = h.Nesting();
  while (h.NextBlock(nesting)) {
    if (h.Val() != "protocols") return h.Errf("unknown subdirective: %s", h.Val());
    std::vector<std::string> protocols = h.RemainingArgs();
    if (protocols.empty()) return h.Err("protocols requires one or more arguments");
    value.protocols = std::move(protocols);
  }
  return std::vector<ConfigValue>{ConfigValue{"bind", std::move(value)}};
}

//   root [<matcher>] <path>
// A lone argument is the path, whatever it looks like.
Result<std::vector<ConfigValue>> parseRoot(Helper& h) {
  h.Next();
  const int args = h.CountRemainingArgs();
  if (args == 0) return h.Err("too few arguments; must have at least a root path");
  if (args > 2) return h.Err("too many arguments; should only be a matcher and a path");

  std::optional<fernihttp::RawMatcherSet> matcher_set;
  if (args == 1) {
    h.NextArg();
  } else {
    Result<std::optional<fernihttp::RawMatcherSet>> set = h.ExtractMatcherSet();
    if (!set) return set.error();
    matcher_set = std::move(*set);
    h.Next();
    if (!h.NextArg()) return h.ArgErr();
  }
  const std::string root = h.Val();
  // The block's root, for directives after this one that serve files.
  if (!matcher_set) h.BlockState()["root"] = root;

  Result<std::shared_ptr<fernihttp::MiddlewareHandler>> handler = varsHandler("root", root);
  if (!handler) return handler.error();
  return h.NewRoute(matcher_set, **handler);
}

//   fs [<matcher>] <file system>
Result<std::shared_ptr<fernihttp::MiddlewareHandler>> parseFilesystem(Helper& h) {
  h.Next();
  std::vector<std::string> args = h.RemainingArgs();
  if (args.size() != 1) return h.ArgErr();
  return varsHandler("fs", args.front());
}

//   vars [<matcher>] [<name> <value>] {
//       <name> <value>
//   }
Result<std::shared_ptr<fernihttp::MiddlewareHandler>> parseVars(Helper& h) {
  return unmarshalHandlerModule(kVarsID, h);
}

// TLS settings need the TLS app's modules, which the adapter cannot build yet.
Result<std::vector<ConfigValue>> parseTLS(Helper& h) {
  h.Next();
  return h.Err("the tls directive is not available in this build yet");
}

}  // namespace

FERNI_REGISTER_DIRECTIVE("bind", parseBind);
FERNI_REGISTER_DIRECTIVE("tls", parseTLS);
FERNI_REGISTER(RegisterHandlerDirective("fs", parseFilesystem));
FERNI_REGISTER_DIRECTIVE("root", parseRoot);
FERNI_REGISTER(RegisterHandlerDirective("vars", parseVars));

}  // namespace ferni::ferniconfig::httpfernifile
