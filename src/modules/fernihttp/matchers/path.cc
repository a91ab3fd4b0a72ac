#include "modules/fernihttp/matchers/path.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/utf8.h"
#include "lib/http/request.h"
#include "lib/json/record.h"
#include "modules/fernihttp/matchers/path_normalize.h"
#include "modules/fernihttp/request_state.h"

namespace ferni::fernihttp::matchers {
namespace {

// ---- glob ----

enum class TokenKind : uint8_t { kStar, kAny, kClass, kLiteral };

// One pattern element; [begin, end) are its bytes ("[" to "]" for a class,
// the character itself after a "\" for a quoted literal).
struct Token {
  TokenKind kind = TokenKind::kLiteral;
  size_t begin = 0;
  size_t end = 0;  // where the next token starts
  size_t lit_begin = 0, lit_end = 0;
};

// One character of a class item ("\x" quotes x), at pos; npos when absent or
// not allowed there.
size_t classCharEnd(std::string_view p, size_t pos) {
  if (pos >= p.size()) return std::string_view::npos;
  if (p[pos] == '\\') {
    if (pos + 1 >= p.size()) return std::string_view::npos;
    return pos + 1 + lib::DecodeRune(p.substr(pos + 1)).size;
  }
  if (p[pos] == '-' || p[pos] == ']') return std::string_view::npos;
  return pos + lib::DecodeRune(p.substr(pos)).size;
}

char32_t classCharRune(std::string_view p, size_t pos) {
  if (p[pos] == '\\') ++pos;
  return lib::DecodeRune(p.substr(pos)).rune;
}

// The token at pos; false for a malformed one.
bool tokenAt(std::string_view p, size_t pos, Token& t) {
  t.begin = pos;
  switch (p[pos]) {
    case '*':
      t.kind = TokenKind::kStar;
      t.end = pos + 1;
      return true;
    case '?':
      t.kind = TokenKind::kAny;
      t.end = pos + 1;
      return true;
    case '\\':
      if (pos + 1 >= p.size()) return false;
      t.kind = TokenKind::kLiteral;
      t.lit_begin = pos + 1;
      t.lit_end = t.end = pos + 1 + lib::DecodeRune(p.substr(pos + 1)).size;
      return true;
    case '[': {
      t.kind = TokenKind::kClass;
      size_t i = pos + 1;
      if (i < p.size() && p[i] == '^') ++i;
      for (int items = 0;; ++items) {
        if (i >= p.size()) return false;
        if (p[i] == ']' && items > 0) {
          t.end = i + 1;
          return true;
        }
        i = classCharEnd(p, i);
        if (i == std::string_view::npos) return false;
        if (i < p.size() && p[i] == '-') {
          i = classCharEnd(p, i + 1);
          if (i == std::string_view::npos) return false;
        }
      }
    }
    default:
      t.kind = TokenKind::kLiteral;
      t.lit_begin = pos;
      t.lit_end = t.end = pos + lib::DecodeRune(p.substr(pos)).size;
      return true;
  }
}

bool classMatches(std::string_view p, const Token& t, char32_t r) {
  size_t i = t.begin + 1;
  bool negated = false;
  if (p[i] == '^') {
    negated = true;
    ++i;
  }
  bool matched = false;
  while (p[i] != ']') {
    const char32_t lo = classCharRune(p, i);
    i = classCharEnd(p, i);
    char32_t hi = lo;
    if (p[i] == '-') {
      hi = classCharRune(p, i + 1);
      i = classCharEnd(p, i + 1);
    }
    if (lo <= r && r <= hi) matched = true;
  }
  return matched != negated;
}

// A set of pattern positions, on the stack for patterns of usual length.
class PositionSet {
 public:
  explicit PositionSet(size_t n) : words_((n + 64) / 64) {
    if (words_ <= inline_.size()) {
      bits_ = inline_.data();
    } else {
      heap_.resize(words_);
      bits_ = heap_.data();
    }
    clear();
  }
  void clear() { std::fill(bits_, bits_ + words_, 0); }
  void set(size_t i) { bits_[i / 64] |= uint64_t{1} << (i % 64); }
  bool has(size_t i) const { return bits_[i / 64] >> (i % 64) & 1; }
  bool empty() const { return std::all_of(bits_, bits_ + words_, [](uint64_t w) { return w == 0; }); }
  void swap(PositionSet& other) {
    // Only the views move: both sets keep their own storage.
    std::swap(bits_, other.bits_);
  }

