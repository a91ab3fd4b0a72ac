/*
 * Edits header fields by a configured set of operations and runs them from a middleware handler,
 * on the request before the next handler and on the response either at once or when its status is
 * written. Provisioning canonicalises names and compiles fixed expressions ahead of time; ApplyTo
 * then works on const data, expanding placeholders anew for each message. A response with a
 * requirement or the deferred flag goes through a writer wrapper, which holds the operations back
 * until WriteHeader, or until a first Write that implies status 200.
 */
#include "modules/fernihttp/headers/headers.h"

#include <algorithm>

#include "lib/base/strings.h"
#include "modules/fernihttp/request_state.h"

namespace ferni::fernihttp::headers {
namespace {

using lib::async::Task;

// Changes only the bytes A to Z (65 + 32 = 97, "A" to "a"), so other bytes, UTF-8 ones included,
// pass through whatever the locale.
std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// Byte length of the UTF-8 sequence at s[i]; 1 for a byte that starts none.
size_t runeLen(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits give the length: 0xC3 >> 5 is 0x6, so "é" counts as 2 bytes.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 1;
  // A sequence cut off by the end of the text counts as single bytes. The result is thus never 0
  // and never reaches past s, which the caller's loop relies on to advance and to end.
  if (i + n > s.size()) return 1;
  for (size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return 1;
  return n;
}

// Every non-overlapping occurrence of search replaced; an empty search puts
// repl before every character and at the end.
std::string replaceAllSubstr(std::string_view s, std::string_view search, std::string_view repl) {
  std::string out;
  if (search.empty()) {
    for (size_t i = 0; i < s.size();) {
      const size_t n = runeLen(s, i);
      out.append(repl);
      out.append(s.substr(i, n));
      i += n;
    }
    out.append(repl);
    return out;
  }
  size_t pos = 0;
  // The search resumes behind each match in s, not in the output, so a replacement that contains
  // the search text ("a" to "aa") is not replaced again.
  for (size_t at; (at = s.find(search, pos)) != std::string_view::npos; pos = at + search.size()) {
    out.append(s.substr(pos, at - pos));
    out.append(repl);
  }
  out.append(s.substr(pos));
  return out;
}

// Removes matching fields in one pass and keeps the order of the rest, which matters for names
// that occur on several lines.
void eraseFieldsIf(lib::http::Header& hdr, auto pred) {
  auto& fields = hdr.MutableFields();
  fields.erase(std::remove_if(fields.begin(), fields.end(), pred), fields.end());
}

// The RespHeaderOps JSON form: the operation set's keys beside its own.
struct respHeaderOpsJSON {
  // Optional members tell a key that was given empty from one that was left out: "delete":[]
  // yields an operation set, no key at all yields none.
  std::optional<HeaderValues> add;
  std::optional<HeaderValues> set;
  std::optional<std::vector<std::string>> delete_;
  std::optional<std::map<std::string, std::vector<Replacement>>> replace;
  std::optional<ResponseMatcher> require;
  bool deferred = false;
};
FERNI_JSON_FIELDS(respHeaderOpsJSON, (add, "add", omitempty), (set, "set", omitempty),
                  (delete_, "delete", omitempty), (replace, "replace", omitempty), (require, "require", omitempty),
                  (deferred, "deferred", omitempty));

}  // namespace

bool containsPlaceholders(std::string_view text) {
  // Only the first "{" counts: "a{b}c" has it at 1 and "}" at 3, so the answer is true, while
  // "a{}b" has them side by side and gives false.
  const size_t open = text.find('{');
  if (open == std::string_view::npos) return false;
  const size_t close = text.find('}', open);
  return close != std::string_view::npos && close != open + 1;
}

// ---- RespHeaderOps JSON ----

lib::Error RespHeaderOps::UnmarshalJSON(std::string_view raw) {
  // Parsing goes into a temporary first, so on an error the current members stay as they were.
  respHeaderOpsJSON j;
  if (lib::Error err = lib::json::StrictUnmarshalJSON(raw, j)) return err;
  ops.reset();
  if (j.add || j.set || j.delete_ || j.replace) {
    ops.emplace();
    if (j.add) ops->add = std::move(*j.add);
    if (j.set) ops->set = std::move(*j.set);
    if (j.delete_) ops->delete_ = std::move(*j.delete_);
    if (j.replace) ops->replace = std::move(*j.replace);
  }
  require = std::move(j.require);
  deferred = j.deferred;
  return {};
}

void RespHeaderOps::MarshalJSON(std::string& out) const {
  respHeaderOpsJSON j;
  if (ops) {
    // Empty containers are left out, so an operation set read from "delete":[] is written without
    // that key, and reading the result back gives no set.
    if (!ops->add.empty()) j.add = ops->add;
    if (!ops->set.empty()) j.set = ops->set;
    if (!ops->delete_.empty()) j.delete_ = ops->delete_;
    if (!ops->replace.empty()) j.replace = ops->replace;
  }
  j.require = require;
  j.deferred = deferred;
  lib::Result<std::string> s = lib::json::Marshal(j);
  out += s.ok() ? *s : std::string("{}");
}

// ---- HeaderOps ----

lib::Error HeaderOps::Provision(Context&) {
  if (!set.empty()) {
    // std::map visits names sorted bytewise, so merged values keep that order.
    HeaderValues merged;
    // Bytewise order puts "X-A" before "x-a", so {"x-a":["1"],"X-A":["2"]} merges to X-A with 2,
    // then 1.
    for (auto& [name, values] : set) {
      std::vector<std::string>& into = merged[lib::http::CanonicalHeaderKey(name)];
      into.insert(into.end(), values.begin(), values.end());
    }
    set = std::move(merged);
  }
  for (auto& [field, replacements] : replace) {
    for (size_t i = 0; i < replacements.size(); ++i) {
      Replacement& rep = replacements[i];
      // Expressions with placeholders can't be compiled before their values are known; ApplyTo
      // compiles them instead. A quantifier such as "x{1,3}" takes that path too, so a syntax
      // error in such an expression is not reported here.
      if (rep.search_regexp.empty() || containsPlaceholders(rep.search_regexp)) continue;
      lib::Result<lib::regex::Regex> re = lib::regex::Regex::Compile(rep.search_regexp);
      if (!re.ok()) return lib::Errorf("replacement %d for header field '%s': %v", i, field, re.error());
      rep.compiled = std::move(*re);
    }
  }
  return {};
}

lib::Error HeaderOps::validate() const {
  for (const auto& [field, replacements] : replace)
    for (const Replacement& rep : replacements)
      if (!rep.search.empty() && !rep.search_regexp.empty())
        return lib::Errorf(
            "cannot specify both a substring search and a regular expression search for field '%s'", field);
  return {};
}

void HeaderOps::ApplyTo(lib::http::Header& hdr, const Replacer& repl) const {
  std::string scratch;
  // Placeholders that are not known stay in the text as written. Each result is a string of its
  // own, so several can be held while scratch is reused.
  auto known = [&](const std::string& text) { return std::string(repl.ReplaceKnown(text, "", scratch)); };

  // Clearing first, so that "*" with add or set keeps what they give.
  for (const std::string& entry : delete_)
    if (known(entry) == "*") hdr.Clear();

  for (const auto& [name, values] : add) {
    const std::string field = lib::http::CanonicalHeaderKey(known(name));
    for (const std::string& v : values) hdr.Add(field, known(v));
  }

  for (const auto& [name, values] : set) {
    std::string field = known(name);
    // A name without placeholders was made canonical by Provision, so only one changed by
    // expansion needs it here. The Set-Cookie comparison below depends on the canonical spelling.
    if (field != name) field = lib::http::CanonicalHeaderKey(field);
    std::vector<std::string> vals;
    vals.reserve(values.size());
    for (const std::string& v : values) vals.push_back(known(v));
    // Each cookie needs a line of its own; joined they would be one cookie.
    if (field == "Set-Cookie" && vals.size() > 1) {
      // Add appends, so older cookies have to go first for this to act as a set.
      hdr.Del(field);
      for (const std::string& v : vals) hdr.Add(field, v);
    } else {
      // An empty value list joins to "", which leaves the field present with one empty value
      // rather than removing it.
      hdr.Set(field, lib::Join(vals, ","));
    }
  }

  for (const std::string& entry : delete_) {
    const std::string pattern = lowerASCII(known(entry));
    // This entry did its work before the adds. Handled here, it would count as a suffix match on
    // "", which fits every name, and would wipe the fields just added and set.
    if (pattern == "*") continue;
    const bool lead = pattern.starts_with('*');
    const bool trail = pattern.size() > 1 && pattern.ends_with('*');
    if (lead && trail) {
      // For "**" the middle is empty and is found in every name, so unlike "*" it also removes
      // what add and set gave.
      const std::string mid = pattern.substr(1, pattern.size() - 2);
      eraseFieldsIf(hdr, [&](const auto& f) { return lowerASCII(f.name).find(mid) != std::string::npos; });
    } else if (lead) {
      const std::string suffix = pattern.substr(1);
      eraseFieldsIf(hdr, [&](const auto& f) { return lowerASCII(f.name).ends_with(suffix); });
    } else if (trail) {
      const std::string prefix = pattern.substr(0, pattern.size() - 1);
      eraseFieldsIf(hdr, [&](const auto& f) { return lowerASCII(f.name).starts_with(prefix); });
    } else {
      // The lower-cased entry is made canonical again, "content-TYPE" becoming "Content-Type",
      // since the comparison with the stored name is exact.
      const std::string field = lib::http::CanonicalHeaderKey(pattern);
      eraseFieldsIf(hdr, [&](const auto& f) { return f.name == field; });
    }
  }

  for (const auto& [name, replacements] : replace) {
    const std::string field = lib::http::CanonicalHeaderKey(known(name));
    const bool all = field == "*";
    // Replacements form the outer loop, so each one sees the values its predecessor left: "a" to
    // "b", then "b" to "c", turns "a" into "c".
    for (const Replacement& rep : replacements) {
      const std::string search = known(rep.search);
      const std::string with = known(rep.replace);
      // An expression that holds placeholders is compiled per use; one that
      // then fails to compile leaves the values alone.
      std::optional<lib::regex::Regex> dynamic;
      const lib::regex::Regex* re = rep.compiled.valid() ? &rep.compiled : nullptr;
      if (!re && !rep.search_regexp.empty()) {
        // Values become part of the expression: with v as "val", "{v}-(\d)" compiles as
        // "val-(\d)". This happens once per replacement, not once per field.
        lib::Result<lib::regex::Regex> compiled = lib::regex::Regex::Compile(known(rep.search_regexp));
        if (!compiled.ok()) continue;
        dynamic = std::move(*compiled);
        re = &*dynamic;
      }
      for (lib::http::Header::Field& f : hdr.MutableFields()) {
        if (f.placeholder) continue;
        if (!all && lib::http::CanonicalHeaderKey(f.name) != field) continue;
        // An expression takes precedence over search; validate refuses configurations that give
        // both.
        f.value = re ? re->ReplaceAllString(f.value, with) : replaceAllSubstr(f.value, search, with);
      }
    }
  }
}

void HeaderOps::ApplyToRequest(lib::http::Request& r) const {
  Replacer fallback(kEmptyReplacer);
  const Replacer* repl = GetReplacer(r);
  if (!repl) repl = &fallback;

  // The request's host stands in as the last "Host" value while the
  // operations run; the header's own entry is put back afterwards.
  std::vector<lib::http::Header::Field> saved;
  // These copies are taken before the operations run, so nothing the operations do to "Host"
  // reaches them.
  for (const lib::http::Header::Field& f : r.header.Fields())
    if (f.name == "Host") saved.push_back(f);
  r.header.Add("Host", r.host);

  ApplyTo(r.header, *repl);

  std::vector<std::string_view> hosts = r.header.Values("Host");
  // The last value wins, so an add on "Host" replaces the host, and a delete leaves it empty. The
  // value is copied out before Del removes the field it came from.
  r.host = hosts.empty() ? std::string() : std::string(hosts.back());
  r.header.Del("Host");
  for (lib::http::Header::Field& f : saved) r.header.MutableFields().push_back(std::move(f));
}

// ---- the module ----

FERNI_REGISTER_MODULE(Handler);

ModuleInfo Handler::FerniModule() const { return MakeModuleInfo<Handler>("http.handlers.headers"); }

lib::Error Handler::Provision(Context& ctx) {
  if (request)
    if (lib::Error err = request->Provision(ctx)) return err;
  if (response)
    if (lib::Error err = response->Provision(ctx)) return err;
  return {};
}

lib::Error Handler::Validate() {
  if (request)
    if (lib::Error err = request->validate()) return err;
  // RespHeaderOps has no validate of its own, so the check goes to its operation set directly.
  if (response && response->ops)
    if (lib::Error err = response->ops->validate()) return err;
  return {};
}

Task<lib::Error> Handler::ServeHTTP(lib::http::ResponseWriter& w, lib::http::Request& r, fernihttp::Handler& next) {
  Replacer fallback(kEmptyReplacer);
  const Replacer* repl = GetReplacer(r);
  if (!repl) repl = &fallback;

  if (request) request->ApplyToRequest(r);

  if (response) {
    // A requirement alone is enough to wait, because it is matched against the final status and
    // header, which exist only once the next handler has written them.
    if (response->require || response->deferred) {
      responseWriterWrapper wrapped(w, *repl, response->require ? &*response->require : nullptr,
                                    response->ops ? &*response->ops : nullptr);
      // The wrapper lives in this coroutine's frame and refers to repl, which may be the local
      // fallback. Awaiting here keeps both alive until the next handler is done.
      co_return co_await next.ServeHTTP(wrapped, r);
    }
    // Without a requirement the fields are set before the next handler runs, which may still read
    // or overwrite them.
    response->ApplyTo(w.Header(), *repl);
  }
  co_return co_await next.ServeHTTP(w, r);
}

// ---- the deferring writer ----

Task<lib::Error> responseWriterWrapper::WriteHeader(int status) {
  // Later calls after a final status report success and do nothing, so the operations can't run on
  // it twice.
  if (wroteHeader_) co_return lib::Error{};
  // Informational statuses leave room for the final one.
  if (status < 100 || status > 199) wroteHeader_ = true;
  // The operations must precede the forwarded call, which sends the header. They run for each 1xx
  // status as well, so an add before a 103 and a 200 leaves two values.
  if ((!require_ || require_->Match(status, w_->Header())) && ops_) ops_->ApplyTo(w_->Header(), repl_);
  co_return co_await w_->WriteHeader(status);
}

Task<lib::Error> responseWriterWrapper::Write(std::span<const char> data) {
  // A body without a status means 200. Going through this class's own WriteHeader applies the
  // operations before the first byte is passed on.
  if (!wroteHeader_)
    if (lib::Error err = co_await WriteHeader(200)) co_return err;
  co_return co_await w_->Write(data);
}

}  // namespace ferni::fernihttp::headers
