/*
 * Turns the matcher parts of a site block into JSON and expands shorthand placeholders in tokens.
 * A definition's tokens are grouped by matcher name, each group goes to its matcher module, and
 * the results land in the caller's definitions. Separately, a site's addresses are reduced to host
 * lists per path and encoded as matcher sets. For placeholders, two constant tables feed
 * NewShorthandReplacer, which builds a lookup map and compiled patterns; Replace does the exact
 * lookups first and runs the patterns over that result. WasReplacedPlaceholderShorthand reads the
 * first table backwards.
 */
#include "ferniconfig/httpfernifile/named_matchers.h"

#include <algorithm>
#include <array>
#include <utility>

#include "ferniconfig/httpfernifile/matcher_set.h"
#include "lib/base/format.h"
#include "lib/json/record.h"

namespace ferni::ferniconfig::httpfernifile {

// A dispenser with no token left is no error and adds nothing. The definition's entry is created
// before its matchers are parsed, so when a module fails, defs keeps that entry with only the
// matchers read so far.
Error parseMatcherDefinitions(voviridod::Dispenser& d, MatcherDefinitions& defs) {
  if (!d.Next()) return {};
  const std::string definition = d.Val();
  if (defs.contains(definition)) return lib::Errorf("matcher is defined more than once: %s", definition);
  fernihttp::RawMatcherSet& set = defs[definition];
  // Capture names of regular-expression matchers default to the matcher's.
  const std::string matcher_name = definition.substr(1);

  // @name "expression": the quoted text is the whole definition.
  if (d.NextArg()) {
    if (d.Token().Quoted()) {
      voviridod::Token quoted = d.Token();
      // The module gets its matcher's name ahead of the argument, so a copy of the quoted token is
      // renamed to stand in front, as if the line read: expression "...".
      voviridod::Token name = quoted.Clone();
      name.text = "expression";
      Result<lib::json::RawJSON> json =
          unmarshalMatcherModule("expression", {std::move(name), std::move(quoted)}, matcher_name, nullptr);
      if (!json) return json.error();
      set["expression"] = std::move(*json);
      return {};
    }
    // NextArg has already moved onto the first matcher name; stepping back lets the loop below
    // read it again.
    d.Prev();
  }

  // One line per matcher, on the name's line or in its block; the lines of
  // one matcher name go to its module together.
  std::vector<std::pair<std::string, std::vector<voviridod::Token>>> groups;
  // Taken before the loop moves the cursor, so that NextBlock is measured from the level of the
  // name's own line.
  const int nesting = d.Nesting();
  while (d.NextArg() || d.NextBlock(nesting)) {
    const std::string name = d.Val();
    voviridod::Segment segment = d.NextSegment();
    // A linear search over a vector keeps groups in the order their names first appear, which is
    // also the order the modules run in. Lines path /a, host x, path /b give two groups: path with
    // both of its lines, then host.
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == name; });
    if (it == groups.end()) it = groups.insert(groups.end(), {name, {}});
    it->second.insert(it->second.end(), std::make_move_iterator(segment.tokens.begin()),
                      std::make_move_iterator(segment.tokens.end()));
  }
  for (auto& [name, tokens] : groups) {
    Result<lib::json::RawJSON> json = unmarshalMatcherModule(name, std::move(tokens), matcher_name, nullptr);
    if (!json) return json.error();
    set[name] = std::move(*json);
  }
  return {};
}

namespace {

// Keys a and b give "[a b]"; no keys give "[]".
std::string keysText(const std::vector<voviridod::Token>& keys) {
  std::string out = "[";
  for (size_t i = 0; i < keys.size(); i++) {
    if (i) out += ' ';
    out += keys[i].text;
  }
  return out + "]";
}

}  // namespace

// An empty list adds no entry, so a set with neither hosts nor paths encodes to an empty map.
Result<fernihttp::RawMatcherSet> encodeMatcherSet(const HostPathMatchers& set) {
  fernihttp::RawMatcherSet out;
  for (auto [name, list] : {std::pair{"host", &set.host}, std::pair{"path", &set.path}}) {
    if (list->empty()) continue;
    Result<std::string> json = lib::json::Marshal(*list);
    if (!json) {
      return lib::Errorf("marshaling matcher set {host:%v path:%v}: %v", set.host, set.path, json.error());
    }
    out[name] = lib::json::RawJSON(std::move(*json));
  }
  return out;
}

