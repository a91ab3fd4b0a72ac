/*
 * Turns a URL pattern string into parts and the parts into a regular expression. Tokenizer cuts
 * the text into tokens closed by an end token; Parser groups them into fixed text, wildcards and
 * regexp groups, passing literal text through the caller's encoding callback; GenerateRegexp then
 * writes one anchored expression plus the group names in capture order. Parsing uses the strict
 * policy, so it stops at the first malformed token, while the other policy records an
 * invalid-character token and goes on. The options given to the parser and the generator should
 * agree on the delimiter.
 */
#include "lib/urlpattern/pattern_parser.h"

#include <algorithm>
#include <optional>

#include "lib/base/format.h"

namespace ferni::lib::urlpattern {
namespace {

// len is the number of bytes to step over, 1 for an invalid byte, so a scan always moves forward.
struct CodePoint {
  char32_t cp;
  size_t len;
};

// The code point at s[i]; a byte that does not start valid UTF-8 counts as
// one U+FFFD.
CodePoint codePointAt(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  // The length follows from the lead byte. Continuation bytes, 0xc0, 0xc1 and anything above 0xf4
  // cannot start a valid sequence and give 0.
  size_t n = b >= 0xf0 && b <= 0xf4 ? 4 : b >= 0xe0 && b <= 0xef ? 3 : b >= 0xc2 && b <= 0xdf ? 2 : 0;
  if (n == 0 || i + n > s.size()) return {0xfffd, 1};
  // Keeps the payload bits of the lead byte; the loop adds six per following byte. E2 82 AC gives
  // 0x2, then 0x82, then 0x20ac.
  char32_t cp = b & (n == 2 ? 0x1f : n == 3 ? 0x0f : 0x07);
  for (size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xc0) != 0x80) return {0xfffd, 1};
    cp = (cp << 6) | (c & 0x3f);
  }
  // Refuses code points written longer than needed, surrogates and values past U+10FFFF. Two-byte
  // forms need no check, as leads below 0xc2 are already out.
  if ((n == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)))
    return {0xfffd, 1};
  return {cp, n};
}

// Identifier characters of group names. Non-ASCII code points count as
// letters unless they are Latin-1 or general punctuation, spaces or the
// replacement character.
bool validNameCodePoint(char32_t cp, bool first) {
  if (cp < 0x80) {
    const auto c = static_cast<char>(cp);
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$' || (!first && c >= '0' && c <= '9');
  }
  // The two zero-width joiners lie inside the punctuation range refused below, so they must be let
  // through first, though not at the start of a name.
  if (!first && (cp == 0x200c || cp == 0x200d)) return true;
  if (cp < 0xc0 && cp != 0xaa && cp != 0xb5 && cp != 0xba) return false;
  if (cp == 0xd7 || cp == 0xf7) return false;
  if (cp >= 0x2000 && cp <= 0x206f) return false;
  if (cp == 0x3000 || cp == 0xfeff || cp == 0xfffd) return false;
  return true;
}

// index_ is the start of the token being read. Each branch records its token with that index
// before moving on, so error messages point at the token's first byte.
class Tokenizer {
 public:
  Tokenizer(std::string_view input, TokenizePolicy policy) : in_(input), policy_(policy) {}

  Result<std::vector<Token>> Run() {
    while (index_ < in_.size()) {
      const CodePoint c = codePointAt(in_, index_);
      const size_t next = index_ + c.len;
      switch (c.cp) {
        case '*':
          add(TokenType::kAsterisk, next, index_, next - index_);
          continue;
        case '+':
        case '?':
          add(TokenType::kOtherModifier, next, index_, next - index_);
          continue;
        case '\\':
          // Reached only when the backslash is the last byte of the input.
          if (next >= in_.size()) {
            if (Error err = fail("a backslash escapes nothing", next, index_)) return err;
            continue;
          } else {
            // The value is the character without its backslash, and its whole code point is taken,
            // so an escaped "é" stays in one piece.
            const CodePoint e = codePointAt(in_, next);
            add(TokenType::kEscapedChar, next + e.len, next, e.len);
          }
          continue;
        case '{':
          add(TokenType::kOpen, next, index_, next - index_);
          continue;
        case '}':
          add(TokenType::kClose, next, index_, next - index_);
          continue;
        case ':':
          if (Error err = name(next)) return err;
          continue;
        case '(':
          if (Error err = regexp(next)) return err;
          continue;
        default:
          add(TokenType::kChar, next, index_, next - index_);
      }
    }
    // The parser relies on this last token: it ends the loop there and gives "end of pattern"
    // errors a position.
    tokens_.push_back({TokenType::kEnd, in_.size(), {}});
    return std::move(tokens_);
  }

