// Header field operations (add, set, delete, replace) on requests and
// responses, and the handler module "http.handlers.headers" that applies
// one set to the request and one to the response. The operation sets are
// shared with other handlers (the reverse proxy, push, forward auth).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ferni/modules.h"
#include "ferni/replacer.h"
#include "lib/http/header.h"
#include "lib/http/request.h"
#include "lib/json/record.h"
#include "lib/regex/regex.h"
#include "modules/fernihttp/handler.h"
#include "modules/fernihttp/response_matcher.h"
#include "modules/fernihttp/response_recorder.h"

namespace ferni::fernihttp::headers {

// One search-and-replace inside header values. Texts may hold placeholders.
struct Replacement {
  std::string search;
  // Used instead of search; replace may then name groups as $1 or ${name}.
  std::string search_regexp;
  std::string replace;

  // search_regexp compiled at provisioning, when it holds no placeholders.
  lib::regex::Regex compiled;
};
FERNI_JSON_FIELDS(Replacement, (search, "search", omitempty), (search_regexp, "search_regexp", omitempty),
                  (replace, "replace", omitempty));

using HeaderValues = std::map<std::string, std::vector<std::string>>;

// An operation set. Names, values, delete entries and replacement texts may
// hold placeholders; only known ones are replaced.
struct HeaderOps {
  HeaderValues add;
  HeaderValues set;
  // Names, or "*" (every field), "*text*", "*suffix", "prefix*"; any case.
  std::vector<std::string> delete_;
  // Field name ("*": every field) to its replacements, applied in order.
  std::map<std::string, std::vector<Replacement>> replace;

  bool empty() const { return add.empty() && set.empty() && delete_.empty() && replace.empty(); }

  // Merges set fields that differ only in case and compiles the regular
  // expressions that hold no placeholders. Must run before ApplyTo.
  lib::Error Provision(Context& ctx);
  lib::Error validate() const;
  // Clears ("*"), adds, sets, deletes, then replaces, in that order.
  void ApplyTo(lib::http::Header& hdr, const Replacer& repl) const;
  // Edits the request's header and its host: the operations see the host as
  // the last value of "Host"; the header's own "Host" entry is kept as it was.
  void ApplyToRequest(lib::http::Request& r) const;
};
FERNI_JSON_FIELDS(HeaderOps, (add, "add", omitempty), (set, "set", omitempty), (delete_, "delete", omitempty),
                  (replace, "replace", omitempty));

// The response form: an operation set (its keys at the same JSON level; none
// when none of them is given), applied only to responses that `require`
// matches, and when the status is written if deferred.
struct RespHeaderOps {
  std::optional<HeaderOps> ops;
  std::optional<ResponseMatcher> require;
  bool deferred = false;

  lib::Error UnmarshalJSON(std::string_view raw);
  void MarshalJSON(std::string& out) const;

  lib::Error Provision(Context& ctx) { return ops ? ops->Provision(ctx) : lib::Error{}; }
  void ApplyTo(lib::http::Header& hdr, const Replacer& repl) const {
    if (ops) ops->ApplyTo(hdr, repl);
  }
  void ApplyToRequest(lib::http::Request& r) const {
    if (ops) ops->ApplyToRequest(r);
  }
};

// Whether text holds a "{" whose first following "}" is not right after it.
bool containsPlaceholders(std::string_view text);

class Handler final : public Module, public Provisioner, public Validator, public MiddlewareHandler {
 public:
  std::optional<HeaderOps> request;
  std::optional<RespHeaderOps> response;

  ModuleInfo FerniModule() const override;
  lib::Error Provision(Context& ctx) override;
  lib::Error Validate() override;
  lib::async::Task<lib::Error> ServeHTTP(lib::http::ResponseWriter& w, lib::http::Request& r,
                                         fernihttp::Handler& next) override;
};
FERNI_JSON_FIELDS(Handler, (request, "request", omitempty), (response, "response", omitempty));

// Applies the response operations when the status is written, and only to
// responses that the requirement matches. One per request.
class responseWriterWrapper final : public ResponseWriterWrapper {
 public:
  responseWriterWrapper(lib::http::ResponseWriter& w, const Replacer& repl, const ResponseMatcher* require,
                        const HeaderOps* ops)
      : ResponseWriterWrapper(w), repl_(repl), require_(require), ops_(ops) {}

  lib::async::Task<lib::Error> WriteHeader(int status) override;
  lib::async::Task<lib::Error> Write(std::span<const char> data) override;
  // Once the operations are applied (the status went out), the body passes.
  std::optional<lib::Result<int64_t>> ReadFromNow(lib::http::Reader& src) override {
    if (!wroteHeader_) return std::nullopt;
    return passReadFromNow(src);
  }
  std::optional<lib::Error> WriteNow(std::span<const char> data) override {
    if (!wroteHeader_) return std::nullopt;
    return passWriteNow(data);
  }

 private:
  const Replacer& repl_;
  const ResponseMatcher* require_;
  const HeaderOps* ops_;
  bool wroteHeader_ = false;
};

}  // namespace ferni::fernihttp::headers