Result<fernihttp::RawMatcherSets> compileEncodedMatcherSets(std::span<const SiteHostPath> addresses,
                                                            const std::vector<voviridod::Token>& keys) {
  // One pair per distinct path (or no path), in the order first seen.
  std::vector<HostPathMatchers> pairs;
  bool catch_all = false;
  for (const SiteHostPath& addr : addresses) {
    auto chosen = std::find_if(pairs.begin(), pairs.end(), [&](const HostPathMatchers& p) {
      // A pair's path list holds no entry or one, so addresses without a path share the pair whose
      // list is empty.
      return (p.path.empty() && addr.path.empty()) || (p.path.size() == 1 && p.path.front() == addr.path);
    });
    if (chosen == pairs.end()) {
      HostPathMatchers pair;
      if (!addr.path.empty()) pair.path.push_back(addr.path);
      // Inserting may reallocate the vector and invalidate chosen, so the iterator that insert
      // returns replaces it.
      chosen = pairs.insert(pairs.end(), std::move(pair));
    }
    // An address without host serves every host: from then on no pair is
    // limited to hosts.
    if (addr.host.empty() && !catch_all) {
      // Only the chosen pair is cleared; pairs built earlier keep their hosts. a.example/foo
      // followed by a bare /bar gives {host a.example, path /foo} and {path /bar}.
      chosen->host.clear();
      catch_all = true;
    }
    // Stops hosts from being collected but comes after the pair was found or added, so the path of
    // a later address still gets its set.
    if (catch_all) continue;
    if (!addr.host.empty() && std::find(chosen->host.begin(), chosen->host.end(), addr.host) == chosen->host.end()) {
      chosen->host.push_back(addr.host);
    }
  }

  fernihttp::RawMatcherSets sets;
  for (const HostPathMatchers& pair : pairs) {
    // A pair without host and path would restrict nothing, so it yields no set: a.example followed
    // by an address with neither gives an empty result.
    if (pair.host.empty() && pair.path.empty()) continue;
    Result<fernihttp::RawMatcherSet> set = encodeMatcherSet(pair);
    if (!set) return lib::Errorf("server block %s: %v", keysText(keys), set.error());
    sets.push_back(std::move(*set));
  }
  return sets;
}

namespace {

struct Shorthand {
  std::string_view shorthand;
  std::string_view placeholder;
};

// The array size must equal the number of rows: a larger one would leave empty entries at the end,
// a smaller one does not compile.
constexpr std::array<Shorthand, 35> kSimpleShorthands = {{
    {"{host}", "{http.request.host}"},
    {"{hostport}", "{http.request.hostport}"},
    {"{port}", "{http.request.port}"},
    {"{orig_method}", "{http.request.orig_method}"},
    {"{orig_uri}", "{http.request.orig_uri}"},
    {"{orig_path}", "{http.request.orig_uri.path}"},
    {"{orig_dir}", "{http.request.orig_uri.path.dir}"},
    {"{orig_file}", "{http.request.orig_uri.path.file}"},
    {"{orig_query}", "{http.request.orig_uri.query}"},
    {"{orig_?query}", "{http.request.orig_uri.prefixed_query}"},
    {"{method}", "{http.request.method}"},
    {"{uri}", "{http.request.uri}"},
    {"{%uri}", "{http.request.uri_escaped}"},
    {"{path}", "{http.request.uri.path}"},
    {"{%path}", "{http.request.uri.path_escaped}"},
    {"{dir}", "{http.request.uri.path.dir}"},
    {"{file}", "{http.request.uri.path.file}"},
    {"{query}", "{http.request.uri.query}"},
    {"{%query}", "{http.request.uri.query_escaped}"},
    {"{?query}", "{http.request.uri.prefixed_query}"},
    {"{remote}", "{http.request.remote}"},
    {"{remote_host}", "{http.request.remote.host}"},
    {"{remote_port}", "{http.request.remote.port}"},
    {"{scheme}", "{http.request.scheme}"},
    {"{uuid}", "{http.request.uuid}"},
    {"{tls_cipher}", "{http.request.tls.cipher_suite}"},
    {"{tls_version}", "{http.request.tls.version}"},
    {"{tls_client_fingerprint}", "{http.request.tls.client.fingerprint}"},
    {"{tls_client_issuer}", "{http.request.tls.client.issuer}"},
    {"{tls_client_serial}", "{http.request.tls.client.serial}"},
    {"{tls_client_subject}", "{http.request.tls.client.subject}"},
    {"{tls_client_certificate_pem}", "{http.request.tls.client.certificate_pem}"},
    {"{tls_client_certificate_der_base64}", "{http.request.tls.client.certificate_der_base64}"},
    {"{upstream_hostport}", "{http.reverse_proxy.upstream.hostport}"},
    {"{client_ip}", "{http.vars.client_ip}"},
}};

// Shorthands with a name: "{prefix" then the name's characters then "}".
struct PatternShorthand {
  std::string_view prefix;  // literal, up to the name
  bool dotted;              // the name may hold "."
  std::string_view replace;
};

// Every replacement starts with "{http.", which none of the prefixes matches, so one rule's output
// is not rewritten by a later rule. The size must equal the number of rows here too: an empty
// prefix would make substr throw in NewShorthandReplacer.
constexpr std::array<PatternShorthand, 12> kPatternShorthands = {{
    {"{header.", false, "{http.request.header.$1}"},
    {"{cookie.", false, "{http.request.cookie.$1}"},
    {"{labels.", false, "{http.request.host.labels.$1}"},
    {"{path.", false, "{http.request.uri.path.$1}"},
    {"{file.", false, "{http.request.uri.path.file.$1}"},
    {"{query.", false, "{http.request.uri.query.$1}"},
    {"{re.", true, "{http.regexp.$1}"},
    {"{vars.", false, "{http.vars.$1}"},
    {"{rp.", true, "{http.reverse_proxy.$1}"},
    {"{resp.", true, "{http.intercept.$1}"},
    {"{err.", true, "{http.error.$1}"},
    {"{file_match.", false, "{http.matchers.file.$1}"},
}};

// Strips whole runs of braces at both ends, so "{{x}}" gives "x"; braces inside the text stay.
std::string_view trimBraces(std::string_view s) {
  while (!s.empty() && (s.front() == '{' || s.front() == '}')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '{' || s.back() == '}')) s.remove_suffix(1);
  return s;
}

}  // namespace

