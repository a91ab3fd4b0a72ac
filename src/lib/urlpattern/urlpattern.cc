/*
 * Compiles a URL pattern into one anchored RE2 per URL component and runs parsed URLs against
 * them. Compile splits the text with ConstructorParser, fills gaps from the base URL or with "*",
 * then turns the component texts into regexps. The protocol goes first because whether it can
 * match a special scheme decides how the pathname is read. Exec parses the URL, stores the
 * component texts in the caller's MatchResult and matches them in array order, stopping at the
 * first mismatch. The arrays are indexed by Component, so its numbering ties names, texts, regexps
 * and results together.
 */
#include "lib/urlpattern/urlpattern.h"

#include <re2/re2.h>

#include "lib/base/format.h"
#include "lib/urlpattern/pattern_parser.h"
#include "lib/urlpattern/url.h"

namespace ferni::lib::urlpattern {

// names[g] belongs to capture group g + 1 of re, a pairing that compileComponent checks and Exec
// relies on. RE2 objects can be neither copied nor moved, so the pointer is what makes this struct
// movable.
struct CompiledComponent {
  std::string regexp;
  std::vector<std::string> names;
  std::unique_ptr<RE2> re;
};

// Filled once by Compile and just read afterwards.
struct URLPattern::Compiled {
  std::array<CompiledComponent, kComponents> components;
  bool special = false;
};

namespace {

// Indexed by Component, so the order has to follow the enum.
constexpr std::array<std::string_view, kComponents> kNames = {"protocol", "username", "password", "hostname",
                                                              "port",     "pathname", "search",   "hash"};
constexpr std::array<std::string_view, 6> kSpecialSchemes = {"ftp", "file", "http", "https", "ws", "wss"};

// Parses one component text, generates its regexp and compiles it. encode canonicalises the fixed
// text, so that it is spelled the way ParseURL spells the same component. Errors carry the
// component's name and its text.
Result<CompiledComponent> compileComponent(Component which, std::string_view text, const EncodingCallback& encode,
                                           const PatternOptions& options) {
  Result<std::vector<Part>> parts = ParsePatternString(text, options, encode);
  if (!parts.ok()) return Errorf("invalid %s pattern %q: %s", ComponentName(which), text, parts.error().message());
  GeneratedRegexp gen = GenerateRegexp(*parts, options);
  RE2::Options re_options;
  // RE2 would otherwise write bad expressions to its log; here the error text goes back to the
  // caller.
  re_options.set_log_errors(false);
  re_options.set_case_sensitive(!options.ignore_case);
  auto re = std::make_unique<RE2>(re2::StringPiece(gen.regexp.data(), gen.regexp.size()), re_options);
  // RE2 supports neither lookaround nor backreferences, so a regexp group that uses them ends
  // here.
  if (!re->ok()) return Errorf("invalid %s pattern %q: %s", ComponentName(which), text, re->error());
  // Captures inside a regexp group would shift every group after it.
  if (size_t(re->NumberOfCapturingGroups()) != gen.names.size())
    return Errorf("invalid %s pattern %q: a regexp group may not hold capturing groups", ComponentName(which), text);
  CompiledComponent c;
  c.regexp = std::move(gen.regexp);
  c.names = std::move(gen.names);
  c.re = std::move(re);
  return c;
}

// Asks for no submatches, which spares RE2 the work of locating groups.
bool fullMatch(const RE2& re, std::string_view s) {
  return re.Match(re2::StringPiece(s.data(), s.size()), 0, s.size(), RE2::ANCHOR_BOTH, nullptr, 0);
}

// Tests the compiled regexp, not the pattern text, so that "http{s}?" counts as special just as
// "https" does.
bool matchesSpecialScheme(const CompiledComponent& protocol) {
  for (std::string_view scheme : kSpecialSchemes)
    if (fullMatch(*protocol.re, scheme)) return true;
  return false;
}

// Adapts the canonicalisers that cannot fail to the Result-returning callback type.
EncodingCallback wrap(std::string (*f)(std::string_view)) {
  return [f](std::string_view s) -> Result<std::string> { return f(s); };
}

// Shared by Compile and by ConstructorParser, which compiles the protocol ahead of time, so both
// judge it alike.
const EncodingCallback& protocolEncoder() {
  static const EncodingCallback cb = [](std::string_view s) { return CanonicalizeProtocol(s); };
  return cb;
}

using Init = std::array<std::optional<std::string>, kComponents>;

// Splits a whole pattern text into its component patterns.
class ConstructorParser {
 public:
  // input_ is a view, so the text has to outlive the parser.
  explicit ConstructorParser(std::string_view input) : input_(input) {}

