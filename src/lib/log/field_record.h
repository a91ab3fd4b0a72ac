// Recording what a marshaler writes as a list of self-contained fields, so
// that an object, an array or a JSON value can be kept after the value it
// came from is gone (Field::Owned) and written again later, to any encoder.
#pragma once

#include <string>
#include <vector>

#include "lib/log/field.h"

namespace ferni::lib::log {

// Members written into it become owned fields.
class FieldRecorder final : public ObjectEncoder, public ArrayEncoder {
 public:
  std::vector<Field> fields;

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

  // Array elements are recorded as fields with an empty key.
  lib::Error AppendArray(const ArrayMarshaler& value) override { return AddArray({}, value); }
  lib::Error AppendObject(const ObjectMarshaler& value) override { return AddObject({}, value); }
  void AppendByteString(std::string_view value) override { AddByteString({}, value); }
  void AppendBool(bool value) override { AddBool({}, value); }
  void AppendDuration(lib::Duration value) override { AddDuration({}, value); }
  void AppendFloat64(double value) override { AddFloat64({}, value); }
  void AppendFloat32(float value) override { AddFloat32({}, value); }
  void AppendInt64(int64_t value) override { AddInt64({}, value); }
  void AppendUint64(uint64_t value) override { AddUint64({}, value); }
  void AppendString(std::string_view value) override { AddString({}, value); }
  void AppendTime(const lib::Time& value) override { AddTime({}, value); }
  lib::Error AppendReflected(const JSONMarshaler* value) override { return AddReflected({}, value); }
};

// A recorded object: writes its members again; returns the error that the
// original marshaler returned, if any.
class RecordedObject final : public ObjectMarshaler {
 public:
  RecordedObject(std::vector<Field> fields, lib::Error err) : fields_(std::move(fields)), err_(std::move(err)) {}
  lib::Error MarshalLogObject(ObjectEncoder& enc) const override;
  const std::vector<Field>& fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
  lib::Error err_;
};

// A recorded array: its elements are keyless fields.
class RecordedArray final : public ArrayMarshaler {
 public:
  RecordedArray(std::vector<Field> elements, lib::Error err) : elements_(std::move(elements)), err_(std::move(err)) {}
  lib::Error MarshalLogArray(ArrayEncoder& enc) const override;

 private:
  std::vector<Field> elements_;
  lib::Error err_;
};

// JSON text kept as it was written.
class RecordedJSON final : public JSONMarshaler {
 public:
  explicit RecordedJSON(std::string json) : json_(std::move(json)) {}
  lib::Error MarshalLogJSON(std::string& out) const override {
    out += json_;
    return {};
  }

 private:
  std::string json_;
};

std::shared_ptr<const RecordedObject> RecordObject(const ObjectMarshaler& value);
std::shared_ptr<const RecordedArray> RecordArray(const ArrayMarshaler& value);

}  // namespace ferni::lib::log
