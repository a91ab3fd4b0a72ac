// A template set as the executor sees it: its trees by name, functions,
// delimiters and limits. Template::Impl is this.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/template/template.h"
#include "lib/template/tree.h"

namespace ferni::lib::tmpl::internal {

struct TemplateSet {
  std::string name;
  Limits limits;
  std::string left = "{{", right = "}}";
  FunctionTable funcs;

  // Guards trees: Parse may add trees while other trees of the set run.
  mutable std::mutex mu;
  std::map<std::string, std::shared_ptr<const Tree>, std::less<>> trees;

  std::shared_ptr<const Tree> find(std::string_view name) const {
    std::lock_guard lock(mu);
    auto it = trees.find(name);
    return it == trees.end() ? nullptr : it->second;
  }
};

// Runs tree (of set) with data as dot and $, appending to out.
Error ExecuteTree(const TemplateSet& set, const std::shared_ptr<const Tree>& tree, std::string& out,
                  const Value& data);

// The built-in functions other than and/or (which the executor evaluates
// lazily). `name` is how the template called it, for messages.
Result<Value> CallBuiltin(Builtin b, std::string_view name, Args args);

}  // namespace ferni::lib::tmpl::internal