 private:
  void add(TokenType type, size_t next, size_t value_pos, size_t value_len) {
    tokens_.push_back({type, index_, in_.substr(value_pos, value_len)});
    index_ = next;
  }

  // Strict policy: an error. Otherwise the text from value_pos to next becomes an invalid token
  // and scanning resumes at next. The empty error returned then means "carry on", not "nothing was
  // wrong".
  Error fail(std::string_view what, size_t next, size_t value_pos) {
    if (policy_ == TokenizePolicy::kStrict) return Errorf("%s at index %d", what, index_);
    add(TokenType::kInvalidChar, next, value_pos, next - value_pos);
    return {};
  }

  Error name(size_t start) {
    size_t pos = start;
    while (pos < in_.size()) {
      const CodePoint c = codePointAt(in_, pos);
      if (!validNameCodePoint(c.cp, pos == start)) break;
      pos += c.len;
    }
    // Also the case for ":8080", since a digit cannot begin a name. Only the colon is consumed.
    if (pos == start) return fail("missing group name after ':'", start, index_);
    tokens_.push_back({TokenType::kName, index_, in_.substr(start, pos - start)});
    index_ = pos;
    return {};
  }

  // Reads up to the parenthesis that balances the opening one; start is the position just after
  // it. Failures pass start as the place to resume, so in the lenient policy only "(" becomes
  // invalid and the text behind it is tokenized afresh.
  Error regexp(size_t start) {
    size_t pos = start;
    int depth = 1;
    while (pos < in_.size()) {
      const CodePoint c = codePointAt(in_, pos);
      if (c.cp >= 0x80) return fail("non-ASCII character in a regexp group", start, index_);
      if (pos == start && c.cp == '?') return fail("a regexp group may not begin with '?'", start, index_);
      // Skips the escaped character as well, so "\)" does not close the group. Two bytes are
      // enough because that character was just checked to be ASCII.
      if (c.cp == '\\') {
        if (pos + 1 >= in_.size()) return fail("unterminated regexp group", start, index_);
        if (codePointAt(in_, pos + 1).cp >= 0x80) return fail("non-ASCII character in a regexp group", start, index_);
        pos += 2;
        continue;
      }
      if (c.cp == ')') {
        if (--depth == 0) {
          ++pos;
          break;
        }
      } else if (c.cp == '(') {
        ++depth;
        if (pos + 1 >= in_.size()) return fail("unterminated regexp group", start, index_);
        if (in_[pos + 1] != '?') return fail("a nested regexp group must be non-capturing, as in (?:...)", start, index_);
      }
      ++pos;
    }
    if (depth != 0) return fail("unterminated regexp group", start, index_);
    // pos is already past the closing parenthesis, hence the - 1: for "()" start is 1 and pos is
    // 2, which leaves nothing.
    if (pos - start - 1 == 0) return fail("empty regexp group", start, index_);
    tokens_.push_back({TokenType::kRegexp, index_, in_.substr(start, pos - start - 1)});
    index_ = pos;
    return {};
  }

  std::string_view in_;
  TokenizePolicy policy_;
  size_t index_ = 0;
  std::vector<Token> tokens_;
};

std::string_view tokenName(TokenType t) {
  switch (t) {
    case TokenType::kInvalidChar: return "invalid character";
    case TokenType::kOpen: return "'{'";
    case TokenType::kClose: return "'}'";
    case TokenType::kRegexp: return "regexp group";
    case TokenType::kName: return "named group";
    case TokenType::kChar: return "character";
    case TokenType::kEscapedChar: return "escaped character";
    case TokenType::kOtherModifier: return "modifier";
    case TokenType::kAsterisk: return "'*'";
    case TokenType::kEnd: return "end of pattern";
  }
  return "token";
}

