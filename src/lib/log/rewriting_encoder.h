// Rewriting fields by path on their way into an encoder: the machinery of
// encoders that delete, rename, hash or mask chosen fields.
//
// A field's path is its key at the top level of an entry; inside a nested
// object it is the object's path, '>' and the key (request>headers>Cookie).
// Only objects extend paths: array elements have none, and a namespace does
// not add its key.
#pragma once

#include <string>
#include <string_view>

#include "lib/log/field.h"
#include "lib/log/marshal.h"

namespace ferni::lib::log {

class FieldRewriter {
 public:
  virtual ~FieldRewriter() = default;
  // When the path has a rewrite, stores the field to write instead in *out
  // and returns true. A field handed over is never changed; a rewrite that
  // changes texts builds new ones.
  virtual bool Rewrite(std::string_view path, const Field& field, Field* out) const = 0;
};

// Passes every member to `inner`, except that a member whose path the
// rewriter knows is replaced by the rewriter's result, which goes to
// `inner` as it is (an object result is not walked again). Nested objects
// without a rewrite of their own are walked member by member. Values reach
// the rewriter as fields of their kind; a list of texts (StringArray) as a
// kStrings field, a byte string as binary.
class RewritingEncoder final : public ObjectEncoder {
 public:
  // prefix: the path of the object being written plus '>', empty at the top.
  RewritingEncoder(ObjectEncoder& inner, const FieldRewriter& rewriter, std::string prefix = {})
      : inner_(inner), rewriter_(rewriter), prefix_(std::move(prefix)) {}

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
  void OpenNamespace(std::string_view key) override { inner_.OpenNamespace(key); }

 private:
  // Rewrites the field when its path has a rewrite; returns whether it did.
  bool rewritten(const Field& field);

  ObjectEncoder& inner_;
  const FieldRewriter& rewriter_;
  std::string prefix_;
  std::string path_;  // scratch for prefix + key
};

}  // namespace ferni::lib::log
