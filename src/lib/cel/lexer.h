// Splits expression text into tokens. Literals are decoded here (escapes,
// number ranges), so a bad literal is reported at its own position.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/cel/value.h"

namespace ferni::lib::cel {

enum class Tok : uint8_t {
  kEOF,
  kError,
  kIdent,
  kInt,     // value: decimal or hex digits as written, without sign (may exceed int64)
  kUint,
  kDouble,
  kString,
  kBytes,
  kTrue,
  kFalse,
  kNull,
  kIn,
  kLParen, kRParen, kLBracket, kRBracket, kLBrace, kRBrace,
  kDot, kComma, kColon, kQuestion,
  kPlus, kMinus, kStar, kSlash, kPercent,
  kNot, kEq, kNe, kLt, kLe, kGt, kGe, kAnd, kOr,
};

struct Token {
  Tok kind = Tok::kEOF;
  int32_t pos = 0;
  std::string_view text;  // the source text of the token
  Value value;            // decoded literal (kUint, kDouble, kString, kBytes)
  std::string error;      // kError
};

class Lexer {
 public:
  explicit Lexer(std::string_view src) : src_(src) {}
  Token next();

 private:
  Token string(size_t start, bool raw, bool bytes);
  Token number(size_t start);
  std::string_view src_;
  size_t pos_ = 0;
};

}  // namespace ferni::lib::cel
