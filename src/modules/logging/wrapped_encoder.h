// What the encoders that wrap another encoder (filter, append, journald)
// share: the wrapped encoder module, a JSON encoder unless one is
// configured, which becomes a console encoder when the log writes to a
// standard stream of a terminal.
#pragma once

#include <memory>

#include "ferni/context.h"
#include "ferni/logging.h"
#include "ferniconfig/voviridod/dispenser.h"
#include "lib/json/raw_json.h"
#include "lib/log/encoder.h"

namespace ferni::logging {

// Implemented by the wrapping encoder modules, so that settings can reach
// through them to the encoder they wrap.
class WrapsEncoder {
 public:
  virtual ~WrapsEncoder() = default;
  virtual Module* wrappedEncoder() const = 0;
};

class WrappedEncoder {
 public:
  // Loads the configured module from the owner's raw member, or provisions
  // a JSON encoder with default settings. Failures: load_failure ": %v"
  // around the load error, or "provisioning fallback encoder module: %v".
  template <class Owner>
  Error Provision(Context& ctx, Owner& owner, lib::json::RawJSON Owner::*member, std::string_view load_failure) {
    ctx_ = ctx;
    if ((owner.*member).empty()) return provisionDefault();
    Result<LoadedModules> loaded = ctx.LoadModule(owner, member);
    if (!loaded) return lib::Errorf("%s: %w", load_failure, loaded.error());
    return adopt(std::move(loaded->one), load_failure);
  }

  // Passes the choice on to a configured encoder that makes one; replaces
  // the default JSON encoder by a console encoder for a terminal.
  Error ConfigureDefaultFormat(const WriterOpener& writer);

  Module* module() const { return module_.get(); }
  lib::log::Encoder& encoder() const { return *encoder_; }
  bool isDefault() const { return is_default_; }

 private:
  Error provisionDefault();
  Error adopt(std::shared_ptr<Module> module, std::string_view load_failure);

  std::shared_ptr<Module> module_;
  lib::log::Encoder* encoder_ = nullptr;
  bool is_default_ = false;
  Context ctx_;
};

// Lets a console encoder, reached through any depth of wrapping encoders,
// write no time column.
void suppressConsoleEncoderTimestamp(Module* encoder);

// Reads "wrap NAME", the dispenser standing on "wrap": the block of the
// encoder NAME becomes its module object in `into`, "format" set to NAME.
// Every encoder that wraps another reads its "wrap" line this way.
Error unmarshalWrappedEncoder(ferniconfig::voviridod::Dispenser& d, lib::json::RawJSON& into);

}  // namespace ferni::logging
