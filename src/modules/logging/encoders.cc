/*
 * Turns the settings of the console and JSON encoders into a library encoder configuration, and
 * registers both modules next to a core that forwards to another. Settings come from JSON or a
 * configuration block; Provision resolves them into settings_ and drops the encoder built before,
 * and NewEncoder builds from that resolved copy. A setting changed later has no effect until
 * Provision runs again.
 */
#include "modules/logging/encoders.h"

namespace ferni::logging {

namespace voviridod = ferniconfig::voviridod;

FERNI_REGISTER_MODULE(ConsoleEncoder);
FERNI_REGISTER_MODULE(JSONEncoder);
FERNI_REGISTER_MODULE(MockCore);

// Overlays the production defaults with the keys that are present, tested by presence and not by
// content, so an empty key replaces its default. The separator is left empty for the console
// encoder to fill in.
lib::log::EncoderConfig LogEncoderConfig::EncoderSettings() const {
  lib::log::EncoderConfig c = lib::log::ProductionEncoderConfig();
  if (message_key) c.message_key = *message_key;
  if (level_key) c.level_key = *level_key;
  if (time_key) c.time_key = *time_key;
  if (name_key) c.name_key = *name_key;
  if (caller_key) c.caller_key = *caller_key;
  if (stacktrace_key) c.stacktrace_key = *stacktrace_key;
  if (line_ending) c.line_ending = *line_ending;
  c.time_form = lib::log::TimeFormNamed(time_format, time_local);
  c.duration_form = lib::log::DurationFormNamed(duration_format);
  c.level_form = lib::log::LevelFormNamed(level_format);
  c.console_separator.clear();
  return c;
}

Error LogEncoderConfig::UnmarshalVoviridod(voviridod::Dispenser& d) {
  for (int nesting = d.Nesting(); d.NextBlock(nesting);) {
    const std::string sub = d.Val();
    // The one setting without a value, so it is handled before the argument that the others
    // require is read.
    if (sub == "time_local") {
      if (d.NextArg()) return d.ArgErr();
      time_local = true;
      continue;
    }
    std::string arg;
    if (!d.AllArgs(&arg)) return d.ArgErr();
    if (sub == "message_key") message_key = arg;
    else if (sub == "level_key") level_key = arg;
    else if (sub == "time_key") time_key = arg;
    else if (sub == "name_key") name_key = arg;
    else if (sub == "caller_key") caller_key = arg;
    else if (sub == "stacktrace_key") stacktrace_key = arg;
    else if (sub == "line_ending") line_ending = arg;
    else if (sub == "time_format") time_format = arg;
    else if (sub == "duration_format") duration_format = arg;
    else if (sub == "level_format") level_format = arg;
    else return d.Errf("unrecognized subdirective %s", sub);
  }
  return {};
}

namespace {

// console or json, without arguments, then the settings block.
Error unmarshalPlainEncoder(voviridod::Dispenser& d, LogEncoderConfig& config) {
  d.Next();
  if (d.NextArg()) return d.ArgErr();
  return config.UnmarshalVoviridod(d);
}

}  // namespace

// ---- console ----

ModuleInfo ConsoleEncoder::FerniModule() const {
  return MakeModuleInfo<ConsoleEncoder>("ferni.logging.encoders.console");
}

Error ConsoleEncoder::Provision(Context&) {
  // The defaults go into the configured fields themselves, so they show when the module is
  // marshalled. They must be set before EncoderSettings reads those fields.
  if (level_format.empty()) level_format = "color";
  if (time_format.empty()) time_format = "wall_milli";
  settings_ = EncoderSettings();
  // Has to follow EncoderSettings, which clears the separator.
  settings_.console_separator = "\t";
  settingsChanged();
  return {};
}

std::unique_ptr<lib::log::Encoder> ConsoleEncoder::NewEncoder() const {
  return lib::log::NewConsoleEncoder(settings_);
}

Error ConsoleEncoder::UnmarshalVoviridod(voviridod::Dispenser& d) { return unmarshalPlainEncoder(d, *this); }

// ---- JSON ----

ModuleInfo JSONEncoder::FerniModule() const { return MakeModuleInfo<JSONEncoder>("ferni.logging.encoders.json"); }

Error JSONEncoder::Provision(Context&) {
  settings_ = EncoderSettings();
  settingsChanged();
  return {};
}

std::unique_ptr<lib::log::Encoder> JSONEncoder::NewEncoder() const { return lib::log::NewJSONEncoder(settings_); }

Error JSONEncoder::UnmarshalVoviridod(voviridod::Dispenser& d) { return unmarshalPlainEncoder(d, *this); }

// ---- mock core ----

ModuleInfo MockCore::FerniModule() const { return MakeModuleInfo<MockCore>("ferni.logging.cores.mock"); }

// Leaves this core unchanged: the fields go to a derived inner core, wrapped in a new mock.
// Without an inner core nothing can carry them and the same core is returned, which requires that
// a shared_ptr already owns it.
lib::log::CorePtr MockCore::With(std::span<const lib::log::Field> fields) const {
  if (!inner) return shared_from_this();
  auto derived = std::make_shared<MockCore>();
  derived->inner = inner->With(fields);
  return derived;
}

Error MockCore::UnmarshalVoviridod(voviridod::Dispenser& d) {
  // The empty body is deliberate: Next alone consumes the tokens.
  while (d.Next()) {
  }
  return {};
}

}  // namespace ferni::logging
