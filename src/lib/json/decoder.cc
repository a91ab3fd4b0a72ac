/*
 * Turns validated JSON text into C++ objects in one forward pass over a single cursor.
 * decodeRecord matches each member to a field and hands the decoder on to that field's ops.
 * pushField and popField bracket each such call, so the first depth_ frames hold the member names
 * above the current position and typeError can name the place.
 */
#include "lib/json/decoder.h"

#include "lib/base/format.h"
#include "lib/json/parse.h"

namespace ferni::lib::json {

namespace {

std::string_view kindOfNext(char c) {
  switch (c) {
    case '{': return "object";
    case '[': return "array";
    case '"': return "string";
    case 't': case 'f': return "bool";
    case 'n': return "null";
    default: return "number";
  }
}

}  // namespace

bool Decoder::consumeNull() {
  if (cursor_.peek() != 'n') return false;
  cursor_.readLiteral();
  return true;
}

void Decoder::pushField(const RecordDesc* record, std::string_view key) {
  if (depth_ == frames_.size()) frames_.emplace_back();
  Frame& f = frames_[depth_++];
  f.record = record;
  f.key.assign(key);
}

void Decoder::popField() { --depth_; }

Error Decoder::typeError(std::string_view what, std::string_view target_name) {
  // The innermost record on the way down names the field; the path is every
  // member name from the top.
  const RecordDesc* record = nullptr;
  for (size_t i = depth_; i-- > 0;) {
    if (frames_[i].record) {
      record = frames_[i].record;
      break;
    }
  }
  if (!record) return Errorf("json: cannot unmarshal %s into value of type %s", what, target_name);
  // If field b of record A holds a record B whose field c fails, the text reads B.b.c: the
  // innermost record's name, then the whole path.
  std::string path;
  for (size_t i = 0; i < depth_; ++i) {
    if (i) path.push_back('.');
    path += frames_[i].key;
  }
  return Errorf("json: cannot unmarshal %s into field %s.%s of type %s", what, record->name(), path, target_name);
}

// Only peeks, so call it before the value is consumed; otherwise the kind of the following token
// is reported.
Error Decoder::mismatch(std::string_view target_name) { return typeError(kindOfNext(peek()), target_name); }

Error Decoder::mismatch(const TypeOps& target) {
  std::string name;
  target.name(name);
  return mismatch(name);
}

Error Decoder::numberMismatch(std::string_view literal, const TypeOps& target) {
  std::string name;
  target.name(name);
  std::string what = "number ";
  what += literal;
  return typeError(what, name);
}

Error Decoder::decodeRecord(const RecordDesc& record, void* target) {
  // null counts as success and leaves the target as it is.
  if (consumeNull()) return {};
  if (peek() != '{') return mismatch(record.name());
  cursor_.consume('{');
  if (cursor_.consume('}')) return {};
  do {
    std::string_view key = cursor_.readStringView(key_scratch_);
    cursor_.consume(':');
    const FieldDesc* field = record.fieldForKey(key);
    if (!field) {
      if (strict_) return Errorf("json: unknown field %q", key);
      cursor_.skipValue();
      // continue still evaluates the loop condition, which consumes the comma.
      continue;
    }
    // key may be a view of key_scratch_, which a nested record can overwrite, so it must not be
    // used after the decode below.
    pushField(&record, field->key());
    Error err = field->ops().decode(*this, field->address(target));
    popField();
    if (err) return err;
  } while (cursor_.consume(','));
  cursor_.consume('}');
  return {};
}

Error Decoder::decodeValue(Value& target) {
  static const ParseOptions kOptions;
  return BuildValue(cursor_, kOptions, target);
}

}  // namespace ferni::lib::json
