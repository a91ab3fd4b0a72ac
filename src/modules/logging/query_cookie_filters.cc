// The filters that act on named parts of a text: query parameters of a
// request URI, cookies of Cookie and Set-Cookie header values.
#include <algorithm>
#include <map>

#include "lib/base/strings.h"
#include "lib/http/url.h"
#include "modules/logging/field_filters.h"
#include "modules/logging/text_rule.h"

namespace ferni::logging {

namespace log = lib::log;

FERNI_REGISTER_MODULE(QueryFilter);
FERNI_REGISTER_MODULE(CookieFilter);
FERNI_REGISTER_MODULE(SetCookieFilter);

// The match is exact and case-sensitive, so "Delete" or an empty type is refused. An empty Error
// means success.
Error isValidAction(const FilterAction& action) {
  if (action == "replace" || action == "hash" || action == "delete") return {};
  return Error("invalid action type");
}

namespace {

// Stops at the first bad type and returns its error; an empty list passes.
template <class Action>
Error validateActions(const std::vector<Action>& actions) {
  for (const Action& a : actions)
    if (Error err = isValidAction(a.type)) return err;
  return {};
}

// A block of "hash NAME", "delete NAME" and "replace NAME VALUE" lines;
// set_name stores NAME where the action keeps it.
template <class Action, class SetName>
Error unmarshalActions(voviridod::Dispenser& d, std::vector<Action>& actions, SetName set_name) {
  d.Next();
  for (int nesting = d.Nesting(); d.NextBlock(nesting);) {
    Action a;
    a.type = d.Val();
    std::string name;
    // These two take a single argument, so a.value keeps its default for them; only "replace"
    // reads a second one. A missing argument ends parsing with an error, though actions read
    // before it stay in the vector.
    if (a.type == "hash" || a.type == "delete") {
      if (!d.NextArg()) return d.ArgErr();
      name = d.Val();
    } else if (a.type == "replace") {
      if (!d.NextArg()) return d.ArgErr();
      name = d.Val();
      if (!d.NextArg()) return d.ArgErr();
      a.value = d.Val();
    } else {
      return d.Errf("unrecognized subdirective %s", a.type);
    }
    // The name goes through a callback because QueryFilterAction holds it in parameter and
    // CookieFilterAction in name.
    set_name(a, std::move(name));
    actions.push_back(std::move(a));
  }
  return {};
}

// Returns 0 to 15, or -1 for anything but a hex digit; callers test for a negative result before
// combining two digits.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding of one query component: "+" is a blank, %XX a byte.
std::optional<std::string> queryUnescape(std::string_view s) {
  std::string out;
  // Decoding never lengthens the text, since three bytes become one at most, so the input size is
  // enough.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      // Both digits must lie inside the text: "%4" has size 2 and fails at i = 0, while "%41" has
      // size 3 and passes.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hexValue(s[i + 1]);
      const int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // The first digit fills the high four bits: "%2F" gives 2 << 4 | 15 = 47, the byte "/".
      out.push_back(static_cast<char>(hi << 4 | lo));
      // Skips the two digits; the loop's own step then passes the last of the three bytes.
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Form encoding: letters, digits and -_.~ stay, a blank becomes "+", every
// other byte %XX.
void appendQueryEscaped(std::string& out, std::string_view s) { out += lib::http::QueryEscape(s); }

// Applies the same bounds and digit tests as queryUnescape without decoding, for the part of the
// URI that is copied through unchanged.
bool validEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size()) return false;
    if (hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) return false;
    i += 2;
  }
  return true;
}

bool hasControlByte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    // Without the unsigned cast, bytes from 0x80 up could be negative where char is signed and
    // would wrongly count as below 0x20.
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