 private:
  size_t words_;
  std::array<uint64_t, 8> inline_{};
  std::vector<uint64_t> heap_;
  uint64_t* bits_ = nullptr;
};

// Adds the positions after every star in the set (a star may match nothing).
void closeOverStars(std::string_view p, PositionSet& set) {
  Token t;
  for (size_t pos = 0; pos < p.size(); pos = t.end) {
    tokenAt(p, pos, t);
    if (t.kind == TokenKind::kStar && set.has(pos)) set.set(t.end);
  }
}

// ---- per-request working space ----

// Buffers reused by every match on this thread, so that matching allocates
// nothing once they have grown.
struct PathScratch {
  // The request path that request, merged and kept were made from: every
  // path matcher of a route list sees the same path, which is normalised
  // once.
  std::string for_path;
  bool have_request = false, have_merged = false, have_kept = false;
  std::string lower_tmp, request, merged, kept, clean_tmp;
  std::string pat_raw, pat, pat_esc;
  std::string esc_raw, esc_norm, esc_merged, esc_kept;
  std::string e_lower, out, out_lower, glob;
};

PathScratch& pathScratch() {
  thread_local PathScratch s;
  return s;
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char unhex2(char hi, char lo) {
  auto v = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  return static_cast<char>(v(hi) << 4 | v(lo));
}

// The span of a "*" appended to out: decoded unless it stays escaped; false
// when it does not decode.
bool appendSpan(std::string_view span, bool escaped, std::string& out) {
  if (escaped) {
    out.append(span);
    return true;
  }
  return appendPercentDecoded(span, out);
}

}  // namespace

bool globMatch(std::string_view pattern, std::string_view name) {
  // The literal head and tail of the pattern must begin and end the name:
  // most patterns fail there, before the walk below.
  const size_t first_meta = pattern.find_first_of("*?[\\");
  if (first_meta == std::string_view::npos) return pattern == name;
  if (!name.starts_with(pattern.substr(0, first_meta))) return false;
  if (!name.ends_with(pattern.substr(pattern.find_last_of("*?[]\\") + 1))) return false;

  // A malformed pattern matches nothing, whatever the name.
  Token t;
  for (size_t pos = 0; pos < pattern.size(); pos = t.end)
    if (!tokenAt(pattern, pos, t)) return false;

  // The positions of the pattern that the name read so far can have reached.
  PositionSet cur(pattern.size() + 1), next(pattern.size() + 1);
  cur.set(0);
  closeOverStars(pattern, cur);
  for (size_t s = 0; s < name.size();) {
    const lib::DecodedRune d = lib::DecodeRune(name.substr(s));
    const std::string_view ch = name.substr(s, d.size);
    next.clear();
    for (size_t pos = 0; pos < pattern.size(); pos = t.end) {
      tokenAt(pattern, pos, t);
      if (!cur.has(pos)) continue;
      switch (t.kind) {
        case TokenKind::kStar:
          if (d.rune != '/') next.set(pos);
          break;
        case TokenKind::kAny:
          if (d.rune != '/') next.set(t.end);
          break;
        case TokenKind::kClass:
          if (classMatches(pattern, t, d.rune)) next.set(t.end);
          break;
        case TokenKind::kLiteral:
          if (pattern.substr(t.lit_begin, t.lit_end - t.lit_begin) == ch) next.set(t.end);
          break;
      }
    }
    closeOverStars(pattern, next);
    if (next.empty()) return false;
    cur.swap(next);
    s += d.size;
  }
  return cur.has(pattern.size());
}

bool matchPatternWithEscapeSequence(std::string_view escaped_path, std::string_view pattern) {
  PathScratch& sc = pathScratch();
  lowerInto(escaped_path, sc.e_lower);
  const std::string_view e_text = sc.e_lower;
  const std::string_view p_text = pattern;
  std::string& out = sc.out;
  out.clear();

  size_t p = 0, e = 0;
  for (;;) {
    if (p >= p_text.size()) {
      // The pattern ran out first: the rest of the path goes in decoded (or
      // as it is when it does not decode) for the glob to judge.
      if (e < e_text.size()) {
        const size_t mark = out.size();
        if (!appendPercentDecoded(e_text.substr(e), out)) {
          out.resize(mark);
          out.append(e_text.substr(e));
        }
      }
      break;
    }
    if (e >= e_text.size()) break;

    // The path character at e: an escape of three bytes, or one byte.
    std::string_view escape;
    char ch = e_text[e];
    size_t width = 1;
    if (ch == '%' && e + 3 <= e_text.size()) {
      escape = e_text.substr(e, 3);
      if (!isHex(escape[1]) || !isHex(escape[2])) return false;
      ch = unhex2(escape[1], escape[2]);
      width = 3;
    }

    bool span_escaped = false;
    if (p_text[p] == '%') {
      if (p + 3 <= p_text.size() && p_text[p + 1] != '*') {
        // An escape of the pattern compares in escaped form.
        out.append(escape);
        e += width;
        p += 3;
        continue;
      }
      // "%*" (or a "%" too near the end): a wildcard whose span stays escaped.
      ++p;
      span_escaped = true;
    }
    if (span_escaped || p_text[p] == '*') {
      // The span starts at the path character, at the "%" of an escape, and
      // runs to the end or to the pattern byte after the wildcard.
      std::string_view rest = e_text.substr(e);
      size_t until = rest.size();
      if (p + 1 < p_text.size()) {
        until = rest.find(p_text[p + 1]);
        if (until == std::string_view::npos) return false;
      }
      if (until > 0) {
        if (!appendSpan(rest.substr(0, until), span_escaped, out)) return false;
        e += until;
      }
      ++p;
      continue;
    }
    out.push_back(ch);
    e += width;
    ++p;
  }

  // "%*" spans were kept escaped: they are plain wildcards now.
  sc.glob.clear();
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] == '*') continue;
    sc.glob.push_back(pattern[i]);
  }
  lowerInto(out, sc.out_lower);
  return globMatch(sc.glob, sc.out_lower);
}

