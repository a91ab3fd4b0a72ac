/*
 * Offers each member to a FieldRewriter on its way to an inner encoder and writes either the
 * rewriter's field or the original value. The Add methods wrap their value as a Field and call
 * rewritten, which looks up the prefix plus the key. A nested object without a rewrite travels on
 * inside a RewrittenObject, which sets a new RewritingEncoder with a longer prefix before the
 * encoder that writes its members.
 */
#include "lib/log/rewriting_encoder.h"

namespace ferni::lib::log {
namespace {

// Writes a nested object through a rewriting encoder one level down, into
// whatever encoder is writing the object.
class RewrittenObject final : public ObjectMarshaler {
 public:
  RewrittenObject(const ObjectMarshaler& value, const FieldRewriter& rewriter, std::string prefix)
      : value_(value), rewriter_(rewriter), prefix_(std::move(prefix)) {}

  lib::Error MarshalLogObject(ObjectEncoder& enc) const override {
    RewritingEncoder nested(enc, rewriter_, prefix_);
    return value_.MarshalLogObject(nested);
  }

 private:
  // Value and rewriter are borrowed for the AddObject call that made this wrapper, so the inner
  // encoder has to marshal it before returning.
  const ObjectMarshaler& value_;
  const FieldRewriter& rewriter_;
  std::string prefix_;
};

}  // namespace

bool RewritingEncoder::rewritten(const Field& field) {
  path_.assign(prefix_);
  path_ += field.key();
  Field result;
  if (!rewriter_.Rewrite(path_, field, &result)) return false;
  // The result goes straight to inner_. Sent through this encoder, a result that keeps its key
  // would match the same rule again without end. A Skip() result writes nothing, yet the member
  // counts as handled.
  result.AddTo(inner_);
  return true;
}

lib::Error RewritingEncoder::AddArray(std::string_view key, const ArrayMarshaler& value) {
  // Offering texts as a Strings field lets a rule read and change each one; as a plain Array they
  // would be an opaque marshaler.
  const auto* texts = dynamic_cast<const StringArray*>(&value);
  if (rewritten(texts != nullptr ? Strings(key, texts->values()) : Array(key, value))) return {};
  return inner_.AddArray(key, value);
}

lib::Error RewritingEncoder::AddObject(std::string_view key, const ObjectMarshaler& value) {
  // The object's own path is asked first; on a match, rules for paths below it are never
  // consulted.
  if (rewritten(Object(key, value))) return {};
  // With prefix "request>" and key "headers", the members get the prefix "request>headers>".
  std::string nested = prefix_;
  nested += key;
  nested.push_back('>');
  return inner_.AddObject(key, RewrittenObject(value, rewriter_, std::move(nested)));
}

void RewritingEncoder::AddBinary(std::string_view key, std::span<const uint8_t> value) {
  if (!rewritten(Binary(key, value))) inner_.AddBinary(key, value);
}

void RewritingEncoder::AddByteString(std::string_view key, std::string_view value) {
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(value.data()), value.size());
  // The rewriter sees binary, but an unmatched value must go on as a byte string, since AddBinary
  // would print it as Base64.
  if (!rewritten(Binary(key, bytes))) inner_.AddByteString(key, value);
}

void RewritingEncoder::AddBool(std::string_view key, bool value) {
  if (!rewritten(Bool(key, value))) inner_.AddBool(key, value);
}

void RewritingEncoder::AddDuration(std::string_view key, lib::Duration value) {
  if (!rewritten(Duration(key, value))) inner_.AddDuration(key, value);
}

void RewritingEncoder::AddFloat64(std::string_view key, double value) {
  if (!rewritten(Float(key, value))) inner_.AddFloat64(key, value);
}

void RewritingEncoder::AddFloat32(std::string_view key, float value) {
  if (!rewritten(Float32(key, value))) inner_.AddFloat32(key, value);
}

void RewritingEncoder::AddInt64(std::string_view key, int64_t value) {
  if (!rewritten(Int(key, value))) inner_.AddInt64(key, value);
}

void RewritingEncoder::AddUint64(std::string_view key, uint64_t value) {
  if (!rewritten(Uint(key, value))) inner_.AddUint64(key, value);
}

void RewritingEncoder::AddString(std::string_view key, std::string_view value) {
  if (!rewritten(String(key, value))) inner_.AddString(key, value);
}

void RewritingEncoder::AddTime(std::string_view key, const lib::Time& value) {
  if (!rewritten(Time(key, value))) inner_.AddTime(key, value);
}

lib::Error RewritingEncoder::AddReflected(std::string_view key, const JSONMarshaler* value) {
  // A null value cannot be dereferenced, so it becomes a null shared pointer; its path is still
  // offered and a rule can replace it.
  const Field f = value != nullptr ? Any(key, *value) : Any(key, std::shared_ptr<const JSONMarshaler>());
  if (rewritten(f)) return {};
  return inner_.AddReflected(key, value);
}

}  // namespace ferni::lib::log
