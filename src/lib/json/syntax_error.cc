#include "lib/json/syntax_error.h"

#include <string>

#include "lib/base/strconv.h"
#include "lib/base/utf8.h"

namespace ferni::lib::json {

namespace {

// A byte as it appears in messages: quoted like a one-character literal,
// with the byte read as the code point of the same value.
void appendQuotedByte(std::string& out, unsigned char c) {
  if (c == '\'') {
    out += R"('\'')";
    return;
  }
  if (c == '"') {
    out += R"('"')";
    return;
  }
  std::string rune;
  AppendRune(rune, c);
  std::string quoted;
  AppendQuote(quoted, rune);
  out.push_back('\'');
  out.append(quoted, 1, quoted.size() - 2);
  out.push_back('\'');
}

}  // namespace

Error InvalidCharacterError(unsigned char c, std::string_view context, int64_t offset) {
  std::string msg = "invalid character ";
  appendQuotedByte(msg, c);
  msg.push_back(' ');
  msg.append(context);
  return Error::WithPayload(std::move(msg), SyntaxError(offset));
}

Error MakeSyntaxError(std::string_view message, int64_t offset) {
  return Error::WithPayload(std::string(message), SyntaxError(offset));
}

int64_t SyntaxErrorOffset(const Error& err) {
  const SyntaxError* se = As<SyntaxError>(err);
  return se ? se->offset : -1;
}

}  // namespace ferni::lib::json