  // Walks the tokens as a state machine. When it learns too late what it has been reading, it
  // rewinds to the start of the current component and reads the same tokens again in the right
  // state. Components not reached stay unset, which differs from being set to "".
  Result<Init> Run() {
    Result<std::vector<Token>> tokens = Tokenize(input_, TokenizePolicy::kLenient);
    if (!tokens.ok()) return tokens.error();
    tokens_ = std::move(*tokens);
    while (index_ < tokens_.size()) {
      // Reset on every round, because rewind and changeState set it to 0 to stop the step at the
      // bottom from skipping the token they chose.
      increment_ = 1;
      if (tokens_[index_].type == TokenType::kEnd) {
        // No protocol colon turned up, so the pattern is relative. Its first token tells whether
        // it starts with a fragment, a query or a path.
        if (state_ == State::kInit) {
          rewind();
          if (isHashPrefix()) {
            changeState(State::kHash, 1);
          } else if (isSearchPrefix()) {
            changeState(State::kSearch, 1);
          } else {
            changeState(State::kPathname, 0);
          }
          index_ += increment_;
          continue;
        }
        // The authority ended without "@", so there are no credentials and its text is read again
        // as a hostname with an optional port.
        if (state_ == State::kAuthority) {
          rewind();
          state_ = State::kHostname;
          index_ += increment_;
          continue;
        }
        changeState(State::kDone, 0);
        break;
      }
      // Inside braces nothing is split, so delimiters there remain part of the current component.
      if (group_depth_ > 0) {
        if (tokens_[index_].type == TokenType::kClose) --group_depth_;
        index_ += increment_;
        continue;
      }
      if (tokens_[index_].type == TokenType::kOpen) {
        ++group_depth_;
        index_ += increment_;
        continue;
      }
      switch (state_) {
        case State::kInit:
          // A colon shows that there is a protocol, but its text is recorded by kProtocol, which
          // starts over from the first token.
          if (isChar(index_, ':')) {
            rewind();
            state_ = State::kProtocol;
          }
          break;
        case State::kProtocol:
          if (isChar(index_, ':')) {
            // Has to happen before the state changes, while the component still spans the
            // protocol. The answer also decides the default pathname in changeState.
            if (Error err = computeSpecial()) return err;
            State next = State::kPathname;
            int skip = 1;
            // "://" leads to an authority for any protocol. Without the slashes a special protocol
            // still gets one, as in "https:example.com", whereas "data:foo" goes straight to the
            // pathname.
            if (isChar(index_ + 1, '/') && isChar(index_ + 2, '/')) {
              next = State::kAuthority;
              skip = 3;
            } else if (special_) {
              next = State::kAuthority;
            }
            changeState(next, skip);
          }
          break;
        case State::kAuthority:
          // What follows the protocol may be credentials or a host, and just the "@" tells them
          // apart. Both branches rewind, and they set state_ directly so that nothing is recorded
          // yet.
          if (isChar(index_, '@')) {
            rewind();
            state_ = State::kUsername;
          } else if (isChar(index_, '/') || isSearchPrefix() || isHashPrefix()) {
            rewind();
            state_ = State::kHostname;
          }
          break;
        case State::kUsername:
          if (isChar(index_, ':')) {
            changeState(State::kPassword, 1);
          } else if (isChar(index_, '@')) {
            changeState(State::kHostname, 1);
          }
          break;
        case State::kPassword:
          if (isChar(index_, '@')) changeState(State::kHostname, 1);
          break;
        case State::kHostname:
          // Colons inside brackets belong to an IPv6 address; in "[::1]:80" the last one alone
          // starts the port.
          if (isChar(index_, '[')) {
            ++bracket_depth_;
          } else if (isChar(index_, ']')) {
            --bracket_depth_;
          } else if (isChar(index_, ':') && bracket_depth_ == 0) {
            changeState(State::kPort, 1);
          } else if (isChar(index_, '/')) {
            // Skips nothing, since the slash is part of the pathname. The query and fragment
            // markers are skipped because those components are stored without them.
            changeState(State::kPathname, 0);
          } else if (isSearchPrefix()) {
            changeState(State::kSearch, 1);
          } else if (isHashPrefix()) {
            changeState(State::kHash, 1);
          }
          break;
        case State::kPort:
          if (isChar(index_, '/')) {
            changeState(State::kPathname, 0);
          } else if (isSearchPrefix()) {
            changeState(State::kSearch, 1);
          } else if (isHashPrefix()) {
            changeState(State::kHash, 1);
          }
          break;
        case State::kPathname:
          if (isSearchPrefix()) {
            changeState(State::kSearch, 1);
          } else if (isHashPrefix()) {
            changeState(State::kHash, 1);
          }
          break;
        case State::kSearch:
          if (isHashPrefix()) changeState(State::kHash, 1);
          break;
        case State::kHash:
        case State::kDone:
          break;
      }
      index_ += increment_;
    }
    if (result_[size_t(Component::kHostname)] && !result_[size_t(Component::kPort)])
      result_[size_t(Component::kPort)] = "";
    return std::move(result_);
  }

