/*
 * Changes or drops log fields by path before another encoder writes them. Provision loads the
 * wrapped encoder and puts the configured filters in a FilterTable; NewEncoder then hands out a
 * FilteringEncoder with that shared table and its own clone of the wrapped encoder. From there
 * fields go through a RewritingEncoder, which is given the table to look up their paths.
 * UnmarshalVoviridod comes before all this: it turns a config block into the raw JSON that
 * Provision loads.
 */
#include "modules/logging/filter_encoder.h"

#include <vector>

#include "ferni/context.h"
#include "ferniconfig/json_build.h"
#include "ferniconfig/voviridod/unmarshal.h"
#include "lib/base/format.h"

namespace ferni::logging {

namespace log = lib::log;

FERNI_REGISTER_MODULE(FilterEncoder);

namespace {

// The encoder a log's core uses: fields reach the wrapped encoder through
// the table, context fields when they are added, an entry's own fields with
// each entry.
class FilteringEncoder final : public log::Encoder {
 public:
  FilteringEncoder(std::shared_ptr<const FilterTable> table, std::unique_ptr<log::Encoder> wrapped)
      : table_(std::move(table)), wrapped_(std::move(wrapped)) {}

  // The copy shares the table but owns its wrapped encoder, so context fields added to one clone
  // do not show up in another.
  std::unique_ptr<log::Encoder> Clone() const override {
    return std::make_unique<FilteringEncoder>(table_, wrapped_->Clone());
  }

  Error EncodeEntry(const log::Entry& entry, std::span<const log::Field> fields, std::string& out) const override {
    // An entry without fields needs no filtering: the context fields in wrapped_ passed the table
    // when they were added.
    if (fields.empty()) return wrapped_->EncodeEntry(entry, fields, out);
    // The context fields have to stay as they are for the next entry, so this entry's fields go
    // into a clone that is thrown away.
    std::unique_ptr<log::Encoder> clone = wrapped_->Clone();
    log::RewritingEncoder filtered(*clone, *table_);
    for (const log::Field& f : fields) f.AddTo(filtered);
    // The fields are already in the clone; passing them again would write them twice, the second
    // time unfiltered.
    return clone->EncodeEntry(entry, {}, out);
  }

  Error AddArray(std::string_view key, const log::ArrayMarshaler& value) override {
    return through().AddArray(key, value);
  }
  Error AddObject(std::string_view key, const log::ObjectMarshaler& value) override {
    return through().AddObject(key, value);
  }
  void AddBinary(std::string_view key, std::span<const uint8_t> value) override { through().AddBinary(key, value); }
  void AddByteString(std::string_view key, std::string_view value) override { through().AddByteString(key, value); }
  void AddBool(std::string_view key, bool value) override { through().AddBool(key, value); }
  void AddDuration(std::string_view key, lib::Duration value) override { through().AddDuration(key, value); }
  void AddFloat64(std::string_view key, double value) override { through().AddFloat64(key, value); }
  void AddFloat32(std::string_view key, float value) override { through().AddFloat32(key, value); }
  void AddInt64(std::string_view key, int64_t value) override { through().AddInt64(key, value); }
  void AddUint64(std::string_view key, uint64_t value) override { through().AddUint64(key, value); }
  void AddString(std::string_view key, std::string_view value) override { through().AddString(key, value); }
  void AddTime(std::string_view key, const lib::Time& value) override { through().AddTime(key, value); }
  Error AddReflected(std::string_view key, const log::JSONMarshaler* value) override {
    return through().AddReflected(key, value);
  }
  // Nothing about the namespace is kept here, and through() starts anew for each call, so an open
  // namespace does not enter the paths of later context fields.
  void OpenNamespace(std::string_view key) override { wrapped_->OpenNamespace(key); }

 private:
  log::RewritingEncoder through() { return log::RewritingEncoder(*wrapped_, *table_); }

