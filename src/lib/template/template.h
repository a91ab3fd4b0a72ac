// Text templates: {{actions}} in plain text, executed against a data value.
// A Template is a named set of template trees sharing delimiters, functions
// and limits; {{define}}, {{block}} and further Parse calls add trees to the
// set, {{template "name" .}} runs one of them. No escaping is applied:
// templates escape with html/js/urlquery themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/template/value.h"

namespace ferni::lib::tmpl {

// Bounds on what one template set may cost.
struct Limits {
  size_t max_template_bytes = 4 << 20;  // text given to one Parse
  int max_nesting = 100;                // {{template}} calls and function re-entry
  size_t max_output_bytes = 64 << 20;   // one Execute
  // Range iterations and {{template}} calls in one Execute: keeps a small
  // template from running for ever ({{range 1000000000000}}, definitions
  // that call themselves twice).
  uint64_t max_steps = 10'000'000;
};

class Template {
 public:
  explicit Template(std::string name, Limits limits = {});
  ~Template();
  Template(const Template&) = delete;
  Template& operator=(const Template&) = delete;

  const std::string& name() const;

  // Action delimiters; empty strings keep "{{" and "}}". Call before Parse.
  Template& Delims(std::string left, std::string right);
  // Adds functions; a name given again replaces the earlier function (the
  // built-ins included). Call before Parse: names are resolved when parsing.
  Template& Funcs(const FuncMap& funcs);
  // The same without copying: the set keeps a reference to a map that must
  // not change afterwards (a library built once and installed per request).
  Template& Funcs(std::shared_ptr<const FuncMap> funcs);

  // Parses text into the set: its top-level text becomes the tree of this
  // template's name, its definitions become named trees. May be called while
  // the set is executing (a function importing definitions): trees already
  // running stay alive until they finish.
  Error Parse(std::string_view text);

  // Runs this template's tree with `data` as dot, appending to out. On
  // failure, out holds what was written before it.
  Error Execute(std::string& out, const Value& data) const;
  // Runs the named tree of the set.
  Error ExecuteTemplate(std::string& out, std::string_view name, const Value& data) const;
  // Whether the set has a tree of that name.
  bool Has(std::string_view name) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace ferni::lib::tmpl
