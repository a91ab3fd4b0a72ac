/*
 * Negates a list of matcher sets: a request matches when every set fails to match it. JSON and
 * configuration lines both fill the raw sets, and Provision loads those into matcher_sets, which
 * is what matching walks. Before Provision matcher_sets is empty and every request would match, so
 * provisioning has to come first. Errors from nested matchers are passed on by MatchWithError,
 * while Match turns them into false.
 */
#include "modules/fernihttp/matchers/not.h"

#include <typeinfo>

#include "ferni/context.h"
#include "ferniconfig/httpfernifile/matcher_set.h"
#include "lib/base/format.h"

namespace ferni::fernihttp::matchers {

FERNI_REGISTER_MODULE(MatchNot);

lib::Error MatchNot::UnmarshalJSON(std::string_view raw) {
  return lib::json::StrictUnmarshalJSON(raw, matcher_sets_raw);
}

void MatchNot::MarshalJSON(std::string& out) const {
  lib::Result<std::string> text = lib::json::Marshal(matcher_sets_raw);
  out += text.ok() ? *text : std::string("[]");
}

ModuleInfo MatchNot::FerniModule() const { return MakeModuleInfo<MatchNot>("http.matchers.not"); }

lib::Error MatchNot::Provision(Context& ctx) {
  // The field is passed as a member pointer so that its module namespace, http.matchers, can be
  // taken from the JSON field table. Each set comes back as a map from matcher name to module.
  lib::Result<LoadedModules> loaded = ctx.LoadModule(*this, &MatchNot::matcher_sets_raw);
  if (!loaded.ok()) return lib::Errorf("loading matcher sets: %v", loaded.error());
  for (const auto& modules : loaded->maps) {
    MatcherSet set;
    for (const auto& [name, module] : modules) {
      MatcherRef ref;
      ref.module = module;
      // The error-reporting interface is preferred, and the plain one is looked up only without
      // it; otherwise a matcher offering both could lose its errors. Both pointers point into the
      // module, which is why the ref holds the module too.
      ref.with_error = dynamic_cast<RequestMatcherWithError*>(module.get());
      if (!ref.with_error) ref.plain = dynamic_cast<RequestMatcher*>(module.get());
      if (!ref.with_error && !ref.plain)
        return lib::Errorf("module is not a request matcher: %s", lib::DemangledTypeName(typeid(*module)));
      set.matchers.push_back(std::move(ref));
    }
    matcher_sets.push_back(std::move(set));
  }
  return {};
}

lib::Result<bool> MatchNot::MatchWithError(lib::http::Request& r) {
  for (const MatcherSet& set : matcher_sets) {
    lib::Result<bool> m = set.MatchWithError(r);
    if (!m.ok()) return m.error();
    // One matching set settles the answer, so later sets are not run and cannot fail.
    if (*m) return false;
  }
  return true;
}

bool MatchNot::Match(lib::http::Request& r) {
  lib::Result<bool> m = MatchWithError(r);
  // An error must not count as a match: negating it would let a failed check pass as success.
  return m.ok() && *m;
}

lib::Error MatchNot::UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) {
  while (d.Next()) {
    // Each "not" adds one set, so matchers inside one block must all match to exclude a request,
    // while separate lines exclude it independently.
    lib::Result<RawMatcherSet> set = ferniconfig::httpfernifile::ParseVoviridodNestedMatcherSet(d);
    if (!set.ok()) return set.error();
    matcher_sets_raw.push_back(std::move(*set));
  }
  return {};
}

}  // namespace ferni::fernihttp::matchers