// What the standard writes as "[^<delimiter>]+?"; JavaScript's "[^]" (any
// character) is spelled out for the regexp engine when emitted.
std::string segmentWildcard(const PatternOptions& o) { return "[^" + EscapeRegexpString(o.delimiter) + "]+?"; }
// Greedy and free to cross delimiters, unlike the segment wildcard.
constexpr std::string_view kFullWildcard = ".*";

// Literal text collects in pending_ until a group or the end forces it out as one part, so
// neighbouring characters are encoded together. Pointers to tokens stay good because tokens_ does
// not change after construction. options_ and encode_ are references and must outlive the parser.
class Parser {
 public:
  Parser(std::vector<Token> tokens, const PatternOptions& options, const EncodingCallback& encode)
      : tokens_(std::move(tokens)), options_(options), encode_(encode), segment_wildcard_(segmentWildcard(options)) {}

  Result<std::vector<Part>> Run() {
    while (index_ < tokens_.size()) {
      // One character is taken ahead of time, as it may turn out to be the prefix of a group. If
      // no group follows, it is used as fixed text further down.
      const Token* char_token = tryConsume(TokenType::kChar);
      const Token* name_token = tryConsume(TokenType::kName);
      const Token* regexp_or_wildcard = tryConsumeRegexpOrWildcard(name_token);
      if (name_token || regexp_or_wildcard) {
        std::string prefix = char_token ? std::string(char_token->value) : std::string();
        // Only the configured prefix character belongs to the group. With prefix "/", "/:id?"
        // makes the slash optional too, while in "a:id?" the "a" stays as fixed text.
        if (!prefix.empty() && prefix != options_.prefix) {
          pending_.append(prefix);
          prefix.clear();
        }
        if (Error err = flushPending()) return err;
        const Token* modifier = tryConsumeModifier();
        if (Error err = addPart(prefix, name_token, regexp_or_wildcard, "", modifier)) return err;
        continue;
      }
      const Token* fixed = char_token ? char_token : tryConsume(TokenType::kEscapedChar);
      if (fixed) {
        pending_.append(fixed->value);
        continue;
      }
      // Inside braces the texts before and after the group become its prefix and suffix, whatever
      // the characters are, and a modifier after "}" covers them all.
      if (tryConsume(TokenType::kOpen)) {
        std::string prefix = consumeText();
        const Token* name = tryConsume(TokenType::kName);
        const Token* re = tryConsumeRegexpOrWildcard(name);
        std::string suffix = consumeText();
        if (Error err = consumeRequired(TokenType::kClose)) return err;
        const Token* modifier = tryConsumeModifier();
        if (Error err = addPart(prefix, name, re, suffix, modifier)) return err;
        continue;
      }
      if (Error err = flushPending()) return err;
      // Anything other than the end here is out of place, such as a stray "}" or a modifier with
      // nothing before it. Consuming the end token also finishes the loop.
      if (Error err = consumeRequired(TokenType::kEnd)) return err;
    }
    return std::move(parts_);
  }

 private:
  const Token* tryConsume(TokenType type) {
    if (index_ >= tokens_.size() || tokens_[index_].type != type) return nullptr;
    return &tokens_[index_++];
  }
  const Token* tryConsumeModifier() {
    const Token* t = tryConsume(TokenType::kOtherModifier);
    return t ? t : tryConsume(TokenType::kAsterisk);
  }
  // A "*" counts as a wildcard only when no name came before it. In ":id*" it is left for
  // tryConsumeModifier, whereas in "**" the first is the wildcard and the second its modifier.
  const Token* tryConsumeRegexpOrWildcard(const Token* name) {
    const Token* t = tryConsume(TokenType::kRegexp);
    if (!name && !t) t = tryConsume(TokenType::kAsterisk);
    return t;
  }
  Error consumeRequired(TokenType type) {
    if (tryConsume(type)) return {};
    // For "{a" this reports that "'}'" was expected but the end of pattern found at index 2.
    const Token& t = tokens_[std::min(index_, tokens_.size() - 1)];
    return Errorf("expected %s but found %s at index %d", tokenName(type), tokenName(t.type), t.index);
  }
  std::string consumeText() {
    std::string out;
    for (;;) {
      const Token* t = tryConsume(TokenType::kChar);
      if (!t) t = tryConsume(TokenType::kEscapedChar);
      if (!t) return out;
      out.append(t->value);
    }
  }

