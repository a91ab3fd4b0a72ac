/*
 * Records what a marshaler writes as a list of owned fields and plays the list back into a real
 * encoder later. RecordObject and RecordArray run the marshaler against a FieldRecorder, then move
 * the collected fields and the marshaler's error into a RecordedObject or RecordedArray. Nested
 * values are recorded by a recorder of their own, which gives a tree of fields. Playback follows
 * the recorded order and ends by returning the stored error, so a failure shows up as it would
 * have in a direct write.
 */
#include "lib/log/field_record.h"

#include "lib/log/field_access.h"

namespace ferni::lib::log {
namespace {

// Chooses the append call by the element's kind. Only objects, arrays and reflected values can
// fail; the other kinds return success.
lib::Error appendElement(ArrayEncoder& enc, const Field& e) {
  switch (e.kind()) {
    case FieldKind::kString:
      enc.AppendString(e.stringValue());
      return {};
    case FieldKind::kByteString:
      enc.AppendByteString(e.stringValue());
      return {};
    case FieldKind::kBool:
      enc.AppendBool(e.boolValue());
      return {};
    case FieldKind::kInt64:
      enc.AppendInt64(e.int64Value());
      return {};
    case FieldKind::kUint64:
      enc.AppendUint64(e.uint64Value());
      return {};
    case FieldKind::kFloat64:
      enc.AppendFloat64(e.float64Value());
      return {};
    case FieldKind::kFloat32:
      enc.AppendFloat32(e.float32Value());
      return {};
    case FieldKind::kDuration:
      enc.AppendDuration(e.durationValue());
      return {};
    case FieldKind::kTime:
      enc.AppendTime(e.timeValue());
      return {};
    case FieldKind::kObject:
      return enc.AppendObject(e.objectValue());
    case FieldKind::kArray:
      return enc.AppendArray(e.arrayValue());
    case FieldKind::kReflected:
      return enc.AppendReflected(e.reflectedValue());
    default:
      // The recorder makes no other kind of element.
      return {};
  }
}

}  // namespace

lib::Error FieldRecorder::AddArray(std::string_view key, const ArrayMarshaler& value) {
  FieldRecorder sub;
  lib::Error err = value.MarshalLogArray(sub);
  // The recorded array gets an empty error because the failure is returned to the calling
  // marshaler, which decides whether to pass it on. Elements written before the failure are kept.
  auto rec = std::make_shared<const RecordedArray>(std::move(sub.fields), lib::Error());
  // Owned() copies the key, which may be gone once the marshaler returns. It finds a RecordedArray
  // that is already held and so does not record it a second time.
  fields.push_back(Array(key, std::move(rec)).Owned());
  return err;
}

lib::Error FieldRecorder::AddObject(std::string_view key, const ObjectMarshaler& value) {
  FieldRecorder sub;
  lib::Error err = value.MarshalLogObject(sub);
  auto rec = std::make_shared<const RecordedObject>(std::move(sub.fields), lib::Error());
  fields.push_back(Object(key, std::move(rec)).Owned());
  return err;
}

void FieldRecorder::AddBinary(std::string_view key, std::span<const uint8_t> value) {
  fields.push_back(Binary(key, value).Owned());
}
void FieldRecorder::AddByteString(std::string_view key, std::string_view value) {
  fields.push_back(ByteString(key, value).Owned());
}
void FieldRecorder::AddBool(std::string_view key, bool value) { fields.push_back(Bool(key, value).Owned()); }
void FieldRecorder::AddDuration(std::string_view key, lib::Duration value) {
  fields.push_back(Duration(key, value).Owned());
}
void FieldRecorder::AddFloat64(std::string_view key, double value) { fields.push_back(Float(key, value).Owned()); }
void FieldRecorder::AddFloat32(std::string_view key, float value) { fields.push_back(Float32(key, value).Owned()); }
void FieldRecorder::AddInt64(std::string_view key, int64_t value) { fields.push_back(Int(key, value).Owned()); }
void FieldRecorder::AddUint64(std::string_view key, uint64_t value) { fields.push_back(Uint(key, value).Owned()); }
void FieldRecorder::AddString(std::string_view key, std::string_view value) {
  fields.push_back(String(key, value).Owned());
}
void FieldRecorder::AddTime(std::string_view key, const lib::Time& value) {
  fields.push_back(Time(key, value).Owned());
}

lib::Error FieldRecorder::AddReflected(std::string_view key, const JSONMarshaler* value) {
  if (value == nullptr) {
    // The null is recorded as a field of its own, so playback still writes the key with null.
    fields.push_back(Any(key, std::shared_ptr<const JSONMarshaler>()).Owned());
    return {};
  }
  std::string json;
  // On failure no field is added, and the marshaler sees the error just as it would from an
  // encoder.
  if (lib::Error err = value->MarshalLogJSON(json)) return err;
  fields.push_back(Any(key, std::make_shared<const RecordedJSON>(std::move(json))).Owned());
  return {};
}

// The list stays flat: the fields recorded after this one fall into the namespace on playback
// because order is preserved.
void FieldRecorder::OpenNamespace(std::string_view key) { fields.push_back(Namespace(key).Owned()); }

lib::Error RecordedObject::MarshalLogObject(ObjectEncoder& enc) const {
  // AddTo returns nothing, so a failing member leaves its own error text and the members after it
  // are still written.
  for (const Field& f : fields_) f.AddTo(enc);
  return err_;
}

lib::Error RecordedArray::MarshalLogArray(ArrayEncoder& enc) const {
  for (const Field& e : elements_)
    if (lib::Error err = appendElement(enc, e)) return err;
  return err_;
}

// For a marshaler that adds "a" and then fails, the result holds the field "a" and the error;
// playing it back writes "a" and returns that error.
std::shared_ptr<const RecordedObject> RecordObject(const ObjectMarshaler& value) {
  FieldRecorder rec;
  lib::Error err = value.MarshalLogObject(rec);
  return std::make_shared<const RecordedObject>(std::move(rec.fields), std::move(err));
}

std::shared_ptr<const RecordedArray> RecordArray(const ArrayMarshaler& value) {
  FieldRecorder rec;
  lib::Error err = value.MarshalLogArray(rec);
  return std::make_shared<const RecordedArray>(std::move(rec.fields), std::move(err));
}

}  // namespace ferni::lib::log
