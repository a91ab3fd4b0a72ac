// Decoding validated JSON text into C++ values through their TypeOps. The
// codecs (codec.h) drive it; users go through record.h.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/json/cursor.h"
#include "lib/json/record_desc.h"
#include "lib/json/type_ops.h"
#include "lib/json/value.h"

namespace ferni::lib::json {

class Decoder {
 public:
  // `text` must hold one value validated by ScanValue. With `strict`, an
  // object member that a record does not declare is an error.
  Decoder(std::string_view text, bool strict) : cursor_(text), strict_(strict) {}

  Cursor& cursor() { return cursor_; }
  // The first byte of the next value.
  char peek() { return cursor_.peek(); }
  // Consumes a null literal when one is next.
  bool consumeNull();
  // The next value's source text, consumed.
  std::string_view raw() { return cursor_.skipValue(); }

  // "json: cannot unmarshal <kind of the next value> into ... of type <T>".
  Error mismatch(const TypeOps& target);
  Error mismatch(std::string_view target_name);
  // The same for a number that does not fit: "... unmarshal number <literal> ...".
  Error numberMismatch(std::string_view literal, const TypeOps& target);

  Error decodeRecord(const RecordDesc& record, void* target);
  Error decodeValue(Value& target);

  // Runs f() for each element of the array that is next (after checking that
  // one is); errors stop the walk.
  template <class F>
  Error forEachElement(const TypeOps& self, F&& f) {
    if (!cursor_.consume('[')) return mismatch(self);
    if (cursor_.consume(']')) return {};
    do {
      if (Error err = f()) return err;
    } while (cursor_.consume(','));
    cursor_.consume(']');
    return {};
  }
  // Runs f(name) for each member of the object that is next; the member's
  // name is part of the context of errors inside f.
  template <class F>
  Error forEachMember(const TypeOps& self, F&& f) {
    if (!cursor_.consume('{')) return mismatch(self);
    if (cursor_.consume('}')) return {};
    do {
      std::string name;
      cursor_.readString(name);
      cursor_.consume(':');
      pushField(nullptr, name);
      Error err = f(std::move(name));
      popField();
      if (err) return err;
    } while (cursor_.consume(','));
    cursor_.consume('}');
    return {};
  }

 private:
  // Where errors happen: the innermost record and the member names on the way
  // down ("Thing.handle.routes").
  void pushField(const RecordDesc* record, std::string_view key);
  void popField();
  Error typeError(std::string_view what, std::string_view target_name);

  Cursor cursor_;
  bool strict_;
  std::string key_scratch_;
  struct Frame {
    const RecordDesc* record;
    std::string key;
  };
  std::vector<Frame> frames_;
  size_t depth_ = 0;  // frames_ in use; frames_ keeps its strings for reuse
};

}  // namespace ferni::lib::json
