/*
 * Replaces environment placeholders in one left-to-right pass, copying the text between them
 * unchanged. Searching resumes after each placeholder in the input, so inserted values are never
 * searched.
 */
#include "ferniconfig/voviridod/envvars.h"

#include <cstdlib>

namespace ferni::ferniconfig::voviridod {

std::string replaceEnvVars(std::string_view input) {
  std::string out;
  size_t copied = 0;  // input before this offset is in out
  size_t offset = 0;
  while (true) {
    size_t begin = input.find("{$", offset);
    if (begin == std::string_view::npos) break;
    size_t end = input.find('}', begin + 2);
    if (end == std::string_view::npos) break;
    std::string_view content = input.substr(begin + 2, end - begin - 2);
    offset = end + 1;
    // Only offset has moved, not copied, so "{$}" goes out later with the text around it.
    if (content.empty()) continue;

    // The first colon splits: {$A:b:c} has the default "b:c".
    size_t colon = content.find(':');
    std::string name(content.substr(0, colon));
    std::string_view value;
    // A name with "=" or NUL names no variable (getenv would match a prefix).
    const bool nameable = name.find_first_of(std::string_view("=\0", 2)) == std::string::npos;
    if (const char* env = nameable ? std::getenv(name.c_str()) : nullptr) value = env;
    else if (colon != std::string_view::npos) value = content.substr(colon + 1);

    out.append(input.substr(copied, begin - copied));
    out.append(value);
    copied = offset;
  }
  // Any substitution leaves copied above 0, so 0 means nothing changed.
  if (copied == 0) return std::string(input);
  out.append(input.substr(copied));
  return out;
}

}  // namespace ferni::ferniconfig::voviridod
