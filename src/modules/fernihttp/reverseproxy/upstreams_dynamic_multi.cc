// The source that concatenates other sources.
#include "ferniconfig/json_build.h"
#include "ferniconfig/voviridod/unmarshal.h"
#include "lib/async/with_ctx.h"
#include "lib/base/format.h"
#include "lib/log/field.h"
#include "modules/fernihttp/reverseproxy/upstreams_dynamic_internal.h"

namespace ferni::fernihttp::reverseproxy {

// Joins the upstreams of several child sources into one list, in the order the sources were
// configured. UnmarshalVoviridod turns each child into raw JSON in sources, Provision loads
// modules from that JSON, and setSources keeps them for GetUpstreams to walk on each request. A
// child that fails or finds nothing is logged and passed over, so the call itself returns an error
// only when the request has ended.
FERNI_REGISTER_MODULE(MultiUpstreams);

ModuleInfo MultiUpstreams::FerniModule() const {
  return MakeModuleInfo<MultiUpstreams>("http.reverse_proxy.upstreams.multi");
}

lib::Error MultiUpstreams::Provision(Context& ctx) {
  logger_ = ctx.Logger(this);
  lib::Result<LoadedModules> loaded = ctx.LoadModule(*this, &MultiUpstreams::sources);
  if (!loaded) return lib::Errorf("loading upstream source modules: %v", loaded.error());
  for (const std::shared_ptr<Module>& m : loaded->list) {
    // Checked before setSources, which stores the result of the same cast without looking at it. A
    // null there would be dereferenced in GetUpstreams.
    if (dynamic_cast<UpstreamSource*>(m.get()) == nullptr) {
      return lib::Errorf("loading upstream source modules: module %s is not an UpstreamSource",
                         m->FerniModule().ID.String());
    }
  }
  setSources(std::move(loaded->list));
  return {};
}

// modules_ owns the children and sources_ holds plain pointers into them, so the two are replaced
// together. Each module passed in must be an UpstreamSource.
void MultiUpstreams::setSources(std::vector<std::shared_ptr<Module>> modules) {
  modules_ = std::move(modules);
  sources_.clear();
  for (const std::shared_ptr<Module>& m : modules_) sources_.push_back(dynamic_cast<UpstreamSource*>(m.get()));
}

lib::async::Task<lib::Result<std::vector<std::shared_ptr<Upstream>>>> MultiUpstreams::GetUpstreams(
    lib::http::Request& r) {
  std::vector<std::shared_ptr<Upstream>> out;
  for (size_t i = 0; i < sources_.size(); ++i) {
    // The handler drops what was collected on error, so only the error
    // goes back.
    if (r.Context().Done()) co_return lib::async::CancelError(r.Context());
    // The children are asked one after another, which keeps the configured order but makes their
    // lookup times add up.
    lib::Result<std::vector<std::shared_ptr<Upstream>>> got = co_await sources_[i]->GetUpstreams(r);
    if (!got) {
      logger_.Error("upstream source returned error", lib::log::Int("source_idx", static_cast<int64_t>(i)),
                    lib::log::Err(got.error()));
      continue;
    }
    if (got->empty()) {
      logger_.Warn("upstream source returned 0 upstreams", lib::log::Int("source_idx", static_cast<int64_t>(i)));
      continue;
    }
    out.insert(out.end(), std::make_move_iterator(got->begin()), std::make_move_iterator(got->end()));
  }
  co_return out;
}

lib::Error MultiUpstreams::UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) {
  d.Next();  // "multi"
  if (d.NextArg()) return d.ArgErr();
  for (int nesting = d.Nesting(); d.NextBlock(nesting);) {
    const std::string word = d.Val();
    const std::string id = "http.reverse_proxy.upstreams." + word;
    lib::Result<std::shared_ptr<Module>> mod = ferniconfig::voviridod::UnmarshalModule(d, id);
    if (!mod) return mod.error();
    // Refuses a wrong module while the config is being read, where the error can still name its
    // place in the text.
    if (dynamic_cast<UpstreamSource*>(mod->get()) == nullptr) {
      return d.Errf("module %s (%s) is not an UpstreamSource", id, lib::DemangledTypeName(typeid(**mod)));
    }
    // Adds the child's name under the "source" key, so "srv _h._tcp.one" becomes
    // {"name":"_h._tcp.one","source":"srv"}.
    std::optional<lib::json::RawJSON> raw = ferniconfig::JSONModuleObject(**mod, "source", word);
    if (!raw) return d.Errf("encoding module %s", id);
    sources.push_back(std::move(*raw));
  }
  return {};
}

}  // namespace ferni::fernihttp::reverseproxy
