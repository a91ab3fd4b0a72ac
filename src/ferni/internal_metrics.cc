/*
 * Maps a status code or request method to label text, by number formatting and by lookup in a
 * fixed table.
 */
#include "ferni/internal_metrics.h"

#include <array>
#include <charconv>
#include <utility>

namespace ferni {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kMethods{{
    {"GET", "GET"},
    {"get", "GET"},
    {"HEAD", "HEAD"},
    {"head", "HEAD"},
    {"PUT", "PUT"},
    {"put", "PUT"},
    {"POST", "POST"},
    {"post", "POST"},
    {"DELETE", "DELETE"},
    {"delete", "DELETE"},
    {"CONNECT", "CONNECT"},
    {"connect", "CONNECT"},
    {"OPTIONS", "OPTIONS"},
    {"options", "OPTIONS"},
    {"TRACE", "TRACE"},
    {"trace", "TRACE"},
    {"PATCH", "PATCH"},
    {"patch", "PATCH"},
}};

}  // namespace

std::string SanitizeCode(int status) {
  if (status == 0 || status == 200) return "200";
  // The longest int, -2147483648, takes 11 characters, so the conversion cannot fail and ec needs
  // no check.
  char buf[16];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, status);
  return std::string(buf, end);
}

std::string_view SanitizeMethod(std::string_view method) {
  // Comparison is exact; the returned view points to a literal and outlives the argument.
  for (const auto& [text, label] : kMethods)
    if (method == text) return label;
  return "OTHER";
}

}  // namespace ferni