 private:
  enum class State { kInit, kProtocol, kAuthority, kUsername, kPassword, kHostname, kPort, kPathname, kSearch, kHash, kDone };

  // States without a component of their own give nothing, and changeState then records nothing for
  // them.
  static std::optional<Component> componentOf(State s) {
    switch (s) {
      case State::kProtocol: return Component::kProtocol;
      case State::kUsername: return Component::kUsername;
      case State::kPassword: return Component::kPassword;
      case State::kHostname: return Component::kHostname;
      case State::kPort: return Component::kPort;
      case State::kPathname: return Component::kPathname;
      case State::kSearch: return Component::kSearch;
      case State::kHash: return Component::kHash;
      default: return std::nullopt;
    }
  }

  // Lets lookahead run past the end: positions beyond the last token read as that last token.
  const Token& safeToken(size_t i) const { return i < tokens_.size() ? tokens_[i] : tokens_.back(); }

  // The type test keeps names and regexps whose value happens to be the same single character from
  // passing as delimiters.
  bool isChar(size_t i, char c) const {
    const Token& t = safeToken(i);
    if (t.value.size() != 1 || t.value[0] != c) return false;
    return t.type == TokenType::kChar || t.type == TokenType::kEscapedChar || t.type == TokenType::kInvalidChar;
  }
  bool isHashPrefix() const { return isChar(index_, '#'); }
  // "?" is also the optional modifier. After a name, a regexp, a closing brace or an asterisk it
  // modifies that item, as in "/:id?"; anywhere else, as in "/x?y", it starts the search.
  bool isSearchPrefix() const {
    if (isChar(index_, '?')) return true;
    if (tokens_[index_].value != "?") return false;
    if (index_ == 0) return true;
    const TokenType prev = safeToken(index_ - 1).type;
    return !(prev == TokenType::kName || prev == TokenType::kRegexp || prev == TokenType::kClose ||
             prev == TokenType::kAsterisk);
  }

  // Cuts the source text between two token offsets, which keeps escapes and braces as written for
  // ParsePatternString to read later.
  std::string componentString() const {
    const size_t start = safeToken(component_start_).index;
    const size_t end = tokens_[index_].index;
    return std::string(input_.substr(start, end > start ? end - start : 0));
  }

  void rewind() {
    index_ = component_start_;
    increment_ = 0;
  }

  // Compiles the protocol text just to learn whether it can match a special scheme; the result is
  // dropped, and Compile builds its own later. A malformed protocol therefore fails at this point.
  Error computeSpecial() {
    Result<CompiledComponent> c = compileComponent(Component::kProtocol, componentString(), protocolEncoder(), {});
    if (!c.ok()) return c.error();
    special_ = matchesSpecialScheme(*c);
    return {};
  }

