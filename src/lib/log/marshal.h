// The interfaces through which values write themselves into a log entry:
// encoders offer one operation per kind of value, and composite values
// (objects, arrays, anything with its own JSON form) implement a marshaler
// that calls those operations.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/time/duration.h"
#include "lib/time/time.h"

namespace ferni::lib::log {

class ObjectEncoder;
class ArrayEncoder;

// A value written as an object: it adds its members to the encoder.
class ObjectMarshaler {
 public:
  virtual ~ObjectMarshaler() = default;
  virtual lib::Error MarshalLogObject(ObjectEncoder& enc) const = 0;
};

// A value written as an array: it appends its elements to the encoder.
class ArrayMarshaler {
 public:
  virtual ~ArrayMarshaler() = default;
  virtual lib::Error MarshalLogArray(ArrayEncoder& enc) const = 0;
};

// A value of any other shape: it writes its own compact JSON (no trailing
// line feed). Encoders copy that text into the entry as it is.
class JSONMarshaler {
 public:
  virtual ~JSONMarshaler() = default;
  virtual lib::Error MarshalLogJSON(std::string& out) const = 0;
};

// Keyed values: the members of an entry or of a nested object.
class ObjectEncoder {
 public:
  virtual ~ObjectEncoder() = default;

  virtual lib::Error AddArray(std::string_view key, const ArrayMarshaler& value) = 0;
  virtual lib::Error AddObject(std::string_view key, const ObjectMarshaler& value) = 0;
  // Bytes written as standard Base64.
  virtual void AddBinary(std::string_view key, std::span<const uint8_t> value) = 0;
  // Bytes written as text.
  virtual void AddByteString(std::string_view key, std::string_view value) = 0;
  virtual void AddBool(std::string_view key, bool value) = 0;
  virtual void AddDuration(std::string_view key, lib::Duration value) = 0;
  virtual void AddFloat64(std::string_view key, double value) = 0;
  virtual void AddFloat32(std::string_view key, float value) = 0;
  virtual void AddInt64(std::string_view key, int64_t value) = 0;
  virtual void AddUint64(std::string_view key, uint64_t value) = 0;
  virtual void AddString(std::string_view key, std::string_view value) = 0;
  virtual void AddTime(std::string_view key, const lib::Time& value) = 0;
  // nullptr writes null.
  virtual lib::Error AddReflected(std::string_view key, const JSONMarshaler* value) = 0;
  // Every member added after this one goes inside a new object under key,
  // which closes at the end of the entry (or of the enclosing object).
  virtual void OpenNamespace(std::string_view key) = 0;
};

// Unkeyed values: the elements of an array.
class ArrayEncoder {
 public:
  virtual ~ArrayEncoder() = default;

  virtual lib::Error AppendArray(const ArrayMarshaler& value) = 0;
  virtual lib::Error AppendObject(const ObjectMarshaler& value) = 0;
  virtual void AppendByteString(std::string_view value) = 0;
  virtual void AppendBool(bool value) = 0;
  virtual void AppendDuration(lib::Duration value) = 0;
  virtual void AppendFloat64(double value) = 0;
  virtual void AppendFloat32(float value) = 0;
  virtual void AppendInt64(int64_t value) = 0;
  virtual void AppendUint64(uint64_t value) = 0;
  virtual void AppendString(std::string_view value) = 0;
  virtual void AppendTime(const lib::Time& value) = 0;
  virtual lib::Error AppendReflected(const JSONMarshaler* value) = 0;
};

// A list of texts written as an array of strings. Header values travel in
// this form, so a wrapping encoder can recognise them (dynamic_cast) and
// rewrite each text.
class StringArray final : public ArrayMarshaler {
 public:
  StringArray() = default;
  explicit StringArray(std::span<const std::string> values) : values_(values) {}
  std::span<const std::string> values() const { return values_; }
  lib::Error MarshalLogArray(ArrayEncoder& enc) const override;

 private:
  std::span<const std::string> values_;
};

}  // namespace ferni::lib::log
