// The journald encoder: puts the syslog priority of each entry's level in
// front of the line that the wrapped encoder writes ("<6>" for info), which
// the journal reads from a service's output, and keeps console lines free
// of the time column that the journal adds itself.
#pragma once

#include <memory>
#include <string_view>

#include "ferni/logging.h"
#include "ferni/modules.h"
#include "ferniconfig/voviridod/dispenser.h"
#include "lib/json/record.h"
#include "lib/log/level.h"
#include "modules/logging/encoder_module.h"
#include "modules/logging/wrapped_encoder.h"

namespace ferni::logging {

class JournaldEncoder final : public EncoderModule,
                              public Provisioner,
                              public ConfiguresFormatterDefault,
                              public WrapsEncoder,
                              public ferniconfig::voviridod::Unmarshaler {
 public:
  lib::json::RawJSON wrapped_raw;  // "wrap"

  ModuleInfo FerniModule() const override;
  Error Provision(Context& ctx) override;
  Error ConfigureDefaultFormat(const WriterOpener& writer) override;
  std::unique_ptr<lib::log::Encoder> NewEncoder() const override;
  Module* wrappedEncoder() const override { return wrapped_.module(); }
  // No arguments; only "wrap NAME" in the block.
  Error UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) override;

 private:
  WrappedEncoder wrapped_;
};
FERNI_JSON_FIELDS(JournaldEncoder, (wrapped_raw, "wrap", omitempty, module("ferni.logging.encoders", "format")));

// "<7>" debug, "<6>" info, "<4>" warn, "<3>" error, "<2>" above.
std::string_view journaldPriorityPrefix(lib::log::Level level);

}  // namespace ferni::logging