  Error flushPending() {
    if (pending_.empty()) return {};
    Result<std::string> encoded = encode_(pending_);
    pending_.clear();
    if (!encoded.ok()) return encoded.error();
    Part p;
    p.value = std::move(*encoded);
    parts_.push_back(std::move(p));
    return {};
  }

  // Adds one group, or text in braces, after writing out the pending text so that parts keep the
  // order of the pattern.
  Error addPart(const std::string& prefix, const Token* name_token, const Token* regexp_or_wildcard,
                const std::string& suffix, const Token* modifier_token) {
    Modifier modifier = Modifier::kNone;
    if (modifier_token) {
      modifier = modifier_token->value == "?"   ? Modifier::kOptional
                 : modifier_token->value == "*" ? Modifier::kZeroOrMore
                                                : Modifier::kOneOrMore;
    }
    // Plain braces change nothing, so "{ab}c" becomes the single text "abc". Without a group the
    // first consumeText took all the text, so suffix is empty here.
    if (!name_token && !regexp_or_wildcard && modifier == Modifier::kNone) {
      pending_.append(prefix);
      return {};
    }
    if (Error err = flushPending()) return err;
    if (!name_token && !regexp_or_wildcard) {
      // "{}?" matches nothing whether present or not and leaves no part.
      if (prefix.empty()) return {};
      Result<std::string> encoded = encode_(prefix);
      if (!encoded.ok()) return encoded.error();
      Part p;
      p.value = std::move(*encoded);
      p.modifier = modifier;
      parts_.push_back(std::move(p));
      return {};
    }
    std::string regexp_value;
    if (!regexp_or_wildcard) {
      regexp_value = segment_wildcard_;
    } else if (regexp_or_wildcard->type == TokenType::kAsterisk) {
      regexp_value = kFullWildcard;
    } else {
      regexp_value = regexp_or_wildcard->value;
    }
    Part p;
    p.type = PartType::kRegexp;
    // Compares the text, so a hand-written group equal to a wildcard, such as "(.*)", is treated
    // as that wildcard. The value is cleared because GenerateRegexp writes it from the type.
    if (regexp_value == segment_wildcard_) {
      p.type = PartType::kSegmentWildcard;
      regexp_value.clear();
    } else if (regexp_value == kFullWildcard) {
      p.type = PartType::kFullWildcard;
      regexp_value.clear();
    }
    if (name_token) {
      p.name = name_token->value;
    } else {
      p.name = std::to_string(next_numeric_name_++);
    }
    for (const Part& q : parts_)
      if (q.type != PartType::kFixedText && q.name == p.name) return Errorf("duplicate group name %q", p.name);
    // Unlike flushPending, this also calls the callback with empty text, so the callback has to
    // accept it.
    Result<std::string> pre = encode_(prefix);
    if (!pre.ok()) return pre.error();
    Result<std::string> suf = encode_(suffix);
    if (!suf.ok()) return suf.error();
    p.value = std::move(regexp_value);
    p.modifier = modifier;
    p.prefix = std::move(*pre);
    p.suffix = std::move(*suf);
    parts_.push_back(std::move(p));
    return {};
  }

  std::vector<Token> tokens_;
  const PatternOptions& options_;
  const EncodingCallback& encode_;
  std::string segment_wildcard_;
  std::vector<Part> parts_;
  std::string pending_;
  size_t index_ = 0;
  int next_numeric_name_ = 0;
};

std::string_view modifierString(Modifier m) {
  switch (m) {
    case Modifier::kOptional: return "?";
    case Modifier::kZeroOrMore: return "*";
    case Modifier::kOneOrMore: return "+";
    case Modifier::kNone: return "";
  }
  return "";
}

}  // namespace

