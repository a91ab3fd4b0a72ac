// The FastCGI transport's block and the php_fastcgi directive:
//
//   transport fastcgi {
//       root <path>
//       split <suffixes...>
//       env <name> <value>
//       resolve_root_symlink
//       dial_timeout|read_timeout|write_timeout <duration>
//       capture_stderr
//   }
//
//   php_fastcgi [<matcher>] <upstreams...> {
//       root <path>
//       split <suffixes...>
//       env <name> <value>
//       index <filename>|off
//       try_files <files...>
//       resolve_root_symlink
//       dial_timeout|read_timeout|write_timeout <duration>
//       capture_stderr
//       <any reverse_proxy subdirective...>
//   }
#include "ferniconfig/httpfernifile/directives.h"
#include "ferniconfig/httpfernifile/subroutes.h"
#include "ferniconfig/json_build.h"
#include "lib/base/format.h"
#include "lib/json/record.h"
#include "modules/fernihttp/fileserver/match_file.h"
#include "modules/fernihttp/reverseproxy/fastcgi/fastcgi.h"
#include "modules/fernihttp/rewrite/rewrite.h"
#include "modules/fernihttp/staticresp/static_response.h"

namespace ferni::fernihttp::reverseproxy::fastcgi {

namespace {

using ferniconfig::httpfernifile::ConfigValue;
using ferniconfig::httpfernifile::Helper;
using ferniconfig::voviridod::Dispenser;

// Leaves the cursor on the value, so a caller that deletes the line counts two tokens, name and
// value. On error out keeps its old value.
lib::Error timeoutArg(Dispenser& d, lib::Duration& out) {
  if (!d.NextArg()) return d.ArgErr();
  lib::Result<lib::Duration> v = lib::ParseDuration(d.Val());
  if (!v) return d.Errf("bad timeout value %s: %v", d.Val(), v.error());
  out = *v;
  return {};
}

lib::Result<lib::json::RawJSON> json(const auto& v) {
  lib::Result<std::string> out = lib::json::Marshal(v);
  if (!out) return out.error();
  return lib::json::RawJSON(std::move(*out));
}

// The name goes into the object under the "handler" key, next to the module's own fields. A module
// that cannot be encoded becomes an error here, with details left to the helper's warnings.
lib::Result<lib::json::RawJSON> handlerJSON(const Module& m, std::string_view name, Helper& h) {
  std::optional<lib::json::RawJSON> raw = ferniconfig::JSONModuleObject(m, "handler", name, h.warnings());
  if (!raw) return lib::Errorf("encoding the %s handler", name);
  return std::move(*raw);
}

// Builds a subroute of up to three routes whose order matters: redirect a directory to its slash
// form, rewrite to a file that exists, then proxy script paths. The rewrite has to come before the
// proxy, whose path match looks at the rewritten path.
lib::Result<std::vector<ConfigValue>> parsePHPFastCGI(Helper& h) {
  if (!h.Next()) return h.ArgErr();
  lib::Result<std::optional<RawMatcherSet>> user_matcher = h.ExtractMatcherSet();
  if (!user_matcher) return user_matcher.error();
  h.Next();  // the name again: taking the matcher rewound the cursor
  Dispenser d = h.NewFromNextSegment();

  Transport fcgi;
  // The default applies only without a split line, which replaces the list instead of adding to
  // it.
  fcgi.split_path = {".php"};
  std::string index_file = "index.php";
  std::vector<std::string> try_files;

  // The subdirectives of the transport and of this directive leave the
  // tokens as they are read, so that the reverse proxy's parser sees only
  // its own; lines of nested blocks are never taken.
  d.Next();
  d.RemainingArgs();  // the upstreams
  // Arguments of lines left to the proxy have to be skipped as well, or the last word of
  // "header_up X-Root root" would be taken for a root subdirective.
  while (d.NextBlock(0)) {
    // Deeper lines belong to blocks such as handle_response, where a root line means something
    // else.
    if (d.Nesting() != 1 || d.Val() == "}") continue;
    const std::string sub = d.Val();
    if (sub == "root") {
      if (!d.NextArg()) return d.ArgErr();
      fcgi.root = d.Val();
      d.DeleteN(2);
    } else if (sub == "split") {
      std::vector<std::string> args = d.RemainingArgs();
      if (args.empty()) return d.ArgErr();
      fcgi.split_path = args;
      // The cursor is on the last argument, so the count covers the arguments and the name: "split
      // .php .php5" removes 2 + 1 = 3 tokens.
      d.DeleteN(static_cast<int>(args.size()) + 1);
    } else if (sub == "env") {
      std::vector<std::string> args = d.RemainingArgs();
      if (args.size() != 2) return d.ArgErr();
      // A later env line with the same name replaces the earlier value.
      fcgi.env[args[0]] = args[1];
      d.DeleteN(3);
    } else if (sub == "index") {
      std::vector<std::string> args = d.RemainingArgs();
      if (args.size() != 1) return d.ArgErr();
      index_file = args[0];
      d.DeleteN(2);
    } else if (sub == "try_files") {
      std::vector<std::string> args = d.RemainingArgs();
      if (args.empty()) return d.ArgErr();
      try_files = args;
      d.DeleteN(static_cast<int>(args.size()) + 1);
    } else if (sub == "resolve_root_symlink" || sub == "capture_stderr") {
      // Arguments after these flags are accepted and removed with the name, unlike in the
      // transport block, where they are an error. Left in place, they would reach the proxy's
      // parser.
      const std::vector<std::string> args = d.RemainingArgs();
      (sub == "capture_stderr" ? fcgi.capture_stderr : fcgi.resolve_root_symlink) = true;
      d.DeleteN(static_cast<int>(args.size()) + 1);
    } else if (sub == "dial_timeout" || sub == "read_timeout" || sub == "write_timeout") {
      lib::Duration& out = sub == "dial_timeout" ? fcgi.dial_timeout
                           : sub == "read_timeout" ? fcgi.read_timeout
                                                   : fcgi.write_timeout;
      if (lib::Error err = timeoutArg(d, out)) return err;
      d.DeleteN(2);
    } else {
      // The reverse proxy's: its arguments stay too.
      d.RemainingArgs();
    }
  }

  ferniconfig::httpfernifile::Subroute subroute;
  // With the index off there is neither redirect nor rewrite, so try_files plays no part and only
  // requests that already name a script are proxied.
  if (index_file != "off") {
    const std::string dir_index = "{http.request.uri.path}/" + index_file;
    std::string policy;
    bool redirect = false;
    if (!try_files.empty()) {
      const std::string& last = try_files.back();
      // The fallback policy is set only when the last candidate is a script. A list ending in
      // index.html leaves the policy empty, and the field is then absent from the JSON.
      if (last.size() > 3 && last.ends_with(".php")) policy = std::string(fileserver::kTryPolicyFirstExistFallback);
      // The comparison is by text: the shorthand "{path}/index.php" does not equal the written-out
      // dir_index, so such a list gets no redirect.
      redirect = std::find(try_files.begin(), try_files.end(), dir_index) != try_files.end();
    } else {
      try_files = {"{http.request.uri.path}", dir_index, index_file};
      policy = std::string(fileserver::kTryPolicyFirstExistFallback);
      redirect = true;
    }

    if (redirect) {
      fileserver::MatchFile dir_matcher;
      dir_matcher.try_files = std::vector<std::string>{dir_index};
      lib::Result<lib::json::RawJSON> file_json = json(dir_matcher);
      if (!file_json) return file_json.error();
      staticresp::StaticResponse redir;
      // A 308 tells the client to repeat the request with the same method and body.
      redir.status_code = WeakString(std::to_string(308));
      // The target is relative and built from the original URI, with a slash after its last
      // element and the query kept.
      redir.headers["Location"] = {"./{http.request.orig_uri.path.file_escaped}/{http.request.orig_uri.prefixed_query}"};
      lib::Result<lib::json::RawJSON> redir_json = handlerJSON(redir, "static_response", h);
      if (!redir_json) return redir_json.error();
      Route route;
      // Both matchers of the set must hold. Without the "not" part, a path that already ends in a
      // slash would match again after the redirect and loop.
      route.match.push_back(RawMatcherSet{{"file", std::move(*file_json)},
                                          {"not", lib::json::RawJSON(R"([{"path":["*/"]}])")}});
      route.handle.push_back(std::move(*redir_json));
      subroute.routes.push_back(std::move(route));
    }

    fileserver::MatchFile file_matcher;
    file_matcher.try_files = try_files;
    file_matcher.try_policy = policy;
    // The matcher gets the same suffixes as the transport, so both split a path at the same place.
    file_matcher.split_path = fcgi.split_path;
    lib::Result<lib::json::RawJSON> file_json = json(file_matcher);
    if (!file_json) return file_json.error();
    rewrite::Rewrite rw;
    // The placeholder is filled by the file matcher of this same route, so matcher and handler
    // must stay together.
    rw.uri = "{http.matchers.file.relative}";
    lib::Result<lib::json::RawJSON> rw_json = handlerJSON(rw, "rewrite", h);
    if (!rw_json) return rw_json.error();
    Route route;
    route.match.push_back(RawMatcherSet{{"file", std::move(*file_json)}});
    route.handle.push_back(std::move(*rw_json));
    subroute.routes.push_back(std::move(route));
  }

  // The proxy for the script paths: its own parser reads what is left.
  std::vector<std::string> patterns;
  // ".php" becomes "*.php". A path such as /style.css matches none of the patterns and is not
  // proxied by this route.
  for (const std::string& ext : fcgi.split_path) patterns.push_back("*" + ext);
  lib::Result<lib::json::RawJSON> path_json = json(patterns);
  if (!path_json) return path_json.error();
  auto proxy = std::make_shared<Handler>();
  std::optional<lib::json::RawJSON> transport = ferniconfig::JSONModuleObject(fcgi, "protocol", "fastcgi", h.warnings());
  if (!transport) return h.Err("encoding the fastcgi transport");
  // Set before the proxy's parser runs, so that a transport line in the block is refused with
  // "transport already specified" instead of replacing this one.
  proxy->TransportRaw = std::move(*transport);
  // The loop above ran to the end of the tokens; the proxy's parser has to start from the
  // directive name again, now without the deleted lines.
  d.Reset();
  if (lib::Error err = proxy->UnmarshalVoviridod(d)) return err;
  if (lib::Error err = proxy->FinalizeUnmarshalVoviridod(h)) return err;
  lib::Result<lib::json::RawJSON> proxy_json = handlerJSON(*proxy, "reverse_proxy", h);
  if (!proxy_json) return proxy_json.error();
  Route proxy_route;
  proxy_route.match.push_back(RawMatcherSet{{"path", std::move(*path_json)}});
  proxy_route.handle.push_back(std::move(*proxy_json));
  subroute.routes.push_back(std::move(proxy_route));

  // Without a matcher the subroute is the route value itself. With one, the subroute becomes the
  // handler of a single outer route, so the matcher guards the redirect, the rewrite and the proxy
  // together.
  if (!*user_matcher) return std::vector<ConfigValue>{ConfigValue{"route", std::move(subroute)}};
  Route wrapper;
  wrapper.match.push_back(std::move(**user_matcher));
  wrapper.handle.push_back(ferniconfig::httpfernifile::subrouteHandlerJSON(subroute, h.warnings()));
  return std::vector<ConfigValue>{ConfigValue{"route", std::move(wrapper)}};
}

}  // namespace

FERNI_REGISTER_DIRECTIVE("php_fastcgi", parsePHPFastCGI);

// Reads the block straight into the fields and deletes nothing, because no other parser reads
// these tokens. It sets no default suffixes: without a split line, split_path stays as it was.
lib::Error Transport::UnmarshalVoviridod(Dispenser& d) {
  d.Next();  // "fastcgi"
  // The starting depth is taken first because this block sits inside another one.
  for (int nesting = d.Nesting(); d.NextBlock(nesting);) {
    const std::string sub = d.Val();
    if (sub == "root") {
      if (!d.NextArg()) return d.ArgErr();
      root = d.Val();
    } else if (sub == "split") {
      split_path = d.RemainingArgs();
      if (split_path.empty()) return d.ArgErr();
    } else if (sub == "env") {
      std::vector<std::string> args = d.RemainingArgs();
      if (args.size() != 2) return d.ArgErr();
      env[args[0]] = args[1];
    } else if (sub == "resolve_root_symlink" || sub == "capture_stderr") {
      if (d.NextArg()) return d.ArgErr();
      (sub == "capture_stderr" ? capture_stderr : resolve_root_symlink) = true;
    } else if (sub == "dial_timeout" || sub == "read_timeout" || sub == "write_timeout") {
      lib::Duration& out = sub == "dial_timeout" ? dial_timeout : sub == "read_timeout" ? read_timeout : write_timeout;
      if (lib::Error err = timeoutArg(d, out)) return err;
    } else {
      // An unknown name is an error here, whereas php_fastcgi leaves it for the proxy's parser.
      return d.Errf("unrecognized subdirective %s", sub);
    }
  }
  return {};
}

}  // namespace ferni::fernihttp::reverseproxy::fastcgi
