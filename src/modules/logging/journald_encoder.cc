#include "modules/logging/journald_encoder.h"

#include "ferni/context.h"
#include "modules/logging/field_filters.h"
#include "modules/logging/wrapped_encoder.h"

namespace ferni::logging {

namespace log = lib::log;

FERNI_REGISTER_MODULE(JournaldEncoder);

namespace {

// Every operation but EncodeEntry passes straight through.
class PriorityEncoder final : public log::Encoder {
 public:
  explicit PriorityEncoder(std::unique_ptr<log::Encoder> wrapped) : wrapped_(std::move(wrapped)) {}

  std::unique_ptr<log::Encoder> Clone() const override { return std::make_unique<PriorityEncoder>(wrapped_->Clone()); }

  // The prefix goes into the output buffer first and the wrapped encoder
  // appends behind it, so the line is not copied.
  Error EncodeEntry(const log::Entry& entry, std::span<const log::Field> fields, std::string& out) const override {
    const size_t start = out.size();
    out += journaldPriorityPrefix(entry.level);
    if (Error err = wrapped_->EncodeEntry(entry, fields, out)) {
      out.resize(start);
      return err;
    }
    return {};
  }

  Error AddArray(std::string_view key, const log::ArrayMarshaler& value) override {
    return wrapped_->AddArray(key, value);
  }
  Error AddObject(std::string_view key, const log::ObjectMarshaler& value) override {
    return wrapped_->AddObject(key, value);
  }
  void AddBinary(std::string_view key, std::span<const uint8_t> value) override { wrapped_->AddBinary(key, value); }
  void AddByteString(std::string_view key, std::string_view value) override { wrapped_->AddByteString(key, value); }
  void AddBool(std::string_view key, bool value) override { wrapped_->AddBool(key, value); }
  void AddDuration(std::string_view key, lib::Duration value) override { wrapped_->AddDuration(key, value); }
  void AddFloat64(std::string_view key, double value) override { wrapped_->AddFloat64(key, value); }
  void AddFloat32(std::string_view key, float value) override { wrapped_->AddFloat32(key, value); }
  void AddInt64(std::string_view key, int64_t value) override { wrapped_->AddInt64(key, value); }
  void AddUint64(std::string_view key, uint64_t value) override { wrapped_->AddUint64(key, value); }
  void AddString(std::string_view key, std::string_view value) override { wrapped_->AddString(key, value); }
  void AddTime(std::string_view key, const lib::Time& value) override { wrapped_->AddTime(key, value); }
  Error AddReflected(std::string_view key, const log::JSONMarshaler* value) override {
    return wrapped_->AddReflected(key, value);
  }
  void OpenNamespace(std::string_view key) override { wrapped_->OpenNamespace(key); }

 private:
  std::unique_ptr<log::Encoder> wrapped_;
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
      return level < log::Level::kDebug ? "<7>" : "<2>";
  }
}

ModuleInfo JournaldEncoder::FerniModule() const {
  return MakeModuleInfo<JournaldEncoder>("ferni.logging.encoders.journald");
}

Error JournaldEncoder::Provision(Context& ctx) {
  if (Error err = wrapped_.Provision(ctx, *this, "wrapped_raw", wrapped_raw, "loading wrapped encoder module"))
    return err;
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