ShorthandReplacer NewShorthandReplacer() {
  ShorthandReplacer r;
  for (const Shorthand& s : kSimpleShorthands) r.simple_.emplace(s.shorthand, s.placeholder);
  for (const PatternShorthand& p : kPatternShorthands) {
    // "{header." becomes \{header\.([\w-]*)\}
    std::string pattern = "\\{" + std::string(p.prefix.substr(1, p.prefix.size() - 2)) + "\\.";
    // The prefix goes into the pattern with only its "{" and "." escaped, so a new one must hold
    // no other regex metacharacter. The "*" also accepts an empty name, and without dotted a name
    // with a "." matches nothing: "{header.a.b}" stays as written.
    pattern += p.dotted ? "([\\w\\-\\.]*)\\}" : "([\\w\\-]*)\\}";
    r.complex_.push_back(ShorthandReplacer::ComplexShorthandReplacer{
        lib::regex::Regex::MustCompile(pattern), std::string(p.replace), std::string(p.prefix)});
  }
  return r;
}

std::string ShorthandReplacer::Replace(std::string_view text) const {
  if (text.find('{') == std::string_view::npos) return std::string(text);
  // One scan: each shorthand ends at the first "}" after its "{", so at most
  // one can match at a position; inserted text is not scanned again.
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const size_t open = text.find('{', i);
    if (open == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, open - i));
    const size_t close = text.find('}', open);
    if (close != std::string_view::npos) {
      // The candidate includes both braces, as the map's keys do; the map's transparent comparison
      // takes the string_view without building a string.
      auto it = simple_.find(text.substr(open, close - open + 1));
      if (it != simple_.end()) {
        out += it->second;
        i = close + 1;
        continue;
      }
    }
    // Only the brace is copied and the scan resumes right behind it, so an inner shorthand is
    // still found. In "{{host}}" the candidate "{{host}" misses, "{" is copied, and then "{host}"
    // matches.
    out.push_back('{');
    i = open + 1;
  }
  // The patterns work on the output of the exact lookups, one after the other. The prefix test
  // spares a regex run on texts that cannot match.
  for (const ComplexShorthandReplacer& c : complex_) {
    if (out.find(c.prefix) == std::string::npos) continue;
    out = c.search.ReplaceAllString(out, c.replace);
  }
  return out;
}

void ShorthandReplacer::ApplyToSegment(std::vector<voviridod::Token>* segment) const {
  if (!segment) return;
  for (voviridod::Token& token : *segment) {
    // Replace would return the same text here, so the copy is skipped.
    if (token.text.find('{') == std::string::npos) continue;
    token.text = Replace(token.text);
  }
}

// Compares with the placeholders, not the shorthands, so "{host}" itself gives an empty string.
// Pattern placeholders such as "{http.request.header.X}" are not looked up and give an empty
// string too.
std::string WasReplacedPlaceholderShorthand(std::string_view token) {
  const std::string_view bare = trimBraces(token);
  for (const Shorthand& s : kSimpleShorthands) {
    if (trimBraces(s.placeholder) == bare) return std::string(s.shorthand);
  }
  return {};
}

}  // namespace ferni::ferniconfig::httpfernifile
