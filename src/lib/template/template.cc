#include "lib/template/template.h"

#include "lib/base/strconv.h"
#include "lib/template/set.h"

namespace ferni::lib::tmpl {

struct Template::Impl : internal::TemplateSet {};

Template::Template(std::string name, Limits limits) : impl_(std::make_shared<Impl>()) {
  impl_->name = std::move(name);
  impl_->limits = limits;
}

Template::~Template() = default;

const std::string& Template::name() const { return impl_->name; }

Template& Template::Delims(std::string left, std::string right) {
  impl_->left = left.empty() ? "{{" : std::move(left);
  impl_->right = right.empty() ? "}}" : std::move(right);
  return *this;
}

Template& Template::Funcs(const FuncMap& funcs) { return Funcs(std::make_shared<const FuncMap>(funcs)); }

Template& Template::Funcs(std::shared_ptr<const FuncMap> funcs) {
  if (funcs && !funcs->empty()) impl_->funcs.layers.push_back(std::move(funcs));
  return *this;
}

Error Template::Parse(std::string_view text) {
  // Keep the set alive even if a function running inside it drops the
  // Template while this parse runs.
  std::shared_ptr<Impl> set = impl_;
  if (text.size() > set->limits.max_template_bytes) {
    return Error("template: " + set->name + ": text of " + std::to_string(text.size()) +
                 " bytes exceeds the limit of " + std::to_string(set->limits.max_template_bytes) + " bytes");
  }
  internal::ParseOptions opts;
  opts.left = set->left;
  opts.right = set->right;
  opts.funcs = &set->funcs;
  auto trees = internal::ParseText(set->name, text, opts);
  if (!trees) return trees.error();
  std::lock_guard lock(set->mu);
  for (auto& tree : *trees) {
    auto it = set->trees.find(tree->name);
    if (it == set->trees.end()) {
      set->trees.emplace(tree->name, std::move(tree));
    } else if (!tree->empty() || it->second->empty()) {
      // A definition made only of white space does not replace one with content
      // (a file of definitions parsed into a set leaves its main template be).
      it->second = std::move(tree);
    }
  }
  return {};
}

// Both hold the set for the run: a function may drop the Template meanwhile.
Error Template::Execute(std::string& out, const Value& data) const {
  std::shared_ptr<const Impl> set = impl_;
  auto tree = set->find(set->name);
  if (!tree) return Error("template: " + Quote(set->name) + " is an incomplete or empty template");
  return internal::ExecuteTree(*set, tree, out, data);
}

Error Template::ExecuteTemplate(std::string& out, std::string_view name, const Value& data) const {
  std::shared_ptr<const Impl> set = impl_;
  auto tree = set->find(name);
  if (!tree) {
    return Error("template: no template " + Quote(name) + " associated with template " + Quote(set->name));
  }
  return internal::ExecuteTree(*set, tree, out, data);
}

bool Template::Has(std::string_view name) const { return impl_->find(name) != nullptr; }

}  // namespace ferni::lib::tmpl
