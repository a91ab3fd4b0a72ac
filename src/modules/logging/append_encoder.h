// The append encoder: adds configured fields to every entry of the encoder
// it wraps. A field whose value is one whole placeholder ("{system.hostname}")
// gets the placeholder's value as each entry is written.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "ferni/logging.h"
#include "ferni/modules.h"
#include "ferni/replacer.h"
#include "ferniconfig/voviridod/dispenser.h"
#include "lib/json/record.h"
#include "lib/json/value.h"
#include "modules/logging/encoder_module.h"
#include "modules/logging/wrapped_encoder.h"

namespace ferni::logging {

class AppendEncoder final : public EncoderModule,
                            public Provisioner,
                            public ConfiguresFormatterDefault,
                            public WrapsEncoder,
                            public ferniconfig::voviridod::Unmarshaler {
 public:
  lib::json::RawJSON wrapped_raw;                // "wrap"
  std::map<std::string, lib::json::Value> fields;  // "fields": any JSON values

  ModuleInfo FerniModule() const override;
  Error Provision(Context& ctx) override;
  Error ConfigureDefaultFormat(const WriterOpener& writer) override;
  std::unique_ptr<lib::log::Encoder> NewEncoder() const override;
  Module* wrappedEncoder() const override { return wrapped_.module(); }
  // "wrap NAME" and field lines "NAME VALUE", directly or in a "fields"
  // block; an unquoted VALUE that reads as a number or boolean is one.
  Error UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) override;

  // What the appended fields are made from, shared by every clone.
  struct Appended;

 private:
  WrappedEncoder wrapped_;
  std::shared_ptr<const Appended> appended_;
};
FERNI_JSON_FIELDS(AppendEncoder, (wrapped_raw, "wrap", omitempty, module("ferni.logging.encoders", "format")),
                  (fields, "fields", omitempty));

}  // namespace ferni::logging