FERNI_REGISTER_MODULE(MatchPath);

lib::Error MatchPath::UnmarshalJSON(std::string_view raw) { return lib::json::StrictUnmarshalJSON(raw, patterns); }

void MatchPath::MarshalJSON(std::string& out) const {
  lib::Result<std::string> text = lib::json::Marshal(patterns);
  out += text.ok() ? *text : std::string("[]");
}

ModuleInfo MatchPath::FerniModule() const { return MakeModuleInfo<MatchPath>("http.matchers.path"); }

lib::Error MatchPath::Provision(Context&) {
  std::string lowered;
  for (size_t i = 0; i < patterns.size(); ++i) {
    if (patterns[i] == "*" && i > 0) {
      patterns[0] = "*";
      break;
    }
    if (patterns[i].find('{') != std::string::npos) continue;
    lowerInto(patterns[i], lowered);
    patterns[i].swap(lowered);
  }
  shapes_.clear();
  for (const std::string& p : patterns) shapes_.push_back(ShapeOf(p));
  return {};
}

MatchPath::Shape MatchPath::ShapeOf(std::string_view pat) {
  Shape s;
  s.placeholder = pat.find('{') != std::string_view::npos;
  s.merge = pat.find("//") == std::string_view::npos;
  s.escaped = pat.find('%') != std::string_view::npos;
  const size_t stars = static_cast<size_t>(std::count(pat.begin(), pat.end(), '*'));
  if (stars == 2 && pat.size() >= 2 && pat.front() == '*' && pat.back() == '*') {
    s.kind = Shape::kContains;
  } else if (stars == 1 && pat.front() == '*') {
    s.kind = Shape::kSuffix;
  } else if (stars == 1 && pat.back() == '*') {
    s.kind = Shape::kPrefix;
  }
  return s;
}