bool validScheme(std::string_view s) {
  // The first byte must be a letter, so "1http" fails; the check below also admits digits and
  // "+-." for later bytes. The casts matter because the ctype functions are undefined for negative
  // values other than EOF.
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

// A URI split into what stays and its query. Request targets (beginning
// with "/") have no fragment.
struct SplitURI {
  // All three views point into the text given to splitURI and are valid only as long as it is.
  std::string_view before;    // up to the "?"
  std::string_view query;     // between "?" and "#"
  std::string_view fragment;  // from "#" on, empty for none
  // Tells "/a?" from "/a", which both have an empty query; rewrite needs this to keep a bare "?".
  bool has_question = false;
};

// Gives nullopt for a text it won't take apart, which rewrite then returns unchanged. The query's
// escapes aren't checked here, because parseQuery judges them pair by pair.
std::optional<SplitURI> splitURI(std::string_view uri) {
  if (hasControlByte(uri)) return std::nullopt;
  SplitURI out;
  std::string_view rest = uri;
  if (!uri.starts_with("/")) {
    if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
      out.fragment = rest.substr(hash);
      rest = rest.substr(0, hash);
    }
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    out.before = rest.substr(0, q);
    out.query = rest.substr(q + 1);
    out.has_question = true;
  } else {
    out.before = rest;
  }
  if (!validEscapes(out.before)) return std::nullopt;
  if (!uri.starts_with("/")) {
    // A colon before the first slash must end a scheme.
    const size_t colon = out.before.find(':');
    const size_t slash = out.before.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash) &&
        !validScheme(out.before.substr(0, colon)))
      return std::nullopt;
  }
  return out;
}

using QueryTable = std::map<std::string, std::vector<std::string>>;

// Collects values under their decoded names. Values of one name keep their input order, but the
// map sorts the names, so the original order of the pairs is lost.
QueryTable parseQuery(std::string_view query) {
  QueryTable table;
  for (std::string_view pair : lib::Split(query, "&")) {
    // Empty pairs and pairs holding a ";" never enter the table, so they are also absent from the
    // query that rewrite builds.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    lib::CutResult kv = lib::Cut(pair, "=");
    std::optional<std::string> key = queryUnescape(kv.before);
    std::optional<std::string> value = queryUnescape(kv.after);
    // One bad escape in either half drops that pair alone; the others are still read.
    if (!key || !value) continue;
    table[std::move(*key)].push_back(std::move(*value));
  }
  return table;
}

// ---- cookies ----

bool isTokenByte(unsigned char c) {
  // Rejects controls, the blank, DEL and bytes from 0x80 up before the separators are looked up.
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) == std::string_view::npos;
}

bool validCookieName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return isTokenByte(static_cast<unsigned char>(c));
  });
}

// Blank and comma are allowed here, although appendCookieValue puts quotes around values that hold
// them.
bool validCookieValueByte(unsigned char b) { return b >= 0x20 && b < 0x7f && b != '"' && b != ';' && b != '\\'; }

struct CookieValue {
  std::string_view value;
  bool quoted = false;
};

std::optional<CookieValue> parseCookieValue(std::string_view raw) {
  CookieValue out;
  // The size test keeps a lone quote from serving as both opening and closing one; it then fails
  // the byte check below. Two quotes alone give an empty value marked as quoted.
  if (raw.size() > 1 && raw.front() == '"' && raw.back() == '"') {
    raw = raw.substr(1, raw.size() - 2);
    out.quoted = true;
  }
  for (char c : raw)
    if (!validCookieValueByte(static_cast<unsigned char>(c))) return std::nullopt;
  out.value = raw;
  return out;
}

std::string_view trimHeaderSpace(std::string_view s) { return lib::Trim(s, " \t\r\n"); }

struct Cookie {
  std::string name;
  std::string value;
  bool quoted = false;
};

// Flattens all header lines into one list in their order, duplicates included. A part with a bad
// name or value is left out without stopping the rest.
std::vector<Cookie> parseCookieHeader(std::span<const std::string> lines) {
  std::vector<Cookie> out;
  for (const std::string& line : lines) {
    for (std::string_view part : lib::Split(line, ";")) {
      part = trimHeaderSpace(part);
      if (part.empty()) continue;
      lib::CutResult kv = lib::Cut(part, "=");
      // The name isn't trimmed after the cut, so "a =1" is dropped for the blank in "a ".
      if (!validCookieName(kv.before)) continue;
      std::optional<CookieValue> v = parseCookieValue(kv.after);
      if (!v) continue;
      // Copies the views into strings, so that CookieFilter::Filter can overwrite the value.
      out.push_back(Cookie{std::string(kv.before), std::string(v->value), v->quoted});
    }
  }
  return out;
}

