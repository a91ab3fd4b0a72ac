/*
 * Builds fields, writes them into encoders and makes copies that can be stored. Constructors put
 * small values in the field itself and otherwise store a pointer, either to the caller's data or
 * to a shared block that the field keeps alive. AddTo dispatches on the kind and turns a failed
 * write into an extra text member. Owned moves the key and all pointed-to data into a new shared
 * block, recording objects and arrays through the field recorder, so the result no longer depends
 * on the caller's data.
 */
#include "lib/log/field.h"

#include "lib/log/field_access.h"
#include "lib/log/field_record.h"

namespace ferni::lib::log {
namespace {

// Declared ahead because ErrorObject calls it while it reaches ErrorObject through ErrorArray;
// joined errors are thus written recursively to any depth.
lib::Error encodeError(std::string_view key, const lib::Error& err, ObjectEncoder& enc);

// Holds only a reference, which suffices because it is created as a temporary within a single
// AppendObject call.
class ErrorObject final : public ObjectMarshaler {
 public:
  explicit ErrorObject(const lib::Error& err) : err_(err) {}
  lib::Error MarshalLogObject(ObjectEncoder& enc) const override { return encodeError("error", err_, enc); }

 private:
  const lib::Error& err_;
};

class ErrorArray final : public ArrayMarshaler {
 public:
  explicit ErrorArray(const std::vector<lib::Error>& errs) : errs_(errs) {}
  lib::Error MarshalLogArray(ArrayEncoder& enc) const override {
    for (const lib::Error& e : errs_) {
      // Empty errors among the causes are left out, so the array may be shorter than the joined
      // list.
      if (!e) continue;
      if (lib::Error err = enc.AppendObject(ErrorObject(e))) return err;
    }
    return {};
  }

