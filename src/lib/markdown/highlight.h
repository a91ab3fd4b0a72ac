// Syntax highlighting of source code into HTML. Tokens are wrapped in
// <span class="..."> with these class names, so that a page's style sheet
// decides the colours (no inline styles):
//   kw   keywords              ty   types and built-in names
//   lit  constants (true, nil) str  strings, characters, regular expressions
//   com  comments              num  numbers (and dates in data files)
//   op   operators             pp   preprocessor lines, annotations, macros
//   var  shell/PHP variables, YAML anchors, Rust lifetimes
//   key  keys of JSON/YAML/TOML, CSS properties
//   sec  TOML table headers    tag  markup tags and CSS selectors
//   attr markup attributes, CSS classes and ids
// Everything else is HTML-escaped text.
#pragma once

#include <string>
#include <string_view>

namespace ferni::lib::markdown {

// Appends code highlighted for the named language (case-insensitive; common
// aliases such as "py" or "golang" work). Returns false, appending nothing,
// when the language is unknown.
bool HighlightCode(std::string& out, std::string_view language, std::string_view code);

// Whether HighlightCode knows the language.
bool KnownLanguage(std::string_view language);

// Appends s with &, <, > and " escaped.
void AppendEscapedHTML(std::string& out, std::string_view s);

}  // namespace ferni::lib::markdown
