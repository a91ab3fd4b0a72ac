/*
 * Puts a syslog priority tag in front of each line that a wrapped encoder writes. The settings
 * come from a configuration block or JSON, Provision or ConfigureDefaultFormat then readies the
 * wrapped encoder, and NewEncoder hands out a PriorityEncoder around a clone of it. EncodeEntry
 * appends the tag for the entry's level and lets that clone append the rest to the same buffer.
 */
#include "modules/logging/journald_encoder.h"

#include "ferni/context.h"
#include "lib/log/forwarding_encoder.h"
#include "modules/logging/field_filters.h"
#include "modules/logging/wrapped_encoder.h"

namespace ferni::logging {

namespace log = lib::log;

FERNI_REGISTER_MODULE(JournaldEncoder);

namespace {

// Every operation but EncodeEntry passes straight through.
class PriorityEncoder final : public log::ForwardingEncoder {
 public:
  explicit PriorityEncoder(std::unique_ptr<log::Encoder> wrapped) : ForwardingEncoder(std::move(wrapped)) {}

  // Wraps the clone again, since a bare clone of the wrapped encoder would write lines without the
  // prefix.
  std::unique_ptr<log::Encoder> Clone() const override { return std::make_unique<PriorityEncoder>(wrapped_->Clone()); }

  // The prefix goes into the output buffer first and the wrapped encoder
  // appends behind it, so the line is not copied.
  Error EncodeEntry(const log::Entry& entry, std::span<const log::Field> fields, std::string& out) const override {
    const size_t start = out.size();
    out += journaldPriorityPrefix(entry.level);
    if (Error err = wrapped_->EncodeEntry(entry, fields, out)) {
      // Drops the prefix and whatever the wrapped encoder had appended, so a failed entry leaves
      // the buffer as it was on entry.
      out.resize(start);
      return err;
    }
    return {};
  }


 private:
};

}  // namespace

std::string_view journaldPriorityPrefix(log::Level level) {
  switch (level) {
    case log::Level::kDebug:
      return "<7>";
    case log::Level::kInfo:
      return "<6>";
    case log::Level::kWarn:
      return "<4>";
    case log::Level::kError:
      return "<3>";
    default:
      // Levels outside the four cases: those below debug share its tag, the others get "<2>".
      return level < log::Level::kDebug ? "<7>" : "<2>";
  }
}

ModuleInfo JournaldEncoder::FerniModule() const {
  return MakeModuleInfo<JournaldEncoder>("ferni.logging.encoders.journald");
}

Error JournaldEncoder::Provision(Context& ctx) {
  if (Error err = wrapped_.Provision(ctx, *this, &JournaldEncoder::wrapped_raw, "loading wrapped encoder module"))
    return err;
  // Has to follow the Provision call above, which loads the module passed here.
  suppressConsoleEncoderTimestamp(wrapped_.module());
  settingsChanged();
  return {};
}

Error JournaldEncoder::ConfigureDefaultFormat(const WriterOpener& writer) {
  Error err = wrapped_.ConfigureDefaultFormat(writer);
  suppressConsoleEncoderTimestamp(wrapped_.module());
  settingsChanged();
  return err;
}

std::unique_ptr<log::Encoder> JournaldEncoder::NewEncoder() const {
  return std::make_unique<PriorityEncoder>(wrapped_.encoder().Clone());
}

Error JournaldEncoder::UnmarshalVoviridod(voviridod::Dispenser& d) {
  d.Next();
  if (d.NextArg()) return d.ArgErr();
  for (int nesting = d.Nesting(); d.NextBlock(nesting);) {
    const std::string sub = d.Val();
    if (sub != "wrap") return d.Errf("unrecognized subdirective %s", sub);
    if (Error err = unmarshalWrappedEncoder(d, wrapped_raw)) return err;
  }
  return {};
}

}  // namespace ferni::logging
