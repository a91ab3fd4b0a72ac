// Writes keyed and unkeyed values as JSON into a buffer, in the forms the
// encoder configuration asks for. The JSON and console encoders use it for
// fields; the console encoder also for its context object, with a blank
// after every colon and comma ("spaced").
#pragma once

#include <string>

#include "lib/log/encoder_config.h"
#include "lib/log/entry.h"
#include "lib/log/marshal.h"

namespace ferni::lib::log {

class JSONWriter final : public ObjectEncoder, public ArrayEncoder {
 public:
  JSONWriter(std::string& out, const EncoderConfig& config, bool spaced)
      : out_(out), config_(config), spaced_(spaced) {}

  // Namespaces opened and not yet closed; each needs one closing brace.
  int open_namespaces = 0;
  void CloseNamespaces();

  // A comma (and a blank when spaced) unless the buffer is empty or ends in
  // a blank, comma, colon or opening bracket or brace.
  void AddSeparator();
  // The quoted key and a colon (and a blank when spaced).
  void AddKey(std::string_view key);
  void AppendLevel(Level level);
  // Bytes that are JSON already (members written by another writer).
  void AppendRaw(std::string_view json) { out_ += json; }
  void AppendCaller(const EntryCaller& caller);

  lib::Error AddArray(std::string_view key, const ArrayMarshaler& value) override;
  lib::Error AddObject(std::string_view key, const ObjectMarshaler& value) override;
  void AddBinary(std::string_view key, std::span<const uint8_t> value) override;
  void AddByteString(std::string_view key, std::string_view value) override;
  void AddBool(std::string_view key, bool value) override;
  void AddDuration(std::string_view key, lib::Duration value) override;
  void AddFloat64(std::string_view key, double value) override;
  void AddFloat32(std::string_view key, float value) override;
  void AddInt64(std::string_view key, int64_t value) override;
  void AddUint64(std::string_view key, uint64_t value) override;
  void AddString(std::string_view key, std::string_view value) override;
  void AddTime(std::string_view key, const lib::Time& value) override;
  lib::Error AddReflected(std::string_view key, const JSONMarshaler* value) override;
  void OpenNamespace(std::string_view key) override;

  lib::Error AppendArray(const ArrayMarshaler& value) override;
  lib::Error AppendObject(const ObjectMarshaler& value) override;
  void AppendByteString(std::string_view value) override;
  void AppendBool(bool value) override;
  void AppendDuration(lib::Duration value) override;
  void AppendFloat64(double value) override;
  void AppendFloat32(float value) override;
  void AppendInt64(int64_t value) override;
  void AppendUint64(uint64_t value) override;
  void AppendString(std::string_view value) override;
  void AppendTime(const lib::Time& value) override;
  lib::Error AppendReflected(const JSONMarshaler* value) override;

 private:
  void appendQuoted(std::string_view s);
  void appendFloat(double v, int bits);

  std::string& out_;
  const EncoderConfig& config_;
  bool spaced_;
};

// The time as a time form writes it outside JSON (a console column): numbers
// in their shortest form, floating-point ones in exponent notation when the
// decimal exponent is below -4 or at least 6; texts raw.
void AppendPlainTime(std::string& out, const lib::Time& t, const TimeForm& form);
// The text of a layout-based time form, or of ISO 8601.
void AppendTimeText(std::string& out, const lib::Time& t, const TimeForm& form);

}  // namespace ferni::lib::log
