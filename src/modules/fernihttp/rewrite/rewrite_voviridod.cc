// The directives that build rewrites: rewrite, method, uri and handle_path.
#include <memory>
#include <string>
#include <vector>

#include "ferniconfig/httpfernifile/directives.h"
#include "ferniconfig/httpfernifile/subroutes.h"
#include "ferniconfig/json_build.h"
#include "lib/base/format.h"
#include "lib/base/strconv.h"
#include "lib/base/strings.h"
#include "lib/json/record.h"
#include "modules/fernihttp/rewrite/rewrite.h"

namespace ferni::fernihttp::rewrite {
namespace {

using ferniconfig::httpfernifile::ConfigValue;
using ferniconfig::httpfernifile::Helper;
using HandlerResult = lib::Result<std::shared_ptr<MiddlewareHandler>>;

//   rewrite [<matcher>] <to>
lib::Result<std::vector<ConfigValue>> parseVoviridodRewrite(Helper& h) {
  h.Next();  // the directive's name
  // Counting first decides how a lone argument is read: it is the URI even where it could pass as
  // a path matcher, so rewrite /foo applies to every request. Only with two arguments is the first
  // tried as a matcher.
  const int args = h.CountRemainingArgs();
  if (args == 0) return h.Err("too few arguments; must have at least a rewrite URI");
  if (args > 2) return h.Err("too many arguments; should only be a matcher and a URI");
  std::optional<RawMatcherSet> matcher_set;
  if (args == 2) {
    lib::Result<std::optional<RawMatcherSet>> m = h.ExtractMatcherSet();
    if (!m) return m.error();
    matcher_set = std::move(*m);
    // Extraction leaves the cursor ahead of the directive's name, so the name is stepped over
    // again. A matcher that was found is gone by now: @m /foo leaves a count of 1, while foo /b
    // still counts 2 and is refused.
    h.Next();
    // A first argument that is no matcher would leave the URI unread.
    if (h.CountRemainingArgs() != 1) return h.Err("too many arguments; should only be a matcher and a URI");
  }
  h.NextArg();
  Rewrite rw;
  rw.uri = h.Val();
  return h.NewRoute(matcher_set, rw);
}

//   method [<matcher>] <method>
HandlerResult parseVoviridodMethod(Helper& h) {
  h.Next();  // the directive's name
  // A matcher has been taken out before this parser runs, so method /x PUT arrives with PUT as its
  // sole argument. The method's case is kept as written.
  if (!h.NextArg()) return h.ArgErr();
  auto rw = std::make_shared<Rewrite>();
  rw->method = h.Val();
  if (h.NextArg()) return h.ArgErr();
  return std::shared_ptr<MiddlewareHandler>(std::move(rw));
}

// Adds one query operation read from args.
lib::Error applyQueryOps(Helper& h, queryOps& ops, const std::vector<std::string>& args) {
  // The first argument's form picks the operation, and the tests depend on their order: a leading
  // '-' or '+' wins over a '>' further on, so -a>b deletes the key a>b instead of renaming. args
  // must hold at least one element, which both calls in the uri parser ensure.
  const std::string& a = args.at(0);
  if (a.starts_with('-')) {
    if (args.size() != 1) return h.ArgErr();
    // All leading dashes go, so --a deletes a, and a key of dashes alone becomes the empty string.
    ops.delete_.push_back(a.substr(a.find_first_not_of('-') == std::string::npos ? a.size()
                                                                                 : a.find_first_not_of('-')));
    return {};
  }
  if (a.starts_with('+')) {
    if (args.size() != 2) return h.ArgErr();
    const size_t start = a.find_first_not_of('+');
    ops.add.push_back({start == std::string::npos ? std::string() : a.substr(start), args[1]});
    return {};
  }
  if (a.find('>') != std::string::npos) {
    if (args.size() != 1) return h.ArgErr();
    const std::vector<std::string_view> pieces = lib::Split(a, ">");
    ops.rename.push_back({std::string(pieces.at(0)), std::string(pieces.at(1))});
    return {};
  }
  if (args.size() == 3) {
    queryOpsReplacement r;
    r.key = a;
    r.search_regexp = args[1];
    r.replace = args[2];
    ops.replace.push_back(std::move(r));
    return {};
  }
  if (args.size() != 2) return h.ArgErr();
  ops.set.push_back({a, args[1]});
  return {};
}

//   uri [<matcher>] strip_prefix|strip_suffix|replace|path_regexp|query <args...>
HandlerResult parseVoviridodURI(Helper& h) {
  h.Next();  // the directive's name
  std::vector<std::string> args = h.RemainingArgs();
  if (args.empty()) return h.ArgErr();
  auto rw = std::make_shared<Rewrite>();
  const std::string& op = args[0];
  if (op == "strip_prefix") {
    if (args.size() != 2) return h.ArgErr();
    rw->strip_path_prefix = args[1];
  } else if (op == "strip_suffix") {
    if (args.size() != 2) return h.ArgErr();
    rw->strip_path_suffix = args[1];
  } else if (op == "replace") {
    if (args.size() != 3 && args.size() != 4) return h.ArgErr();
    substrReplacer s{args[1], args[2], 0};
    // An absent or empty fourth argument keeps the limit at 0, which the JSON form leaves out; uri
    // replace a b 2 gives limit 2.
    if (args.size() == 4 && !args[3].empty()) {
      lib::Result<int64_t> n = lib::ParseInt(args[3], 10, 32);
      if (!n) return h.Errf("limit must be an integer; invalid: %v", n.error());
      s.limit = static_cast<int>(*n);
    }
    rw->uri_substring.push_back(std::move(s));
  } else if (op == "path_regexp") {
    if (args.size() != 3) return h.ArgErr();
    regexReplacer re;
    re.find = args[1];
    re.replace = args[2];
    rw->path_regexp.push_back(std::move(re));
  } else if (op == "query") {
    // The word query and up to three arguments form a single operation. Without arguments each
    // block line is one operation, and no block at all gives an empty query object.
    if (args.size() > 4) return h.ArgErr();
    queryOps ops;
    if (args.size() > 1) {
      if (lib::Error err = applyQueryOps(h, ops, std::vector<std::string>(args.begin() + 1, args.end()))) return err;
      if (h.NextBlock(0)) return h.Err("Cannot specify uri query rewrites in both argument and block");
    } else {
      while (h.NextBlock(0)) {
        std::vector<std::string> line{h.Val()};
        for (std::string& more : h.RemainingArgs()) line.push_back(std::move(more));
        // All lines add to the same ops, which groups them by kind: +a 1, b 2, +c 3 become add a
        // and c, then set b, so the order between kinds is lost.
        if (lib::Error err = applyQueryOps(h, ops, line)) return err;
      }
    }
    rw->query = std::move(ops);
  } else {
    return h.Errf("unrecognized URI manipulation '%s'", op);
  }
  return std::shared_ptr<MiddlewareHandler>(std::move(rw));
}

//   handle_path <path> {
//       <directives...>
//   }
lib::Result<std::vector<ConfigValue>> parseVoviridodHandlePath(Helper& h) {
  h.Next();  // the directive's name
  if (!h.NextArg()) return h.ArgErr();
  const std::string path = h.Val();
  if (!path.starts_with('/')) return h.Errf("path matcher must begin with '/', got %s", path);
  std::string prefix = path;
  if (prefix.ends_with("/*")) {
    prefix.resize(prefix.size() - 2);
  } else if (prefix.ends_with('*')) {
    prefix.pop_back();
  }
  // The block parser takes no arguments on the directive's line.
  h.DeleteN(1);
  // DeleteN has removed the path under the cursor; the rewind lets the block parser start from the
  // directive's name.
  h.Reset();

  HandlerResult handler = ferniconfig::httpfernifile::ParseSegmentAsSubroute(h);
  if (!handler) return handler.error();
  std::optional<ferniconfig::httpfernifile::Subroute> subroute =
      *handler ? ferniconfig::httpfernifile::subrouteOf(**handler) : std::nullopt;
  if (!subroute) return h.Err("segment was not parsed as a subroute");

  Rewrite strip;
  strip.strip_path_prefix = prefix;
  std::optional<lib::json::RawJSON> strip_json = ferniconfig::JSONModuleObject(strip, "handler", "rewrite", h.warnings());
  Route first;
  first.handle.push_back(strip_json ? std::move(*strip_json) : lib::json::RawJSON());
  // Goes in front of the block's routes, so they see the path already stripped. The outer route
  // below matches on the path before stripping.
  subroute->routes.insert(subroute->routes.begin(), std::move(first));

  Route route;
  route.match.push_back(RawMatcherSet{{"path", h.JSON(std::vector<std::string>{path})}});
  route.handle.push_back(ferniconfig::httpfernifile::subrouteHandlerJSON(*subroute, h.warnings()));
  return std::vector<ConfigValue>{ConfigValue{"route", std::move(route)}};
}

}  // namespace

// rewrite and handle_path build whole routes and handle their matcher themselves. method and uri
// return only a handler, and their registration puts the route and matcher around it.
FERNI_REGISTER_DIRECTIVE("rewrite", parseVoviridodRewrite);
FERNI_REGISTER(ferniconfig::httpfernifile::RegisterHandlerDirective("method", parseVoviridodMethod));
FERNI_REGISTER(ferniconfig::httpfernifile::RegisterHandlerDirective("uri", parseVoviridodURI));
FERNI_REGISTER_DIRECTIVE("handle_path", parseVoviridodHandlePath);

}  // namespace ferni::fernihttp::rewrite
