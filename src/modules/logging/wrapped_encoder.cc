/*
 * Chooses and holds the encoder that a wrapping encoder hands its work to, and reads its
 * configuration. Provisioning ends in adopt for a configured module or in provisionDefault
 * otherwise, and the flag they set later tells ConfigureDefaultFormat whether it may swap in a
 * console encoder. encoder_ points into the object that module_ owns, so the two are replaced
 * together.
 */
#include "modules/logging/wrapped_encoder.h"

#include "ferni/logging_writers.h"
#include "ferniconfig/json_build.h"
#include "ferniconfig/voviridod/unmarshal.h"
#include "lib/base/format.h"
#include "modules/logging/encoder_module.h"
#include "modules/logging/encoders.h"

namespace ferni::logging {

Error WrappedEncoder::provisionDefault() {
  auto json = std::make_shared<JSONEncoder>();
  if (Error err = json->Provision(ctx_)) return lib::Errorf("provisioning fallback encoder module: %w", err);
  encoder_ = json.get();
  module_ = std::move(json);
  is_default_ = true;
  return {};
}

Error WrappedEncoder::adopt(std::shared_ptr<Module> module, std::string_view load_failure) {
  // Checked before any member changes, so a module that is refused leaves the earlier state in
  // place.
  lib::log::Encoder* enc = AsEncoder(module.get());
  if (enc == nullptr) {
    const Module& m = *module;
    return lib::Errorf("%s: module %s (%s) is not a log encoder", load_failure, GetModuleID(&m),
                       lib::DemangledTypeName(typeid(m)));
  }
  module_ = std::move(module);
  encoder_ = enc;
  is_default_ = false;
  return {};
}

Error WrappedEncoder::ConfigureDefaultFormat(const WriterOpener& writer) {
  // A configured encoder is never replaced, only asked to choose its own default if it can.
  if (!is_default_) {
    if (auto* cfd = dynamic_cast<ConfiguresFormatterDefault*>(module_.get())) return cfd->ConfigureDefaultFormat(writer);
    return {};
  }
  if (!IsWriterStandardStream(writer) || !StderrIsTerminal()) return {};
  auto console = std::make_shared<ConsoleEncoder>();
  if (Error err = console->Provision(ctx_)) return lib::Errorf("provisioning fallback encoder module: %w", err);
  encoder_ = console.get();
  module_ = std::move(console);
  return {};
}

void suppressConsoleEncoderTimestamp(Module* encoder) {
  if (auto* console = dynamic_cast<ConsoleEncoder*>(encoder)) {
    // Cleared before Provision runs again, so that this second run sees the empty key.
    console->time_key = std::string();
    Context none;
    (void)console->Provision(none);
    return;
  }
  // Goes one wrapper deeper; a null or any other module ends the descent unchanged.
  if (auto* wrapper = dynamic_cast<WrapsEncoder*>(encoder)) suppressConsoleEncoderTimestamp(wrapper->wrappedEncoder());
}

Error unmarshalWrappedEncoder(ferniconfig::voviridod::Dispenser& d, lib::json::RawJSON& into) {
  if (!d.NextArg()) return d.ArgErr();
  const std::string name = d.Val();
  const std::string id = "ferni.logging.encoders." + name;
  Result<std::shared_ptr<Module>> module = ferniconfig::voviridod::UnmarshalModule(d, id);
  if (!module) return module.error();
  Module& m = **module;
  if (AsEncoder(&m) == nullptr)
    return d.Errf("module %s (%s) is not a log encoder", id, lib::DemangledTypeName(typeid(m)));
  std::vector<ferniconfig::Warning> warnings;
  std::optional<lib::json::RawJSON> obj = ferniconfig::JSONModuleObject(m, "format", name, &warnings);
  // The first warning serves as the error, and into is assigned only on success.
  if (!obj) return d.Err(warnings.empty() ? std::string("encoding the wrapped encoder") : warnings.front().message);
  into = std::move(*obj);
  return {};
}

}  // namespace ferni::logging
