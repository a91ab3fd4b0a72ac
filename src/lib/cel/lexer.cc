/*
 * Turns expression text into tokens, one for each call of next(), which skips blanks and //
 * comments and then picks a branch by the first character. Numbers and quoted strings go to
 * number() and string(), which decode the literal and move the shared offset pos_ past it. Bad
 * input yields an error token, and nearly every such path first sets pos_ to the end of the
 * source, so the following call reports the end of input. Token text is a view into the source,
 * whose buffer has to outlive the tokens.
 */
#include "lib/cel/lexer.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "lib/base/utf8.h"

namespace ferni::lib::cel {

namespace {

bool isIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Needs a character that isHex() accepted. The OR with 0x20 folds upper case to lower, so 'F'
// becomes 'f' and gives 5 + 10 = 15.
int hexVal(char c) { return isDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

Token errorToken(size_t pos, std::string msg) {
  Token t;
  t.kind = Tok::kError;
  t.pos = static_cast<int32_t>(pos);
  t.error = std::move(msg);
  return t;
}

}  // namespace

Token Lexer::next() {
  // Skip white space and comments.
  while (pos_ < src_.size()) {
    char c = src_[pos_];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      ++pos_;
    } else if (c == '/' && pos_ + 1 < src_.size() && src_[pos_ + 1] == '/') {
      while (pos_ < src_.size() && src_[pos_] != '\n') ++pos_;
    } else {
      break;
    }
  }
  Token t;
  t.pos = static_cast<int32_t>(pos_);
  if (pos_ >= src_.size()) return t;
  size_t start = pos_;
  char c = src_[pos_];
  auto one = [&](Tok k, size_t n = 1) {
    t.kind = k;
    pos_ += n;
    t.text = src_.substr(start, n);
    return t;
  };
  char n1 = pos_ + 1 < src_.size() ? src_[pos_ + 1] : '\0';
  if (isIdentStart(c)) {
    // String prefixes: r, b and both in either order and case.
    size_t p = pos_;
    // Up to two letters are tried, and without a quote after them the text is a plain identifier:
    // rb'x' is a raw bytes literal, while rb alone or bar is a name. pos_ stays put until a quote
    // is found.
    bool raw = false, bytes = false;
    for (int k = 0; k < 2 && p < src_.size(); ++k) {
      char l = static_cast<char>(src_[p] | 0x20);
      if (l == 'r' && !raw) raw = true;
      else if (l == 'b' && !bytes) bytes = true;
      else break;
      ++p;
      if (p < src_.size() && (src_[p] == '"' || src_[p] == '\'')) {
        // string() expects pos_ on the opening quote, while start still points at the prefix so
        // that the token's text includes it.
        pos_ = p;
        return string(start, raw, bytes);
      }
    }
    while (pos_ < src_.size() && (isIdentStart(src_[pos_]) || isDigit(src_[pos_]))) ++pos_;
    t.text = src_.substr(start, pos_ - start);
    if (t.text == "true") t.kind = Tok::kTrue;
    else if (t.text == "false") t.kind = Tok::kFalse;
    else if (t.text == "null") t.kind = Tok::kNull;
    else if (t.text == "in") t.kind = Tok::kIn;
    else t.kind = Tok::kIdent;
    return t;
  }
  if (isDigit(c) || (c == '.' && isDigit(n1))) return number(start);
  if (c == '"' || c == '\'') return string(start, false, false);
  switch (c) {
    case '(': return one(Tok::kLParen);
    case ')': return one(Tok::kRParen);
    case '[': return one(Tok::kLBracket);
    case ']': return one(Tok::kRBracket);
    case '{': return one(Tok::kLBrace);
    case '}': return one(Tok::kRBrace);
    case '.': return one(Tok::kDot);
    case ',': return one(Tok::kComma);
    case ':': return one(Tok::kColon);
    case '?': return one(Tok::kQuestion);
    case '+': return one(Tok::kPlus);
    case '-': return one(Tok::kMinus);
    case '*': return one(Tok::kStar);
    case '/': return one(Tok::kSlash);
    case '%': return one(Tok::kPercent);
    case '!': return n1 == '=' ? one(Tok::kNe, 2) : one(Tok::kNot);
    case '=':
      if (n1 == '=') return one(Tok::kEq, 2);
      break;
    case '<': return n1 == '=' ? one(Tok::kLe, 2) : one(Tok::kLt);
    case '>': return n1 == '=' ? one(Tok::kGe, 2) : one(Tok::kGt);
    case '&':
      if (n1 == '&') return one(Tok::kAnd, 2);
      break;
    case '|':
      if (n1 == '|') return one(Tok::kOr, 2);
      break;
    default: break;
  }
  DecodedRune r = DecodeRune(src_.substr(pos_));
  std::string shown(src_.substr(pos_, r.size ? r.size : 1));
  pos_ = src_.size();
  return errorToken(start, "unexpected character '" + shown + "'");
}

Token Lexer::number(size_t start) {
  Token t;
  t.pos = static_cast<int32_t>(start);
  size_t p = pos_;
  bool isFloat = false;
  if (src_[p] == '0' && p + 1 < src_.size() && (src_[p + 1] == 'x' || src_[p + 1] == 'X')) {
    p += 2;
    size_t ds = p;
    while (p < src_.size() && isHex(src_[p])) ++p;
    if (p == ds) {
      pos_ = src_.size();
      return errorToken(start, "invalid hexadecimal literal");
    }
  } else {
    while (p < src_.size() && isDigit(src_[p])) ++p;
    // The dot belongs to the number when a digit follows, so 1.5 is a double but 1.f() lexes as 1,
    // a dot and f. For .5 the digit loop above matches nothing and the dot is taken here.
    if (p + 1 < src_.size() && src_[p] == '.' && isDigit(src_[p + 1])) {
      isFloat = true;
      ++p;
      while (p < src_.size() && isDigit(src_[p])) ++p;
    }
    if (p < src_.size() && (src_[p] == 'e' || src_[p] == 'E')) {
      size_t q = p + 1;
      if (q < src_.size() && (src_[q] == '+' || src_[q] == '-')) ++q;
      // Without a digit the exponent is not consumed: 2e+ leaves p on the e, which then starts an
      // identifier.
      if (q < src_.size() && isDigit(src_[q])) {
        isFloat = true;
        p = q;
        while (p < src_.size() && isDigit(src_[p])) ++p;
      }
    }
  }
  t.text = src_.substr(start, p - start);
  if (isFloat) {
    std::string s(t.text);
    errno = 0;
    double d = std::strtod(s.c_str(), nullptr);
    // ERANGE can also mean underflow; overflow to infinity is refused, while a tiny value keeps
    // what strtod returned.
    if (errno == ERANGE && std::isinf(d)) {
      pos_ = src_.size();
      return errorToken(start, "invalid double literal: out of range");
    }
    t.kind = Tok::kDouble;
    t.value = Value::Double(d);
    pos_ = p;
    return t;
  }
  if (p < src_.size() && (src_[p] == 'u' || src_[p] == 'U')) {
    std::string s(t.text);
    errno = 0;
    char* end = nullptr;
    bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    unsigned long long u = std::strtoull(s.c_str() + (hex ? 2 : 0), &end, hex ? 16 : 10);
    if (errno == ERANGE || s.size() > 20) {
      pos_ = src_.size();
      return errorToken(start, "invalid uint literal");
    }
    t.kind = Tok::kUint;
    t.value = Value::Uint(u);
    pos_ = p + 1;
    t.text = src_.substr(start, pos_ - start);
    return t;
  }
  // The value is left unset because the sign is not known yet: 9223372036854775808 fits an int64
  // if a minus precedes it. The parser converts the text and checks the range.
  t.kind = Tok::kInt;
  pos_ = p;
  return t;
}

Token Lexer::string(size_t start, bool raw, bool bytes) {
  char q = src_[pos_];
  bool triple = pos_ + 2 < src_.size() && src_[pos_ + 1] == q && src_[pos_ + 2] == q;
  pos_ += triple ? 3 : 1;
  std::string out;
  while (true) {
    if (pos_ >= src_.size()) {
      pos_ = src_.size();
      return errorToken(start, "unterminated string literal");
    }
    char c = src_[pos_];
    if (c == q) {
      if (!triple) {
        ++pos_;
        break;
      }
      // Inside a triple-quoted literal one or two quotes are content; three in a row close it.
      if (pos_ + 2 < src_.size() && src_[pos_ + 1] == q && src_[pos_ + 2] == q) {
        pos_ += 3;
        break;
      }
    }
    if (!triple && (c == '\n' || c == '\r')) {
      pos_ = src_.size();
      return errorToken(start, "unterminated string literal (new line in a single-quoted string)");
    }
    // In a raw literal the backslash is an ordinary character, so r'\n' holds two characters, and
    // a backslash does not keep the quote after it from closing the literal.
    if (c != '\\' || raw) {
      out += c;
      ++pos_;
      continue;
    }
    // Escape sequence.
    size_t esc = pos_;
    if (pos_ + 1 >= src_.size()) {
      pos_ = src_.size();
      return errorToken(esc, "unterminated string literal");
    }
    char e = src_[pos_ + 1];
    pos_ += 2;
    auto bad = [&](const char* what) {
      pos_ = src_.size();
      return errorToken(esc, what);
    };
    switch (e) {
      // continue resumes the outer while loop; a break would fall into the numeric escapes below.
      case 'a': out += '\a'; continue;
      case 'b': out += '\b'; continue;
      case 'f': out += '\f'; continue;
      case 'n': out += '\n'; continue;
      case 'r': out += '\r'; continue;
      case 't': out += '\t'; continue;
      case 'v': out += '\v'; continue;
      case '\\': out += '\\'; continue;
      case '\'': out += '\''; continue;
      case '"': out += '"'; continue;
      case '`': out += '`'; continue;
      case '?': out += '?'; continue;
      default: break;
    }
    if (e == 'x' || e == 'X' || e == 'u' || e == 'U') {
      size_t n = (e == 'x' || e == 'X') ? 2 : e == 'u' ? 4 : 8;
      if (pos_ + n > src_.size()) return bad("invalid escape sequence");
      uint32_t v = 0;
      for (size_t i = 0; i < n; ++i) {
        if (!isHex(src_[pos_ + i])) return bad("invalid escape sequence");
        v = v * 16 + static_cast<uint32_t>(hexVal(src_[pos_ + i]));
      }
      pos_ += n;
      // In a bytes literal \xE9 is the single byte 0xE9; in a string it is the code point U+00E9,
      // stored as the two UTF-8 bytes C3 A9.
      if (n == 2) {
        if (bytes) out += static_cast<char>(v);
        else AppendRune(out, v);
      } else {
        // Surrogates and values above 0x10FFFF have no valid UTF-8 form. Accepted code points are
        // written as UTF-8 in bytes literals too.
        if ((v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF) return bad("invalid unicode code point in escape sequence");
        AppendRune(out, v);
      }
      continue;
    }
    // A first digit of at most 3 keeps the value within a byte: \377 is 3*64 + 7*8 + 7 = 255. Two
    // more octal digits must follow.
    if (e >= '0' && e <= '3') {
      if (pos_ + 2 > src_.size() || src_[pos_] < '0' || src_[pos_] > '7' || src_[pos_ + 1] < '0' ||
          src_[pos_ + 1] > '7')
        return bad("invalid octal escape sequence");
      uint32_t v = static_cast<uint32_t>((e - '0') * 64 + (src_[pos_] - '0') * 8 + (src_[pos_ + 1] - '0'));
      pos_ += 2;
      if (bytes) out += static_cast<char>(v);
      else AppendRune(out, v);
      continue;
    }
    return bad("invalid escape sequence");
  }
  Token t;
  t.pos = static_cast<int32_t>(start);
  t.text = src_.substr(start, pos_ - start);
  if (bytes) {
    t.kind = Tok::kBytes;
    t.value = Value::Bytes(std::move(out));
  } else {
    // Source bytes are copied into out unchecked, so the whole result is tested once here. A bytes
    // literal may hold arbitrary bytes and skips the test.
    if (!ValidUTF8(out)) return errorToken(start, "string literal is not valid UTF-8");
    t.kind = Tok::kString;
    t.value = Value::String(std::move(out));
  }
  return t;
}

}  // namespace ferni::lib::cel