  // Records the component that ends at index_, gives defaults to those being jumped over and
  // starts the next one skip tokens further on.
  void changeState(State next, size_t skip) {
    auto set = [&](Component c, std::string v) { result_[size_t(c)] = std::move(v); };
    auto has = [&](Component c) { return result_[size_t(c)].has_value(); };
    if (std::optional<Component> c = componentOf(state_)) set(*c, componentString());
    if (state_ != State::kInit && next != State::kDone) {
      const bool before_host = state_ == State::kProtocol || state_ == State::kAuthority ||
                               state_ == State::kUsername || state_ == State::kPassword;
      const bool before_path = before_host || state_ == State::kHostname || state_ == State::kPort;
      if (before_host &&
          (next == State::kPort || next == State::kPathname || next == State::kSearch || next == State::kHash) &&
          !has(Component::kHostname))
        set(Component::kHostname, "");
      if (before_path && (next == State::kSearch || next == State::kHash) && !has(Component::kPathname))
        set(Component::kPathname, special_ ? "/" : "");
      if ((before_path || state_ == State::kPathname) && next == State::kHash && !has(Component::kSearch))
        set(Component::kSearch, "");
    }
    state_ = next;
    // The order matters: the old component was cut using the old index_, and the new one begins
    // after the skipped delimiter.
    index_ += skip;
    component_start_ = index_;
    increment_ = 0;
  }

