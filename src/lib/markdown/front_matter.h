// Front matter: a metadata block at the top of a document, in YAML (between
// "---" and "---" or "..."), TOML (between "+++" lines) or JSON (between a
// line holding only "{" and a line starting with "}").
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/json/value.h"

namespace ferni::lib::markdown {

struct FrontMatter {
  // The metadata as a JSON object; none when the document has no front
  // matter. Dates and times of YAML and TOML become strings.
  std::optional<json::Value> meta;
  // The document without its front matter. It starts with what follows the
  // closing fence on its line, normally the line break.
  std::string body;
};

// Splits text into front matter and body. A document without recognised
// front matter is all body. Fails with "unterminated front matter" when the
// closing fence is missing, and with the decoder's error when the metadata
// does not parse.
Result<FrontMatter> ExtractFrontMatter(std::string_view text);

}  // namespace ferni::lib::markdown
