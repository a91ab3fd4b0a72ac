// Markdown to HTML with the GitHub extensions (tables, strikethrough, bare
// links, task lists), footnotes, identifiers on headings and highlighted
// fenced code blocks. Raw HTML and links of any scheme in the text are passed
// through as written: the text is trusted as the page's own content.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace ferni::lib::markdown {

// Renders text to HTML. Headings get an id made from their text ("Getting
// started" -> "getting-started"), unique within the document by a "-1",
// "-2", ... suffix. Fenced code blocks with a language come out as
// <pre><code class="language-X"> with tokens marked by class names (see
// highlight.h); unknown languages are escaped as plain text.
Result<std::string> RenderMarkdown(std::string_view text);

}  // namespace ferni::lib::markdown
