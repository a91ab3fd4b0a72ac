// The plain encoder modules, console and JSON, their shared settings, and the
// mock core module.
#pragma once

#include <optional>
#include <string>

#include "ferni/modules.h"
#include "ferniconfig/voviridod/dispenser.h"
#include "lib/json/record.h"
#include "lib/log/core.h"
#include "lib/log/encoder_config.h"
#include "modules/logging/encoder_module.h"

namespace ferni::logging {

// Keys, line ending and the forms of times, durations and levels. An absent
// key takes its default; a present empty key leaves its element out.
struct LogEncoderConfig {
  std::optional<std::string> message_key;
  std::optional<std::string> level_key;
  std::optional<std::string> time_key;
  std::optional<std::string> name_key;
  std::optional<std::string> caller_key;
  std::optional<std::string> stacktrace_key;
  std::optional<std::string> line_ending;
  std::string time_format;
  bool time_local = false;
  std::string duration_format;
  std::string level_format;

  lib::log::EncoderConfig EncoderSettings() const;
  // The block of settings: one line per key, form or ending, "time_local"
  // alone.
  Error UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d);
};

#define FERNI_LOG_ENCODER_CONFIG_FIELDS                                                                  \
  (message_key, "message_key", omitempty), (level_key, "level_key", omitempty),                          \
      (time_key, "time_key", omitempty), (name_key, "name_key", omitempty),                              \
      (caller_key, "caller_key", omitempty), (stacktrace_key, "stacktrace_key", omitempty),              \
      (line_ending, "line_ending", omitempty), (time_format, "time_format", omitempty),                  \
      (time_local, "time_local", omitempty), (duration_format, "duration_format", omitempty),            \
      (level_format, "level_format", omitempty)
FERNI_JSON_FIELDS(LogEncoderConfig, FERNI_LOG_ENCODER_CONFIG_FIELDS);

// Columns for people: time, level, logger name, caller and message
// separated by tabs, then the fields as one JSON object.
class ConsoleEncoder final : public EncoderModule,
                             public Provisioner,
                             public ferniconfig::voviridod::Unmarshaler,
                             public LogEncoderConfig {
 public:
  ModuleInfo FerniModule() const override;
  // Colour levels and wall-clock times with milliseconds unless set.
  Error Provision(Context& ctx) override;
  std::unique_ptr<lib::log::Encoder> NewEncoder() const override;
  Error UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) override;

 private:
  lib::log::EncoderConfig settings_;
};
FERNI_JSON_FIELDS(ConsoleEncoder, FERNI_LOG_ENCODER_CONFIG_FIELDS);

// One JSON object per line.
class JSONEncoder final : public EncoderModule,
                          public Provisioner,
                          public ferniconfig::voviridod::Unmarshaler,
                          public LogEncoderConfig {
 public:
  ModuleInfo FerniModule() const override;
  Error Provision(Context& ctx) override;
  std::unique_ptr<lib::log::Encoder> NewEncoder() const override;
  Error UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) override;

 private:
  lib::log::EncoderConfig settings_;
};
FERNI_JSON_FIELDS(JSONEncoder, FERNI_LOG_ENCODER_CONFIG_FIELDS);

// A core that passes everything to an inner core set in code; without one
// it writes nothing. Teed beside a log's own core, it lets tests see what
// the log writes.
class MockCore final : public Module, public lib::log::Core, public ferniconfig::voviridod::Unmarshaler {
 public:
  lib::log::CorePtr inner;

  ModuleInfo FerniModule() const override;
  bool Enabled(lib::log::Level level) const override { return inner && inner->Enabled(level); }
  lib::log::CorePtr With(std::span<const lib::log::Field> fields) const override;
  void Check(const lib::log::Entry& entry, lib::log::CheckedEntry& ce) const override {
    if (inner) inner->Check(entry, ce);
  }
  Error Write(const lib::log::Entry& entry, std::span<const lib::log::Field> fields) const override {
    return inner ? inner->Write(entry, fields) : Error();
  }
  Error Sync() const override { return inner ? inner->Sync() : Error(); }
  // Whatever the block holds is accepted and ignored.
  Error UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) override;
};
FERNI_JSON_FIELDS(MockCore);

}  // namespace ferni::logging