lib::Result<bool> MatchPath::MatchWithError(lib::http::Request& r) {
  if (patterns.empty()) return false;
  PathScratch& sc = pathScratch();
  // Each form of the request path is made once per match, when a pattern
  // first needs it.
  std::optional<std::string_view> esc_norm, esc_merged, esc_kept;
  if (!sc.have_request || sc.for_path != r.url.path) {
    sc.for_path.assign(r.url.path);
    sc.have_request = sc.have_merged = sc.have_kept = false;
  }
  Replacer* repl = nullptr;
  bool repl_looked_up = false;

  // Shapes are known from provisioning unless the patterns changed since.
  const bool shaped = shapes_.size() == patterns.size();
  for (size_t i = 0; i < patterns.size(); ++i) {
    const std::string& configured = patterns[i];
    std::string_view pat = configured;
    Shape shape = shaped ? shapes_[i] : ShapeOf(configured);
    if (shape.placeholder) {
      if (!repl_looked_up) {
        repl = GetReplacer(r);
        repl_looked_up = true;
      }
      lowerInto(repl ? repl->ReplaceAll(configured, "", sc.pat_raw) : std::string_view(configured), sc.pat);
      pat = sc.pat;
      shape = ShapeOf(pat);
    }
    if (pat == "*") return true;
    const bool merge = shape.merge;

    if (shape.escaped) {
      if (!esc_norm) {
        replaceEscapedSeparatorsInto(r.url.EscapedPath(), sc.esc_raw);
        normalizeWindowsEscapedPathInto(sc.esc_raw, sc.esc_norm);
        esc_norm = sc.esc_norm;
      }
      std::optional<std::string_view>& cleaned = merge ? esc_merged : esc_kept;
      if (!cleaned) cleaned = cleanPathInto(*esc_norm, merge, merge ? sc.esc_merged : sc.esc_kept, sc.clean_tmp);
      replaceEscapedSeparatorsInto(pat, sc.pat_esc);
      if (matchPatternWithEscapeSequence(*cleaned, sc.pat_esc)) return true;
      continue;
    }

    if (!sc.have_request) {
      lowerInto(r.url.path, sc.lower_tmp);
      normalizeWindowsPathInto(sc.lower_tmp, sc.request);
      sc.have_request = true;
    }
    bool& have_cleaned = merge ? sc.have_merged : sc.have_kept;
    std::string& cleaned_buf = merge ? sc.merged : sc.kept;
    if (!have_cleaned) {
      // Cleaning may answer with its input or with the buffer it filled.
      const std::string_view c = cleanPathInto(sc.request, merge, cleaned_buf, sc.clean_tmp);
      if (c.data() != cleaned_buf.data()) cleaned_buf.assign(c);
      have_cleaned = true;
    }
    const std::string_view cleaned = cleaned_buf;

    switch (shape.kind) {
      case Shape::kContains:
        if (cleaned.find(pat.substr(1, pat.size() - 2)) != std::string_view::npos) return true;
        continue;
      case Shape::kSuffix:
        if (cleaned.ends_with(pat.substr(1))) return true;
        continue;
      case Shape::kPrefix:
        if (cleaned.starts_with(pat.substr(0, pat.size() - 1))) return true;
        continue;
      case Shape::kGlob:
        break;
    }
    if (globMatch(pat, cleaned)) return true;
  }
  return false;
}

bool MatchPath::Match(lib::http::Request& r) {
  lib::Result<bool> m = MatchWithError(r);
  return m.ok() && *m;
}

lib::Result<lib::cel::Library> MatchPath::CELLibrary(Context& ctx) {
  return CELMatcherImpl("path", "path_match_request_list", {lib::cel::Type::List(lib::cel::Type::String())},
                        MakeCELMatcherFactory<MatchPath>(
                            [](MatchPath& m, const lib::cel::Value& data) -> lib::Error {
                              lib::Result<std::vector<std::string>> patterns = CELValueToStrList(data);
                              if (!patterns.ok()) return patterns.error();
                              m.patterns = std::move(*patterns);
                              return {};
                            },
                            ctx));
}

lib::Error MatchPath::UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) {
  while (d.Next()) {
    std::vector<std::string> args = d.RemainingArgs();
    patterns.insert(patterns.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
    if (d.NextBlock(0)) return d.Err("malformed path matcher: blocks are not supported");
  }
  return {};
}

}  // namespace ferni::fernihttp::matchers
