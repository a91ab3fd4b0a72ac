/*
 * Checks JSON syntax in one forward pass without building any values, and finds where a value
 * ends. ScanValue sets up a Scanner for a single call; its scan method moves between labels for
 * the start of a value, an object key and the end of a value, and calls helpers for strings,
 * numbers and literals. Nesting is kept as one bit per level instead of by recursion, so deep
 * input does not use up the call stack. CheckValid adds the rule that only whitespace may follow
 * the value.
 */
#include "lib/json/scanner.h"

#include <algorithm>
#include <cstdint>

#include "lib/json/syntax_error.h"

namespace ferni::lib::json {

namespace {

// Bytes that stand for themselves inside a string literal.
constexpr auto kPlainStringByte = [] {
  // Covers 0x20 to 0x7F except the quote and the backslash. All other bytes leave the fast loop in
  // scanString and are examined one at a time.
  struct Table {
    bool v[256] = {};
  } t;
  for (int c = 0x20; c < 0x80; ++c) t.v[c] = c != '"' && c != '\\';
  return t;
}();

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isHex(unsigned char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

class Scanner {
 public:
  Scanner(std::string_view text, int max_depth, InputEnd end)
      : base_(reinterpret_cast<const unsigned char*>(text.data())),
        end_(base_ + text.size()),
        max_depth_(std::clamp(max_depth, 1, kMaxDepthLimit)),
        input_end_(end) {}

  Error scan(size_t& pos);

 private:
  enum : int { kArray = 0, kObject = 1 };

  // For whole texts, running out of input is a syntax error. Otherwise the result depends on
  // whether a value had begun: blank input gives ErrEOF, a cut-off value ErrUnexpectedEOF.
  Error endOfInput() const {
    if (input_end_ == InputEnd::kWholeText) return MakeSyntaxError("unexpected end of JSON input", end_ - base_);
    return seen_value_ ? ErrUnexpectedEOF() : ErrEOF();
  }
  // Reads the byte at the given position, so callers must have ruled out the end of input first.
  // The offset counts from 1.
  Error bad(const unsigned char* at, std::string_view context) const {
    return InvalidCharacterError(*at, context, at - base_ + 1);
  }
  void skipSpace() {
    while (p_ != end_ && IsJSONSpace(static_cast<char>(*p_))) ++p_;
  }
  // The constructor limits max_depth_ to kMaxDepthLimit, which keeps the index inside stack_. The
  // bit is written for both kinds because stack_ starts uninitialised and levels are reused. The
  // 65th level, for example, has depth_ 64 and uses bit 0 of word 1.
  bool push(int kind) {
    if (depth_ >= max_depth_) return false;
    uint64_t bit = uint64_t{1} << (depth_ % 64);
    if (kind == kObject) stack_[depth_ / 64] |= bit;
    else stack_[depth_ / 64] &= ~bit;
    ++depth_;
    return true;
  }
  // Needs at least one open container; end_value tests for depth 0 before calling this.
  bool inObject() const { return (stack_[(depth_ - 1) / 64] >> ((depth_ - 1) % 64)) & 1; }

  Error scanString();
  Error scanNumber();
  Error scanLiteral(std::string_view word, std::string_view context_prefix);

  // base_ must stay declared before end_, whose initialiser uses it. Both point into the caller's
  // text, which has to outlive the scanner.
  const unsigned char* base_;
  const unsigned char* end_;
  const unsigned char* p_ = nullptr;
  int max_depth_;
  InputEnd input_end_;
  bool seen_value_ = false;
  int depth_ = 0;
  uint64_t stack_[(kMaxDepthLimit + 63) / 64];
};

// Changes pos on success only, to the offset just past the value.
Error Scanner::scan(size_t& pos) {
  p_ = base_ + pos;
  Error err;

begin_value:
  skipSpace();
  if (p_ == end_) return endOfInput();
  seen_value_ = true;
  switch (*p_) {
    case '{':
      if (!push(kObject)) return bad(p_, "exceeded max depth");
      ++p_;
      skipSpace();
      if (p_ == end_) return endOfInput();
      if (*p_ == '}') {
        ++p_;
        --depth_;
        goto end_value;
      }
      if (*p_ != '"') return bad(p_, "looking for beginning of object key string");
      goto object_key;
    case '[':
      if (!push(kArray)) return bad(p_, "exceeded max depth");
      ++p_;
      skipSpace();
      if (p_ == end_) return endOfInput();
      // An empty array is recognised here and not at begin_value, which is also reached after a
      // comma. That is why [] passes and [1,] is refused.
      if (*p_ == ']') {
        ++p_;
        --depth_;
        goto end_value;
      }
      goto begin_value;
    case '"':
      if ((err = scanString())) return err;
      goto end_value;
    case 't':
      if ((err = scanLiteral("true", "in literal true"))) return err;
      goto end_value;
    case 'f':
      if ((err = scanLiteral("false", "in literal false"))) return err;
      goto end_value;
    case 'n':
      if ((err = scanLiteral("null", "in literal null"))) return err;
      goto end_value;
    default:
      if (*p_ == '-' || isDigit(*p_)) {
        if ((err = scanNumber())) return err;
        goto end_value;
      }
      return bad(p_, "looking for beginning of value");
  }

object_key:  // at the opening quote of a member name
  if ((err = scanString())) return err;
  skipSpace();
  if (p_ == end_) return endOfInput();
  if (*p_ != ':') return bad(p_, "after object key");
  ++p_;
  goto begin_value;

end_value:
  // The outermost value is complete, so scanning stops without looking at the next byte.
  if (depth_ == 0) {
    pos = static_cast<size_t>(p_ - base_);
    return {};
  }
  skipSpace();
  if (p_ == end_) return endOfInput();
  if (inObject()) {
    if (*p_ == ',') {
      ++p_;
      skipSpace();
      if (p_ == end_) return endOfInput();
      if (*p_ != '"') return bad(p_, "looking for beginning of object key string");
      goto object_key;
    }
    if (*p_ == '}') {
      ++p_;
      --depth_;
      goto end_value;
    }
    return bad(p_, "after object key:value pair");
  }
  if (*p_ == ',') {
    ++p_;
    goto begin_value;
  }
  if (*p_ == ']') {
    ++p_;
    --depth_;
    goto end_value;
  }
  return bad(p_, "after array element");
}

Error Scanner::scanString() {
  ++p_;  // opening quote
  for (;;) {
    while (p_ != end_ && kPlainStringByte.v[*p_]) ++p_;
    if (p_ == end_) return endOfInput();
    const unsigned char c = *p_;
    if (c == '"') {
      ++p_;
      return {};
    }
    if (c == '\\') {
      ++p_;
      if (p_ == end_) return endOfInput();
      switch (*p_) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          ++p_;
          continue;
        case 'u':
          ++p_;
          // Only the four hex digits are checked, not which code point they form.
          for (int i = 0; i < 4; ++i, ++p_) {
            if (p_ == end_) return endOfInput();
            if (!isHex(*p_)) return bad(p_, "in \\u hexadecimal character escape");
          }
          continue;
        default:
          return bad(p_, "in string escape code");
      }
    }
    if (c < 0x20) return bad(p_, "in string literal");

    // A multi-byte UTF-8 sequence: shortest form, no surrogates, at most U+10FFFF.
    const unsigned char* start = p_;
    // lo and hi narrow the second byte alone; later ones may be 0x80 to 0xBF. ED A0 80 would
    // encode the surrogate U+D800 and fails at A0, because hi is 0x9F after ED.
    int more;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      more = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      more = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      more = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return MakeSyntaxError("invalid UTF-8 in string literal", start - base_ + 1);
    }
    ++p_;
    for (int i = 0; i < more; ++i, ++p_) {
      if (p_ == end_) return endOfInput();
      const unsigned char b = *p_;
      if (i == 0 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF))
        return MakeSyntaxError("invalid UTF-8 in string literal", p_ - base_ + 1);
    }
  }
}