  std::string_view input_;
  std::vector<Token> tokens_;
  Init result_;
  size_t component_start_ = 0;
  size_t index_ = 0;
  size_t increment_ = 1;
  int group_depth_ = 0;
  int bracket_depth_ = 0;
  bool special_ = false;
  State state_ = State::kInit;
};

// Besides a plain leading slash this recognises an escaped one and one that opens a group, "\/"
// and "{/". Such paths are not joined to the base path.
bool isAbsolutePathname(std::string_view s) {
  if (s.empty()) return false;
  if (s[0] == '/') return true;
  if (s.size() < 2) return false;
  return (s[0] == '\\' || s[0] == '{') && s[1] == '/';
}

// Fills the components the pattern leaves to the base URL.
Error applyBase(Init& init, std::string_view base_text) {
  std::optional<URLRecord> base = ParseURL(base_text);
  if (!base) return Errorf("invalid base URL %q", base_text);
  auto has = [&](Component c) { return init[size_t(c)].has_value(); };
  // Base text is literal, so characters with a meaning in patterns are escaped before they are
  // stored.
  auto set = [&](Component c, std::string_view v) { init[size_t(c)] = EscapePatternString(v); };
  // Captured before anything is filled in, because the tests below ask what the pattern itself
  // gave.
  const bool protocol = has(Component::kProtocol), hostname = has(Component::kHostname);
  const bool port = has(Component::kPort), pathname = has(Component::kPathname);
  const bool search = has(Component::kSearch), hash = has(Component::kHash);
  // Inheritance stops at the first component the pattern gives. "/foo" takes protocol, hostname
  // and port from the base, but not its search or hash. Username and password are not inherited
  // and end up as "*".
  if (!protocol) set(Component::kProtocol, base->scheme);
  if (!protocol && !hostname) set(Component::kHostname, base->host.value_or(""));
  if (!protocol && !hostname && !port) set(Component::kPort, base->port ? std::to_string(*base->port) : "");
  if (!protocol && !hostname && !port && !pathname) set(Component::kPathname, base->path);
  if (!protocol && !hostname && !port && !pathname && !search) set(Component::kSearch, base->query.value_or(""));
  if (!protocol && !hostname && !port && !pathname && !search && !hash)
    set(Component::kHash, base->fragment.value_or(""));
  std::optional<std::string>& path = init[size_t(Component::kPathname)];
  // Joins a relative pathname to the base directory: "b/:id" against "/a/c" becomes "/a/b/:id".
  if (pathname && !base->opaque_path && !isAbsolutePathname(*path)) {
    const std::string base_path = EscapePatternString(base->path);
    const size_t slash = base_path.rfind('/');
    if (slash != std::string::npos) path = base_path.substr(0, slash + 1) + *path;
  }
  return {};
}

}  // namespace

std::string_view ComponentName(Component c) { return kNames[size_t(c)]; }

// Returns an empty view both for an unknown name and for a group that took no part in the match.
// Otherwise the view points into groups and lasts as long as that string does.
std::string_view ComponentMatch::Group(std::string_view name) const {
  for (const auto& [n, v] : groups)
    if (n == name) return v ? std::string_view(*v) : std::string_view();
  return {};
}

// Builds the pattern in a fixed order: split, apply the base, fill wildcards, drop a default port,
// then compile. The first error ends the work, and no partly built pattern is returned.
Result<URLPattern> URLPattern::Compile(std::string_view pattern, std::string_view base_url, Options options) {
  if (pattern.size() > kMaxPatternLength) return Errorf("pattern longer than %d bytes", kMaxPatternLength);
  if (base_url.size() > kMaxPatternLength) return Errorf("base URL longer than %d bytes", kMaxPatternLength);
  Result<Init> parsed = ConstructorParser(pattern).Run();
  if (!parsed.ok()) return parsed.error();
  Init& init = *parsed;
  // Without a protocol or a base there is nothing to resolve the pattern against.
  if (base_url.empty() && !init[size_t(Component::kProtocol)])
    return Errorf("relative pattern %q needs a base URL", pattern);
  if (!base_url.empty())
    if (Error err = applyBase(init, base_url)) return err;
  // Uses index 0 for the protocol, so Component::kProtocol has to stay the first enumerator.
  std::string& protocol = init[0] ? *init[0] : init[0].emplace("*");
  if (protocol.ends_with(':')) protocol.pop_back();
  if (auto& s = init[size_t(Component::kSearch)]; s && s->starts_with('?')) s->erase(0, 1);
  if (auto& h = init[size_t(Component::kHash)]; h && h->starts_with('#')) h->erase(0, 1);
  // Comes after applyBase, which needs to see which components are still unset.
  for (auto& c : init)
    if (!c) c = "*";
  std::string& port = *init[size_t(Component::kPort)];
  // ParseURL leaves default ports out, so "https" with "443" has to be compared as an empty port.
  // This works on the literal protocol text; "http{s}?" is not a scheme name and keeps its port.
  if (IsSpecialScheme(protocol) && port == std::to_string(DefaultPort(protocol))) port.clear();

  auto impl = std::make_shared<Compiled>();
  auto compile = [&](Component c, const EncodingCallback& encode, const PatternOptions& o) -> Error {
    Result<CompiledComponent> r = compileComponent(c, *init[size_t(c)], encode, o);
    if (!r.ok()) return r.error();
    impl->components[size_t(c)] = std::move(*r);
    return {};
  };
  // Static, so the callbacks are built on the first call and reused by later ones.
  static const EncodingCallback userinfo = wrap(CanonicalizeUserinfo);
  static const EncodingCallback hostname = [](std::string_view s) { return CanonicalizeHostname(s); };
  static const EncodingCallback ipv6 = [](std::string_view s) { return CanonicalizeIPv6Hostname(s); };
  // No protocol is passed, because this sees single pieces of fixed text, and a piece that happens
  // to read "80" must not vanish as a default port.
  static const EncodingCallback port_cb = [](std::string_view s) { return CanonicalizePort(s); };
  static const EncodingCallback path = wrap(CanonicalizePathname);
  static const EncodingCallback opaque_path = wrap(CanonicalizeOpaquePathname);
  static const EncodingCallback search = wrap(CanonicalizeSearch);
  static const EncodingCallback hash = wrap(CanonicalizeHash);

  const PatternOptions defaults;
  const PatternOptions host_options{".", "", false};
  PatternOptions compile_options;
  // Ignoring case reaches pathname, search and hash. Protocol, credentials, hostname and port are
  // compiled with the case-sensitive default.
  compile_options.ignore_case = options.ignore_case;
  if (Error err = compile(Component::kProtocol, protocolEncoder(), defaults)) return err;
  if (Error err = compile(Component::kUsername, userinfo, defaults)) return err;
  if (Error err = compile(Component::kPassword, userinfo, defaults)) return err;
  const std::string& host = *init[size_t(Component::kHostname)];
  // An IPv6 address may open directly, inside a group or with an escaped bracket. It needs its own
  // encoder, since the hostname encoder would refuse incomplete bracketed pieces.
  const bool ipv6_host = host.starts_with("[") || host.starts_with("{[") || host.starts_with("\\[");
  if (Error err = compile(Component::kHostname, ipv6_host ? ipv6 : hostname, host_options)) return err;
  if (Error err = compile(Component::kPort, port_cb, defaults)) return err;
  // Depends on the protocol compiled above and has to be known before the pathname.
  impl->special = matchesSpecialScheme(impl->components[size_t(Component::kProtocol)]);
  if (impl->special) {
    // Hierarchical paths are split at "/", and a slash before a group becomes its prefix. Other
    // protocols have opaque paths without segments, so they get neither a delimiter nor a prefix.
    const PatternOptions path_options{"/", "/", options.ignore_case};
    if (Error err = compile(Component::kPathname, path, path_options)) return err;
  } else {
    if (Error err = compile(Component::kPathname, opaque_path, compile_options)) return err;
  }
  if (Error err = compile(Component::kSearch, search, compile_options)) return err;
  if (Error err = compile(Component::kHash, hash, compile_options)) return err;
  URLPattern p;
  p.impl_ = std::move(impl);
  return p;
}

// Returns false for a pattern that was not compiled, an unparsable URL or base, and a mismatch.
// out is written as the work proceeds, so its contents count just when the result is true.
bool URLPattern::Exec(std::string_view url, std::string_view base_url, MatchResult& out) const {
  if (!impl_) return false;
  std::optional<URLRecord> base;
  if (!base_url.empty()) {
    base = ParseURL(base_url);
    if (!base) return false;
  }
  std::optional<URLRecord> u = ParseURL(url, base ? &*base : nullptr);
  if (!u) return false;
  // The inputs are stored in out first, because the submatches found below point into these
  // strings.
  out[Component::kProtocol].input = std::move(u->scheme);
  out[Component::kUsername].input = std::move(u->username);
  out[Component::kPassword].input = std::move(u->password);
  out[Component::kHostname].input = u->host.value_or("");
  out[Component::kPort].input = u->port ? std::to_string(*u->port) : std::string();
  out[Component::kPathname].input = std::move(u->path);
  out[Component::kSearch].input = u->query.value_or("");
  out[Component::kHash].input = u->fragment.value_or("");

  // Groups of one component are at most the pattern's length.
  thread_local std::vector<re2::StringPiece> pieces;
  for (size_t i = 0; i < kComponents; ++i) {
    const CompiledComponent& c = impl_->components[i];
    ComponentMatch& m = out.components[i];
    // Slot 0 receives the whole match, so the groups start at 1.
    const size_t n = c.names.size() + 1;
    // The vector grows and is kept per thread to save allocations. Entries left from earlier calls
    // may point to freed text, but the slots read below have just been written by Match.
    if (pieces.size() < n) pieces.resize(n);
    if (!c.re->Match(re2::StringPiece(m.input.data(), m.input.size()), 0, m.input.size(), RE2::ANCHOR_BOTH,
                     pieces.data(), int(n)))
      return false;
    m.groups.resize(c.names.size());
    for (size_t g = 0; g < c.names.size(); ++g) {
      m.groups[g].first = c.names[g];
      const re2::StringPiece& p = pieces[g + 1];
      // RE2 marks a group that took no part with a null pointer, which differs from one that
      // matched empty text: the former becomes nullopt, the latter "".
      if (p.data() == nullptr) {
        m.groups[g].second.reset();
      } else {
        m.groups[g].second.emplace(p.data(), p.size());
      }
    }
  }
  return true;
}

// Runs the full Exec and discards the groups.
bool URLPattern::Test(std::string_view url, std::string_view base_url) const {
  MatchResult m;
  return Exec(url, base_url, m);
}

// The reference points into the compiled data and lasts as long as that does. Unlike Exec, this
// needs a compiled pattern, as impl_ is not checked.
const std::string& URLPattern::RegexpOf(Component c) const { return impl_->components[size_t(c)].regexp; }

bool URLPattern::MatchesSpecialScheme() const { return impl_->special; }

}  // namespace ferni::lib::urlpattern