// Bytes not allowed in a cookie value are left out rather than escaped. An unquoted value of a b;c
// loses its ";" and, because of the blank, is written as "a bc" with quotes.
void appendCookieValue(std::string& out, std::string_view value, bool quoted) {
  std::string clean;
  for (char c : value)
    if (validCookieValueByte(static_cast<unsigned char>(c))) clean.push_back(c);
  const bool quote = quoted || clean.find_first_of(" ,") != std::string::npos;
  if (quote) out.push_back('"');
  out += clean;
  if (quote) out.push_back('"');
}

// The first action with this name wins and later ones for it have no effect, unlike in
// QueryFilter::rewrite, which applies each in turn. The pointer refers into the vector and lasts
// only while that is unchanged.
const CookieFilterAction* actionFor(const std::vector<CookieFilterAction>& actions, std::string_view name) {
  for (const CookieFilterAction& a : actions)
    if (a.name == name) return &a;
  return nullptr;
}

// One Set-Cookie line with the cookie's value replaced, the rest kept byte
// for byte; nullopt when the line must stay as it is.
std::optional<std::string> replaceSetCookieValue(const std::string& line, std::string_view parsed_name, bool quoted,
                                                 std::string_view value) {
  const size_t semi = line.find(';');
  const std::string_view pair = std::string_view(line).substr(0, semi);
  const size_t eq = pair.find('=');
  // Trims the name because parseSetCookie does so too; "id =x" must still match "id".
  if (eq == std::string_view::npos || lib::TrimSpace(pair.substr(0, eq)) != parsed_name) return std::nullopt;
  const std::string_view raw = pair.substr(eq + 1);
  const std::string_view trimmed = lib::TrimSpace(raw);
  // Counts the blanks ahead of the value by pointer distance. For "id= x; Path=/" raw is " x" and
  // lead is 1, so that blank survives the replacement. A value of blanks alone counts wholly as
  // lead, which leaves after_ws empty.
  const size_t lead = trimmed.empty() ? raw.size() : static_cast<size_t>(trimmed.data() - raw.data());
  const std::string_view before_ws = raw.substr(0, lead);
  const std::string_view after_ws = raw.substr(std::min(raw.size(), lead + trimmed.size()));
  std::string out(line.substr(0, eq + 1));
  out += before_ws;
  // Puts the quotes back inside the kept blanks: with the new value v, id="x" ; Path=/ becomes
  // id="v" ; Path=/.
  const bool requote = quoted && trimmed.size() >= 2 && trimmed.front() == '"' && trimmed.back() == '"';
  if (requote) out.push_back('"');
  out += value;
  if (requote) out.push_back('"');
  out += after_ws;
  if (semi != std::string::npos) out += std::string_view(line).substr(semi);
  return out;
}

// Holds views into the parsed line, which must outlive it.
struct SetCookie {
  std::string_view name;
  CookieValue value;
};

std::optional<SetCookie> parseSetCookie(std::string_view line) {
  line = trimHeaderSpace(line);
  const std::string_view first = trimHeaderSpace(line.substr(0, line.find(';')));
  lib::CutResult kv = lib::Cut(first, "=");
  // A pair without "=" is refused here, while parseCookieHeader makes no such test.
  if (!kv.found) return std::nullopt;
  const std::string_view name = trimHeaderSpace(kv.before);
  if (!validCookieName(name)) return std::nullopt;
  std::optional<CookieValue> value = parseCookieValue(kv.after);
  if (!value) return std::nullopt;
  return SetCookie{name, *value};
}

}  // namespace

// ---- query ----

ModuleInfo QueryFilter::FerniModule() const {
  return MakeModuleInfo<QueryFilter>("ferni.logging.encoders.filter.query");
}

Error QueryFilter::Validate() { return validateActions(actions); }

Error QueryFilter::UnmarshalVoviridod(voviridod::Dispenser& d) {
  return unmarshalActions(d, actions, [](QueryFilterAction& a, std::string name) { a.parameter = std::move(name); });
}