  std::shared_ptr<const FilterTable> table_;
  std::unique_ptr<log::Encoder> wrapped_;
};

}  // namespace

void FilterTable::add(std::string path, std::shared_ptr<Module> filter) {
  // The cast comes before filter is moved away, and the plain pointer stays valid because the
  // entry holds the shared pointer next to it. For a module of another type it would be null,
  // which Rewrite does not check, so the caller has to test the type first, as Provision does.
  const auto* f = dynamic_cast<const LogFieldFilter*>(filter.get());
  filters_.insert_or_assign(std::move(path), Entry{std::move(filter), f});
}

bool FilterTable::Rewrite(std::string_view path, const log::Field& field, log::Field* out) const {
  // The whole path has to match: a filter for request>headers is not found for
  // request>headers>Cookie. On false, out is left alone.
  auto it = filters_.find(path);
  if (it == filters_.end()) return false;
  *out = it->second.filter->Filter(field);
  return true;
}

ModuleInfo FilterEncoder::FerniModule() const {
  return MakeModuleInfo<FilterEncoder>("ferni.logging.encoders.filter");
}

Error FilterEncoder::Provision(Context& ctx) {
  if (Error err = wrapped_.Provision(ctx, *this, &FilterEncoder::wrapped_raw, "loading fallback encoder module"))
    return err;
  if (!fields_raw.empty()) {
    Result<LoadedModules> loaded = ctx.LoadModule(*this, &FilterEncoder::fields_raw);
    if (!loaded) return lib::Errorf("loading log filter modules: %w", loaded.error());
    for (auto& [path, module] : loaded->map) {
      // An ID in the filter namespace does not make a module a filter, so the type is tested
      // before add stores it.
      if (dynamic_cast<const LogFieldFilter*>(module.get()) == nullptr) {
        const Module& m = *module;
        return lib::Errorf("loading log filter modules: module %s (%s) is not a logging.LogFieldFilter",
                           GetModuleID(&m), lib::DemangledTypeName(typeid(m)));
      }
      fields_->add(path, std::move(module));
    }
  }
  settingsChanged();
  return {};
}

Error FilterEncoder::ConfigureDefaultFormat(const WriterOpener& writer) {
  Error err = wrapped_.ConfigureDefaultFormat(writer);
  // Runs even when err is set, after the wrapped encoder may have changed.
  settingsChanged();
  return err;
}

std::unique_ptr<log::Encoder> FilterEncoder::NewEncoder() const {
  return std::make_unique<FilteringEncoder>(fields_, wrapped_.encoder().Clone());
}

namespace {

// The module object of an encoded module with its inline key set to name.
Result<lib::json::RawJSON> moduleObject(Result<std::string> encoded, std::string_view key, std::string_view name) {
  std::vector<ferniconfig::Warning> warnings;
  std::optional<lib::json::RawJSON> obj =
      ferniconfig::JSONModuleObjectFromResult(std::move(encoded), key, name, &warnings);
  // The reason for a failure comes back as a warning, so the first one becomes the error.
  if (!obj) return Error(warnings.empty() ? std::string("encoding module") : warnings.front().message);
  return std::move(*obj);
}

// The regexp filters of each path, in line order, merged after the block.
using RegexpLines = std::map<std::string, std::vector<std::shared_ptr<RegexpFilter>>>;

// PATH FILTER [arguments and block of the filter], the dispenser standing
// on PATH.
Error unmarshalFilterLine(voviridod::Dispenser& d, lib::json::RawJSONMap& fields, RegexpLines& regexps) {
  const std::string path = d.Val();
  if (!d.NextArg()) return d.ArgErr();
  const std::string name = d.Val();
  const std::string id = "ferni.logging.encoders.filter." + name;
  Result<std::shared_ptr<Module>> module = voviridod::UnmarshalModule(d, id);
  if (!module) return module.error();
  const Module& m = **module;
  if (dynamic_cast<const LogFieldFilter*>(&m) == nullptr)
    return d.Errf("module %s (%s) is not a logging.LogFieldFilter", id, lib::DemangledTypeName(typeid(m)));
  // Regexp filters are only gathered here, and fields is not looked at: "uri hash" followed by
  // "uri regexp a b" is accepted, and the merge overwrites the hash. The opposite order ends in
  // the error below.
  if (auto re = std::dynamic_pointer_cast<RegexpFilter>(*module)) {
    regexps[path].push_back(std::move(re));
    return {};
  }
  if (regexps.contains(path)) return d.Errf("cannot mix regexp filters with other filter types for field %s", path);
  // Tested first, since emplace would keep the old filter and drop the new one silently.
  if (fields.contains(path))
    return d.Errf("field %s already has a filter; multiple non-regexp filters per field are not supported", path);
  Result<lib::json::RawJSON> obj = moduleObject(MarshalModule(m), "filter", name);
  if (!obj) return d.WrapErr(obj.error());
  fields.emplace(path, std::move(*obj));
  return {};
}

// One regexp filter stays one; more become a multi_regexp filter applying
// them in line order. Either replaces what the path held.
Error mergeRegexpFilters(const RegexpLines& regexps, lib::json::RawJSONMap& fields) {
  for (const auto& [path, list] : regexps) {
    MultiRegexpFilter multi;
    if (list.size() > 1) {
      for (const auto& re : list) {
        // Fails on an empty pattern or one operation too many. A path with a single regexp line
        // does not come through here.
        if (Error err = multi.AddOperation(re->regexp, re->value))
          return lib::Errorf("adding regexp operation for field %s: %w", path, err);
      }
    }
    Result<lib::json::RawJSON> obj = list.size() == 1
                                         ? moduleObject(lib::json::Marshal(*list.front()), "filter", "regexp")
                                         : moduleObject(lib::json::Marshal(multi), "filter", "multi_regexp");
    if (!obj) return obj.error();
    fields.insert_or_assign(path, std::move(*obj));
  }
  return {};
}

}  // namespace

Error FilterEncoder::UnmarshalVoviridod(voviridod::Dispenser& d) {
  d.Next();
  if (d.NextArg()) return d.ArgErr();
  RegexpLines regexps;
  for (int nesting = d.Nesting(); d.NextBlock(nesting);) {
    const std::string sub = d.Val();
    // Directly in the filter block, wrap means the encoder; a filter for a field of that name has
    // to stand in a fields block.
    if (sub == "wrap") {
      if (Error err = unmarshalWrappedEncoder(d, wrapped_raw)) return err;
    } else if (sub == "fields" && d.CountRemainingArgs() == 0) {
      // "fields" with arguments is a filter line for a field of that name.
      for (int inner = d.Nesting(); d.NextBlock(inner);) {
        if (Error err = unmarshalFilterLine(d, fields_raw, regexps)) return err;
      }
    } else if (Error err = unmarshalFilterLine(d, fields_raw, regexps)) {
      return err;
    }
  }
  // Has to wait for the end of the block, because regexp lines of one path may stand both inside
  // and outside fields.
  return mergeRegexpFilters(regexps, fields_raw);
}

}  // namespace ferni::logging