 private:
  const std::vector<lib::Error>& errs_;
};

// The message under the key; the errors of a joined error follow as an array
// of objects under the key with "Causes" appended.
lib::Error encodeError(std::string_view key, const lib::Error& err, ObjectEncoder& enc) {
  enc.AddString(key, err.message());
  if (err.joined().empty()) return {};
  // For the key "error" and causes a and b, the array goes under "errorCauses" and holds two
  // objects, each with its message under "error".
  std::string causes_key(key);
  causes_key += "Causes";
  return enc.AddArray(causes_key, ErrorArray(err.joined()));
}

// What an owning field keeps: its key and whatever its value needs.
struct OwnedData {
  // A field's views and pointers lead into this block, so these members must not change once a
  // field refers to them.
  std::string key;
  std::string text;
  std::vector<std::string> strings;
  lib::Error error;
  // Type-erased owner of a recorded value, or of whatever the source field was already holding.
  std::shared_ptr<const void> inner;
};

// Keeps the address of the caller's error, which must outlive the field. A success yields a skip
// field, so its key is not written either.
Field errorField(std::string_view key, const lib::Error& err) {
  if (!err) return Skip();
  return FieldAccess::pointer(key, FieldKind::kError, &err);
}

Field ownedErrorField(std::string_view key, lib::Error&& err) {
  if (!err) return Skip();
  auto d = std::make_shared<OwnedData>();
  d->error = std::move(err);
  Field f = FieldAccess::pointer(key, FieldKind::kError, &d->error);
  // Moving the shared pointer leaves the block where it is, so the address taken above stays
  // valid. The flag is false because the key still refers to the caller's text; Owned() has to
  // copy it before the field is stored.
  FieldAccess::setKeep(f, std::move(d), false);
  return f;
}

}  // namespace

lib::Error StringArray::MarshalLogArray(ArrayEncoder& enc) const {
  for (const std::string& s : values_) enc.AppendString(s);
  return {};
}

// Scalar kinds return directly from the switch; kinds that can fail break out of it with err set
// and share the handling at the end.
void Field::AddTo(ObjectEncoder& enc) const {
  lib::Error err;
  switch (kind_) {
    case FieldKind::kSkip:
      return;
    case FieldKind::kString:
      enc.AddString(key_, stringValue());
      return;
    case FieldKind::kByteString:
      enc.AddByteString(key_, stringValue());
      return;
    case FieldKind::kBinary:
      enc.AddBinary(key_, binaryValue());
      return;
    case FieldKind::kBool:
      enc.AddBool(key_, a_.b);
      return;
    case FieldKind::kInt64:
      enc.AddInt64(key_, a_.i);
      return;
    case FieldKind::kUint64:
      enc.AddUint64(key_, a_.u);
      return;
    case FieldKind::kFloat64:
      enc.AddFloat64(key_, a_.f);
      return;
    case FieldKind::kFloat32:
      enc.AddFloat32(key_, a_.f32);
      return;
    case FieldKind::kDuration:
      enc.AddDuration(key_, durationValue());
      return;
    case FieldKind::kTime:
      enc.AddTime(key_, timeValue());
      return;
    case FieldKind::kNamespace:
      enc.OpenNamespace(key_);
      return;
    case FieldKind::kError:
      err = encodeError(key_, errorValue(), enc);
      break;
    case FieldKind::kStrings:
      err = enc.AddArray(key_, StringArray(stringsValue()));
      break;
    case FieldKind::kObject:
      err = enc.AddObject(key_, objectValue());
      break;
    case FieldKind::kInline:
      // The marshaler gets the enclosing encoder itself, with no object opened around it, so its
      // members land beside the other fields.
      err = objectValue().MarshalLogObject(enc);
      break;
    case FieldKind::kArray:
      err = enc.AddArray(key_, arrayValue());
      break;
    case FieldKind::kReflected:
      err = enc.AddReflected(key_, reflectedValue());
      break;
  }
  // A failing field "user" adds "userError" with the message, next to whatever was written before
  // the failure. A field made by Inline has an empty key, so its message goes under "Error".
  if (err) {
    std::string error_key(key_);
    error_key += "Error";
    enc.AddString(error_key, err.message());
  }
}

// The result shares ownership of its block with its copies, so copying an owned field later copies
// no texts. Marshalers run here, in the caller's thread, and later changes to their objects do not
// show in the result.
Field Field::Owned() const {
  if (self_contained_) return *this;
  Field f = *this;
  // Values held in the field itself need no copy once the key is safe.
  const bool plain = kind_ != FieldKind::kString && kind_ != FieldKind::kByteString &&
                     kind_ != FieldKind::kBinary && kind_ != FieldKind::kStrings && kind_ != FieldKind::kError &&
                     kind_ != FieldKind::kObject && kind_ != FieldKind::kInline && kind_ != FieldKind::kArray &&
                     kind_ != FieldKind::kReflected;
  // Numbers, bools, times and durations sit in the field, and an empty key refers to nothing, so
  // no block needs to be allocated.
  if (plain && key_.empty()) {
    f.keep_.reset();
    f.self_contained_ = true;
    return f;
  }
  auto d = std::make_shared<OwnedData>();
  d->key.assign(key_);
  switch (kind_) {
    case FieldKind::kString:
    case FieldKind::kByteString:
    case FieldKind::kBinary:
      d->text.assign(static_cast<const char*>(a_.p), n_);
      // The pointer must lead to the string inside the block: a short text may be stored within
      // the string object itself. The length n_ carries over unchanged from the copied field.
      f.a_.p = d->text.data();
      break;
    case FieldKind::kStrings:
      d->strings.assign(stringsValue().begin(), stringsValue().end());
      f.a_.p = d->strings.data();
      break;
    case FieldKind::kError:
      d->error = errorValue();
      f.a_.p = &d->error;
      break;
    case FieldKind::kObject:
    case FieldKind::kInline: {
      // Both conditions matter: a recorded object that the field only refers to, with no keep_,
      // could vanish with its owner and is recorded again.
      if (keep_ && dynamic_cast<const RecordedObject*>(&objectValue())) {
        d->inner = keep_;  // recorded already: nothing refers outside
        break;
      }
      std::shared_ptr<const RecordedObject> rec = RecordObject(objectValue());
      // The cast to the base comes first because objectValue() turns the void pointer back into an
      // ObjectMarshaler, and a base may sit at another address than the derived object.
      f.a_.p = static_cast<const ObjectMarshaler*>(rec.get());
      d->inner = std::move(rec);
      break;
    }
    case FieldKind::kArray: {
      if (keep_ && dynamic_cast<const RecordedArray*>(&arrayValue())) {
        d->inner = keep_;
        break;
      }
      std::shared_ptr<const RecordedArray> rec = RecordArray(arrayValue());
      f.a_.p = static_cast<const ArrayMarshaler*>(rec.get());
      d->inner = std::move(rec);
      break;
    }
    case FieldKind::kReflected:
      // A null pointer is left as it is, so the copy still writes null; only its key is taken
      // over.
      if (const JSONMarshaler* m = reflectedValue()) {
        std::string json;
        if (lib::Error err = m->MarshalLogJSON(json)) {
          // Keep what writing it would have shown.
          d->key += "Error";
          d->text = err.message();
          // The field becomes a plain text: "cfg" whose JSON fails turns into the string field
          // "cfgError", the same member AddTo would have added.
          f.kind_ = FieldKind::kString;
          f.a_.p = d->text.data();
          f.n_ = d->text.size();
          break;
        }
        // The JSON is produced once and stored, so the original value is not needed when the field
        // is written.
        auto rec = std::make_shared<const RecordedJSON>(std::move(json));
        f.a_.p = static_cast<const JSONMarshaler*>(rec.get());
        d->inner = std::move(rec);
      }
      break;
    default:
      break;
  }
  // Set after the switch, since the key may have gained its "Error" suffix there and the view must
  // cover the final text.
  f.key_ = d->key;
  f.keep_ = std::move(d);
  f.self_contained_ = true;
  return f;
}

Field Skip() { return Field(); }

Field String(FieldKey key, std::string_view value) {
  return FieldAccess::pointer(key.view(), FieldKind::kString, value.data(), value.size());
}

// Owns the value but not the key, which must stay alive until the field is written or Owned() is
// called.
Field OwnedString(FieldKey key, std::string value) {
  auto d = std::make_shared<OwnedData>();
  d->text = std::move(value);
  Field f = FieldAccess::pointer(key.view(), FieldKind::kString, d->text.data(), d->text.size());
  FieldAccess::setKeep(f, std::move(d), false);
  return f;
}

Field ByteString(FieldKey key, std::string_view value) {
  return FieldAccess::pointer(key.view(), FieldKind::kByteString, value.data(), value.size());
}

Field Binary(FieldKey key, std::span<const uint8_t> value) {
  return FieldAccess::pointer(key.view(), FieldKind::kBinary, value.data(), value.size());
}

Field Bool(FieldKey key, bool value) {
  Field f = FieldAccess::make(key.view(), FieldKind::kBool);
  FieldAccess::value(f).b = value;
  return f;
}

Field Int(FieldKey key, int64_t value) {
  Field f = FieldAccess::make(key.view(), FieldKind::kInt64);
  FieldAccess::value(f).i = value;
  return f;
}

Field Uint(FieldKey key, uint64_t value) {
  Field f = FieldAccess::make(key.view(), FieldKind::kUint64);
  FieldAccess::value(f).u = value;
  return f;
}

Field Float(FieldKey key, double value) {
  Field f = FieldAccess::make(key.view(), FieldKind::kFloat64);
  FieldAccess::value(f).f = value;
  return f;
}

Field Float32(FieldKey key, float value) {
  Field f = FieldAccess::make(key.view(), FieldKind::kFloat32);
  FieldAccess::value(f).f32 = value;
  return f;
}

Field Duration(FieldKey key, lib::Duration value) {
  Field f = FieldAccess::make(key.view(), FieldKind::kDuration);
  FieldAccess::value(f).i = value.Nanoseconds();
  return f;
}

Field Time(FieldKey key, const lib::Time& value) {
  Field f = FieldAccess::make(key.view(), FieldKind::kTime);
  // Split into whole seconds in the value and the nanosecond remainder in the size slot, which
  // timeValue() joins again. Second 1 plus half a second is stored as 1 and 500000000.
  FieldAccess::value(f).i = value.Unix();
  FieldAccess::size(f) = static_cast<size_t>(value.Nanosecond());
  return f;
}

Field Strings(FieldKey key, std::span<const std::string> values) {
  // The size here counts strings, not bytes.
  return FieldAccess::pointer(key.view(), FieldKind::kStrings, values.data(), values.size());
}

Field Strings(FieldKey key, std::vector<std::string>&& values) {
  auto d = std::make_shared<OwnedData>();
  d->strings = std::move(values);
  Field f = FieldAccess::pointer(key.view(), FieldKind::kStrings, d->strings.data(), d->strings.size());
  FieldAccess::setKeep(f, std::move(d), false);
  return f;
}

// The overload decides the lifetime: a named error is referred to, a temporary one is moved into
// the field.
Field Err(const lib::Error& err) { return errorField("error", err); }
Field Err(lib::Error&& err) { return ownedErrorField("error", std::move(err)); }
Field NamedError(FieldKey key, const lib::Error& err) { return errorField(key.view(), err); }
Field NamedError(FieldKey key, lib::Error&& err) { return ownedErrorField(key.view(), std::move(err)); }

Field Object(FieldKey key, const ObjectMarshaler& value) {
  return FieldAccess::pointer(key.view(), FieldKind::kObject, &value);
}

// The pointer must not be null, since objectValue() dereferences it; the same holds for Array and
// Inline.
Field Object(FieldKey key, std::shared_ptr<const ObjectMarshaler> value) {
  return FieldAccess::holding(key.view(), FieldKind::kObject, std::move(value));
}

Field Array(FieldKey key, const ArrayMarshaler& value) {
  return FieldAccess::pointer(key.view(), FieldKind::kArray, &value);
}

Field Array(FieldKey key, std::shared_ptr<const ArrayMarshaler> value) {
  return FieldAccess::holding(key.view(), FieldKind::kArray, std::move(value));
}

Field Inline(const ObjectMarshaler& value) { return FieldAccess::pointer({}, FieldKind::kInline, &value); }

Field Inline(std::shared_ptr<const ObjectMarshaler> value) {
  return FieldAccess::holding({}, FieldKind::kInline, std::move(value));
}

Field Any(FieldKey key, const JSONMarshaler& value) {
  return FieldAccess::pointer(key.view(), FieldKind::kReflected, &value);
}

// Unlike Object and Array, this accepts a null pointer, because reflectedValue() hands on the
// pointer itself.
Field Any(FieldKey key, std::shared_ptr<const JSONMarshaler> value) {
  return FieldAccess::holding(key.view(), FieldKind::kReflected, std::move(value));
}

Field Namespace(FieldKey key) { return FieldAccess::make(key.view(), FieldKind::kNamespace); }

}  // namespace ferni::lib::log