// Takes the URI apart, applies the actions to the decoded query and builds it anew. Even with no
// matching action the pairs come out sorted by name: "/p?b=2&a=1" becomes "/p?a=1&b=2".
std::string QueryFilter::rewrite(std::string_view uri) const {
  std::optional<SplitURI> parts = splitURI(uri);
  if (!parts) return std::string(uri);
  QueryTable table = parseQuery(parts->query);
  for (const QueryFilterAction& a : actions) {
    // Names are compared decoded, so an action for "ab" also finds "a%62". Actions run in order on
    // one table: a hash after a replace hashes the replacement, and after a delete nothing is
    // found.
    auto it = table.find(a.parameter);
    if (it == table.end()) continue;
    if (a.type == "replace") {
      for (std::string& v : it->second) v = a.value;
    } else if (a.type == "hash") {
      for (std::string& v : it->second) v = hash(v);
    } else if (a.type == "delete") {
      table.erase(it);
    }
  }
  std::string query;
  for (const auto& [name, values] : table) {
    for (const std::string& v : values) {
      if (!query.empty()) query.push_back('&');
      appendQueryEscaped(query, name);
      query.push_back('=');
      appendQueryEscaped(query, v);
    }
  }
  std::string out(parts->before);
  // "?" with nothing after it is kept as written.
  if (!query.empty() || (parts->has_question && parts->query.empty())) {
    out.push_back('?');
    out += query;
  }
  out += parts->fragment;
  return out;
}

log::Field QueryFilter::Filter(const log::Field& field) const {
  return rewriteTexts(field, [this](std::string_view s) { return rewrite(s); });
}

// ---- cookie ----

ModuleInfo CookieFilter::FerniModule() const {
  return MakeModuleInfo<CookieFilter>("ferni.logging.encoders.filter.cookie");
}

Error CookieFilter::Validate() { return validateActions(actions); }

Error CookieFilter::UnmarshalVoviridod(voviridod::Dispenser& d) {
  return unmarshalActions(d, actions, [](CookieFilterAction& a, std::string name) { a.name = std::move(name); });
}

// Merges the cookies of all header lines into a single string. Cookies without an action are
// written anew too, so their spacing may change. Fields of another kind pass through untouched.
log::Field CookieFilter::Filter(const log::Field& field) const {
  if (field.kind() != log::FieldKind::kStrings) return field;
  std::string joined;
  for (Cookie& c : parseCookieHeader(field.stringsValue())) {
    if (const CookieFilterAction* a = actionFor(actions, c.name)) {
      if (a->type == "delete") continue;
      if (a->type == "replace") c.value = a->value;
      else if (a->type == "hash") c.value = hash(c.value);
    }
    if (!joined.empty()) joined += "; ";
    joined += c.name;
    joined.push_back('=');
    appendCookieValue(joined, c.value, c.quoted);
  }
  std::vector<std::string> out;
  // With no cookie left, the field stays but holds an empty list.
  if (!joined.empty()) out.push_back(std::move(joined));
  return log::Strings(field.key(), std::move(out));
}

// ---- set_cookie ----

ModuleInfo SetCookieFilter::FerniModule() const {
  return MakeModuleInfo<SetCookieFilter>("ferni.logging.encoders.filter.set_cookie");
}

Error SetCookieFilter::Validate() { return validateActions(actions); }

Error SetCookieFilter::UnmarshalVoviridod(voviridod::Dispenser& d) {
  return unmarshalActions(d, actions, [](CookieFilterAction& a, std::string name) { a.name = std::move(name); });
}

// Works line by line and keeps their order, since each Set-Cookie line carries one cookie with its
// own attributes. Only "delete" makes the list shorter.
log::Field SetCookieFilter::Filter(const log::Field& field) const {
  if (field.kind() != log::FieldKind::kStrings) return field;
  std::vector<std::string> out;
  out.reserve(field.stringsValue().size());
  for (const std::string& line : field.stringsValue()) {
    std::optional<SetCookie> cookie = parseSetCookie(line);
    const CookieFilterAction* a = cookie ? actionFor(actions, cookie->name) : nullptr;
    // Covers both a line that doesn't parse and a cookie no action names.
    if (a == nullptr) {
      out.push_back(line);
      continue;
    }
    if (a->type == "delete") continue;
    std::string value;
    if (a->type == "replace") value = a->value;
    else if (a->type == "hash") value = hash(cookie->value.value);
    else {
      out.push_back(line);
      continue;
    }
    std::optional<std::string> replaced = replaceSetCookieValue(line, cookie->name, cookie->value.quoted, value);
    out.push_back(replaced ? std::move(*replaced) : line);
  }
  return log::Strings(field.key(), std::move(out));
}

}  // namespace ferni::logging
