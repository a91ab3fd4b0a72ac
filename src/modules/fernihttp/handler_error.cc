#include "modules/fernihttp/handler_error.h"

#include <cstdint>
#include <string_view>

#include "lib/base/format.h"
#include "lib/base/random.h"
#include "lib/base/strings.h"

namespace ferni::fernihttp {
namespace {

// The function name as the compiler spells it, cut to "ns::Type::Fn": the
// return type and parameter list add nothing to a log line.
std::string shortFunctionName(std::string_view pretty) {
  size_t paren = pretty.find('(');
  std::string_view head = pretty.substr(0, paren);
  size_t space = head.rfind(' ');
  if (space != std::string_view::npos) head = head.substr(space + 1);
  if (head.starts_with("ferni::")) head.remove_prefix(7);
  return std::string(head);
}

std::string traceOf(const std::source_location& where) {
  if (where.line() == 0) return {};
  std::string_view file = where.file_name();
  if (size_t slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  return lib::Sprintf("%s (%s:%d)", shortFunctionName(where.function_name()), file, where.line());
}

}  // namespace

std::string HandlerError::Trace() const { return traceOf(where); }

std::string HandlerError::Text() const {
  std::string s;
  if (!id.empty()) s += "{id=" + id + "}";
  if (std::string trace = Trace(); !trace.empty()) s += " " + trace;
  if (status_code != 0) s += lib::Sprintf(": HTTP %d", status_code);
  if (err) s += ": " + err.message();
  return std::string(lib::TrimSpace(s));
}

// The message is put together only when read: most handler errors become a
// status and an error page, and their text goes unread.
lib::Error HandlerError::AsError() const {
  lib::Error cause = err;
  return lib::Error::Described(*this, std::move(cause));
}

lib::Error Error(int status_code, lib::Error err, std::source_location where) {
  if (const HandlerError* found = AsHandlerError(err)) {
    HandlerError copy = *found;
    if (copy.id.empty()) copy.id = NewErrorID();
    if (copy.where.line() == 0) copy.where = where;
    if (copy.status_code == 0) copy.status_code = status_code;
    return copy.AsError();
  }
  HandlerError he;
  he.err = std::move(err);
  he.status_code = status_code;
  he.id = NewErrorID();
  he.where = where;
  return he.AsError();
}

lib::Error StatusError(int status_code, lib::Error cause) {
  HandlerError he;
  he.err = std::move(cause);
  he.status_code = status_code;
  return he.AsError();
}

std::string NewErrorID() {
  static constexpr std::string_view kAlphabet = "abcdefghijkmnpqrstuvwxyz23456789";
  // 9 letters of 5 bits each from one 64-bit draw.
  uint64_t bits = lib::FastRandUint64();
  std::string id(9, ' ');
  for (char& c : id) {
    c = kAlphabet[bits & 31];
    bits >>= 5;
  }
  return id;
}

}  // namespace ferni::fernihttp
