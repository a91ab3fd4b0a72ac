// The filter encoder: wraps another encoder and passes every field whose
// path is configured (request>headers>Cookie) through a field filter on the
// way to it.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "ferni/logging.h"
#include "ferni/modules.h"
#include "lib/json/record.h"
#include "lib/log/rewriting_encoder.h"
#include "modules/logging/encoder_module.h"
#include "modules/logging/field_filters.h"
#include "modules/logging/wrapped_encoder.h"

namespace ferni::logging {

// Field path -> filter; read-only once built, shared by every clone.
class FilterTable final : public lib::log::FieldRewriter {
 public:
  void add(std::string path, std::shared_ptr<Module> filter);
  bool empty() const { return filters_.empty(); }
  bool Rewrite(std::string_view path, const lib::log::Field& field, lib::log::Field* out) const override;

 private:
  struct Entry {
    std::shared_ptr<Module> module;
    const LogFieldFilter* filter;
  };
  std::map<std::string, Entry, std::less<>> filters_;
};

class FilterEncoder final : public EncoderModule,
                            public Provisioner,
                            public ConfiguresFormatterDefault,
                            public WrapsEncoder,
                            public voviridod::Unmarshaler {
 public:
  lib::json::RawJSON wrapped_raw;   // "wrap"
  lib::json::RawJSONMap fields_raw;  // "fields": path -> filter module named by "filter"

  ModuleInfo FerniModule() const override;
  Error Provision(Context& ctx) override;
  Error ConfigureDefaultFormat(const WriterOpener& writer) override;
  std::unique_ptr<lib::log::Encoder> NewEncoder() const override;
  Module* wrappedEncoder() const override { return wrapped_.module(); }
  // "wrap NAME" and filter lines "PATH FILTER ...", directly or in a
  // "fields" block; several regexp lines of one path become one
  // multi_regexp filter.
  Error UnmarshalVoviridod(voviridod::Dispenser& d) override;

 private:
  WrappedEncoder wrapped_;
  std::shared_ptr<FilterTable> fields_ = std::make_shared<FilterTable>();
};
FERNI_JSON_FIELDS(FilterEncoder, (wrapped_raw, "wrap", omitempty, module("ferni.logging.encoders", "format")),
                  (fields_raw, "fields", omitempty, module("ferni.logging.encoders.filter", "filter")));



}  // namespace ferni::logging