Result<std::vector<Token>> Tokenize(std::string_view input, TokenizePolicy policy) {
  return Tokenizer(input, policy).Run();
}

Result<std::vector<Part>> ParsePatternString(std::string_view input, const PatternOptions& options,
                                             const EncodingCallback& encode) {
  Result<std::vector<Token>> tokens = Tokenize(input, TokenizePolicy::kStrict);
  if (!tokens.ok()) return tokens.error();
  return Parser(std::move(*tokens), options, encode).Run();
}

// Other than a custom regexp's own content, the expression holds one capture per named part, since
// the helper groups are all "(?:". The name at position 0 thus goes with capture 1, provided that
// custom regexps add no captures.
GeneratedRegexp GenerateRegexp(const std::vector<Part>& parts, const PatternOptions& options) {
  // The engine has no "[^]": an empty delimiter means any character.
  const std::string segment =
      options.delimiter.empty() ? std::string("(?s:.)+?") : segmentWildcard(options);
  GeneratedRegexp out;
  std::string& r = out.regexp;
  r = "^";
  for (const Part& p : parts) {
    const std::string_view mod = modifierString(p.modifier);
    if (p.type == PartType::kFixedText) {
      if (p.modifier == Modifier::kNone) {
        r.append(EscapeRegexpString(p.value));
      } else {
        r.append("(?:").append(EscapeRegexpString(p.value)).append(")").append(mod);
      }
      continue;
    }
    out.names.push_back(p.name);
    const std::string_view value = p.type == PartType::kSegmentWildcard ? std::string_view(segment)
                                   : p.type == PartType::kFullWildcard  ? kFullWildcard
                                                                        : std::string_view(p.value);
    // A repeated group needs a second pair of parentheses, as a capture under a repeat would keep
    // only its last round.
    const bool single = p.modifier == Modifier::kNone || p.modifier == Modifier::kOptional;
    if (p.prefix.empty() && p.suffix.empty()) {
      if (single) {
        r.append("(").append(value).append(")").append(mod);
      } else {
        r.append("((?:").append(value).append(")").append(mod).append(")");
      }
      continue;
    }
    const std::string prefix = EscapeRegexpString(p.prefix), suffix = EscapeRegexpString(p.suffix);
    if (single) {
      // The modifier covers the prefix too: "/:id?" with delimiter "/" gives (?:\/([^\/]+?))?,
      // which matches both "" and "/7".
      r.append("(?:").append(prefix).append("(").append(value).append(")").append(suffix).append(")").append(mod);
      continue;
    }
    // One value, then any number of further ones, each led by suffix and prefix. "/:p+" gives
    // (?:\/((?:[^\/]+?)(?:\/(?:[^\/]+?))*)), so "/a/b" captures "a/b" without the first slash.
    r.append("(?:").append(prefix).append("((?:").append(value).append(")(?:").append(suffix).append(prefix);
    r.append("(?:").append(value).append("))*)").append(suffix).append(")");
    // The expression so far needs at least one value; zero is allowed by making the whole of it
    // optional.
    if (p.modifier == Modifier::kZeroOrMore) r.append("?");
  }
  r.append("$");
  return out;
}

// Makes text literal in a pattern: "a:b" becomes "a\:b", which the tokenizer reads back as an
// escaped colon. A character given a meaning in Tokenizer::Run belongs in this list too.
std::string EscapePatternString(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '+' || c == '*' || c == '?' || c == ':' || c == '{' || c == '}' || c == '(' || c == ')' || c == '\\')
      out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Makes text literal in the generated expression: "/a.b" becomes "\/a\.b". The parser compares
// groups with text built through this function, so a change here also alters which hand-written
// groups count as segment wildcards.
std::string EscapeRegexpString(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '.': case '+': case '*': case '?': case '^': case '$': case '{': case '}': case '(': case ')':
      case '[': case ']': case '|': case '/': case '\\':
        out.push_back('\\');
        break;
      default:
        break;
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace ferni::lib::urlpattern
