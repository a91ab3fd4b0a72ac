/*
 * Sets configured names and values as request variables, then calls the next handler. Provision
 * turns the configured map into entries, converting values other than text once; names with
 * placeholders and all text values are expanded anew for each request. ServeHTTP reads only those
 * entries, so a change to vars takes effect with the next Provision.
 */
#include "modules/fernihttp/vars/vars.h"

#include <variant>

#include "lib/json/encode.h"
#include "lib/json/record.h"
#include "modules/fernihttp/request_state.h"

namespace ferni::fernihttp::vars {
namespace {

// A configured value as a request variable. An empty JSON value becomes an
// empty text, so that the name stays present.
PlaceholderValue variableOf(const lib::json::Value& v) {
  switch (v.kind()) {
    case lib::json::Kind::kNull:
      return PlaceholderValue(std::string());
    case lib::json::Kind::kBool:
      return PlaceholderValue(v.boolean());
    case lib::json::Kind::kNumber:
      // The first type that fits wins: 42 becomes an integer, 1.5 a double, and a number that fits
      // neither keeps its text.
      if (std::optional<int64_t> i = v.number().toInt64()) return PlaceholderValue(*i);
      if (std::optional<double> d = v.number().toDouble()) return PlaceholderValue(*d);
      return PlaceholderValue(std::string(v.number().text()));
    case lib::json::Kind::kString:
      return PlaceholderValue(v.string());
    case lib::json::Kind::kArray:
    case lib::json::Kind::kObject:
      break;
  }
  return PlaceholderValue::Of(v);
}

}  // namespace

FERNI_REGISTER_MODULE(VarsMiddleware);

lib::Error VarsMiddleware::UnmarshalJSON(std::string_view raw) { return lib::json::StrictUnmarshalJSON(raw, vars); }

// The variables are the object's own members, with no key around them, which is the shape
// UnmarshalJSON reads.
void VarsMiddleware::MarshalJSON(std::string& out) const {
  out.push_back('{');
  bool first = true;
  for (const auto& [name, value] : vars) {
    if (!first) out.push_back(',');
    first = false;
    lib::json::AppendString(out, name);
    out.push_back(':');
    // Decoded values are finite, so they always encode.
    (void)lib::json::AppendValue(out, value);
  }
  out.push_back('}');
}

ModuleInfo VarsMiddleware::FerniModule() const { return MakeModuleInfo<VarsMiddleware>("http.handlers.vars"); }

lib::Error VarsMiddleware::Provision(Context&) {
  // Cleared so that provisioning again does not add the entries twice.
  entries_.clear();
  entries_.reserve(vars.size());
  for (const auto& [name, value] : vars) {
    Entry e;
    e.name = name;
    e.name_has_placeholders = name.find('{') != std::string::npos;
    if (value.isString()) {
      e.is_text = true;
      e.text = value.string();
    } else {
      e.value = variableOf(value);
    }
    entries_.push_back(std::move(e));
  }
  return {};
}

lib::async::Task<lib::Error> VarsMiddleware::ServeHTTP(lib::http::ResponseWriter& w, lib::http::Request& r,
                                                       Handler& next) {
  if (RequestState* st = StateOf(r)) {
    Replacer& repl = st->replacer();
    Vars& request_vars = st->vars();
    std::string scratch;
    for (const Entry& e : entries_) {
      // The name may point into scratch, so it holds only until the next entry reuses that buffer.
      // The value is expanded without scratch for this reason.
      const std::string_view name = e.name_has_placeholders ? repl.ReplaceAll(e.name, "", scratch) : e.name;
      PlaceholderValue value = e.is_text ? PlaceholderValue(repl.ReplaceAll(e.text, "")) : e.value;
      // Also set in the replacer itself, so that the placeholder of this name gives the new value.
      // This must come before value is moved from.
      if (name == "http.auth.user.id") repl.Set(name, value);
      request_vars.Set(name, std::move(value));
    }
  }
  co_return co_await next.ServeHTTP(w, r);
}

lib::Error VarsMiddleware::UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) {
  d.Next();  // the directive's name
  // One "name value" pair; on the directive's own line it is optional.
  auto nextVar = [&](bool directive_line) -> lib::Error {
    // In a block, NextBlock has already moved to the name, so only the directive's own line has to
    // advance first. Nothing there is fine, as a block may follow.
    if (directive_line && !d.NextArg()) return {};
    std::string name = d.Val();
    if (!d.NextArg()) return d.ArgErr();
    // A name given twice keeps its last value.
    vars.insert_or_assign(std::move(name), ferniconfig::voviridod::ScalarJSON(d.ScalarVal()));
    if (d.NextArg()) return d.ArgErr();
    return {};
  };
  if (lib::Error err = nextVar(true)) return err;
  while (d.NextBlock(0))
    if (lib::Error err = nextVar(false)) return err;
  return {};
}

}  // namespace ferni::fernihttp::vars
