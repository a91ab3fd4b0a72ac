// The handler module "http.handlers.rewrite": changes the request in place
// (method, path, query, fragment) and passes it on. It never answers and
// never redirects. The reverse proxy and several directives build one and
// call RewriteRequest directly.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ferni/modules.h"
#include "ferni/replacer.h"
#include "lib/json/record.h"
#include "lib/log/logger.h"
#include "lib/regex/regex.h"
#include "modules/fernihttp/handler.h"

namespace ferni::lib::http {
class Request;
}

namespace ferni::fernihttp::rewrite {

// Replaces find by replace in the path and in the raw query.
struct substrReplacer {
  std::string find;
  std::string replace;
  // 0 or below: every occurrence; else at most that many, from the left.
  int limit = 0;

  void Do(lib::http::Request& r, const Replacer& repl) const;
};
FERNI_JSON_FIELDS(substrReplacer, (find, "find", omitempty), (replace, "replace", omitempty),
                  (limit, "limit", omitempty));

// Replaces every match of a regular expression in the escaped path; replace
// may name groups as $1 or ${name}.
struct regexReplacer {
  std::string find;
  std::string replace;
  lib::regex::Regex re;  // compiled at provisioning

  void Do(lib::http::Request& r, const Replacer& repl) const;
};
FERNI_JSON_FIELDS(regexReplacer, (find, "find", omitempty), (replace, "replace", omitempty));

struct queryOpsArguments {
  std::string key;
  std::string val;
};
FERNI_JSON_FIELDS(queryOpsArguments, (key, "key", omitempty), (val, "val", omitempty));

// Replacement inside the values of one key ("*": every key).
struct queryOpsReplacement {
  std::string key;
  std::string search;
  std::string search_regexp;
  std::string replace;
  lib::regex::Regex re;  // compiled search_regexp, when set

  lib::Error Provision();
};
FERNI_JSON_FIELDS(queryOpsReplacement, (key, "key", omitempty), (search, "search", omitempty),
                  (search_regexp, "search_regexp", omitempty), (replace, "replace", omitempty));

// Operations on the query's keys and values, run in member order.
struct queryOps {
  std::vector<queryOpsArguments> rename;
  std::vector<queryOpsArguments> set;
  std::vector<queryOpsArguments> add;
  std::vector<queryOpsReplacement> replace;
  std::vector<std::string> delete_;

  void Do(lib::http::Request& r, const Replacer& repl) const;
};
FERNI_JSON_FIELDS(queryOps, (rename, "rename", omitempty), (set, "set", omitempty), (add, "add", omitempty),
                  (replace, "replace", omitempty), (delete_, "delete", omitempty));

class Rewrite final : public Module, public Provisioner, public MiddlewareHandler {
 public:
  // New method; upper-cased when applied.
  std::string method;
  // New path, query and fragment; parts it does not mention stay.
  std::string uri;
  std::string strip_path_prefix;
  std::string strip_path_suffix;
  std::vector<substrReplacer> uri_substring;
  std::vector<regexReplacer> path_regexp;
  std::optional<queryOps> query;

  ModuleInfo FerniModule() const override;
  // Compiles the expressions.
  lib::Error Provision(Context& ctx) override;
  lib::async::Task<lib::Error> ServeHTTP(lib::http::ResponseWriter& w, lib::http::Request& r,
                                         Handler& next) override;

  // Changes r in place; true when its method or request-URI line changed.
  bool RewriteRequest(lib::http::Request& r, const Replacer& repl) const;

 private:
  void rewriteURI(lib::http::Request& r, const Replacer& repl) const;

  // The file matcher's placeholder (without braces) when uri is that alone,
  // as try_files writes it; else empty.
  std::string_view file_placeholder_;
  lib::log::Logger logger_;
};
FERNI_JSON_FIELDS(Rewrite, (method, "method", omitempty), (uri, "uri", omitempty),
                  (strip_path_prefix, "strip_path_prefix", omitempty),
                  (strip_path_suffix, "strip_path_suffix", omitempty), (uri_substring, "uri_substring", omitempty),
                  (path_regexp, "path_regexp", omitempty), (query, "query", omitempty));

// The path helpers, exposed for their tests.
std::string escapePathPreservingSlashes(std::string_view text);
std::string buildQueryString(std::string_view qs, const Replacer& repl);
std::string trimPathPrefix(std::string_view escaped_path, std::string_view prefix);
std::string trimPathSuffix(std::string_view escaped_path, std::string_view suffix);
bool hasValidPercentEncoding(std::string_view text, long pos);

}  // namespace ferni::fernihttp::rewrite