Error Scanner::scanNumber() {
  if (*p_ == '-') {
    ++p_;
    if (p_ == end_) return endOfInput();
    if (!isDigit(*p_)) return bad(p_, "in numeric literal");
  }
  // A leading zero stands alone. In [01] the number ends after 0, and the 1 is then reported as
  // following an array element.
  if (*p_ == '0') {
    ++p_;
  } else {
    while (p_ != end_ && isDigit(*p_)) ++p_;
  }
  if (p_ != end_ && *p_ == '.') {
    ++p_;
    if (p_ == end_) return endOfInput();
    if (!isDigit(*p_)) return bad(p_, "after decimal point in numeric literal");
    while (p_ != end_ && isDigit(*p_)) ++p_;
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ == end_) return endOfInput();
    if (*p_ == '+' || *p_ == '-') {
      ++p_;
      if (p_ == end_) return endOfInput();
    }
    if (!isDigit(*p_)) return bad(p_, "in exponent of numeric literal");
    while (p_ != end_ && isDigit(*p_)) ++p_;
  }
  return {};
}

Error Scanner::scanLiteral(std::string_view word, std::string_view context_prefix) {
  ++p_;  // first letter, already matched
  // For tru} the loop fails at i = 3 and reports that 'e' was expected.
  for (size_t i = 1; i < word.size(); ++i, ++p_) {
    if (p_ == end_) return endOfInput();
    if (*p_ != static_cast<unsigned char>(word[i])) {
      std::string context(context_prefix);
      context += " (expecting '";
      context.push_back(word[i]);
      context += "')";
      return bad(p_, context);
    }
  }
  return {};
}

}  // namespace

// pos is the start offset on entry and must not exceed the text size. Passing it back in after a
// success reads the next value.
Error ScanValue(std::string_view text, size_t& pos, int max_depth, InputEnd end) {
  Scanner s(text, max_depth, end);
  return s.scan(pos);
}

Error CheckValid(std::string_view text, int max_depth) {
  size_t pos = 0;
  if (Error err = ScanValue(text, pos, max_depth, InputEnd::kWholeText)) return err;
  pos = SkipSpace(text, pos);
  if (pos < text.size())
    return InvalidCharacterError(static_cast<unsigned char>(text[pos]), "after top-level value",
                                 static_cast<int64_t>(pos) + 1);
  return {};
}

}  // namespace ferni::lib::json
