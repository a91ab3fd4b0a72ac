// Protocol Buffers wire format, the few pieces telemetry export needs:
// writing messages field by field into a string, and reading the fields of
// a received message. No schema, no reflection.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace ferni::lib::otlp {

enum class WireType : uint8_t { kVarint = 0, kFixed64 = 1, kLen = 2, kFixed32 = 5 };

// Appends fields to a buffer. Proto3 style: the caller decides which fields
// to leave out; every call writes its field, zero values included.
class ProtoWriter {
 public:
  explicit ProtoWriter(std::string& out) : out_(out) {}

  void Varint(uint32_t field, uint64_t v);
  // int64 and enum fields: negative values take ten bytes.
  void Int64(uint32_t field, int64_t v) { Varint(field, static_cast<uint64_t>(v)); }
  void Bool(uint32_t field, bool v) { Varint(field, v ? 1 : 0); }
  void Fixed64(uint32_t field, uint64_t v);
  void Fixed32(uint32_t field, uint32_t v);
  void SFixed64(uint32_t field, int64_t v) { Fixed64(field, static_cast<uint64_t>(v)); }
  void Double(uint32_t field, double v);
  void String(uint32_t field, std::string_view v) { Bytes(field, v); }
  void Bytes(uint32_t field, std::string_view v);
  // Packed repeated scalars (nothing is written for an empty list).
  void PackedFixed64(uint32_t field, std::span<const uint64_t> v);
  void PackedDouble(uint32_t field, std::span<const double> v);

  // A nested message: fields written between BeginMessage and EndMessage
  // (given the mark BeginMessage returned) form its body. Messages nest.
  size_t BeginMessage(uint32_t field);
  void EndMessage(size_t mark);

  std::string& buffer() { return out_; }

 private:
  void tag(uint32_t field, WireType type);
  void rawVarint(uint64_t v);
  void rawFixed64(uint64_t v);

  std::string& out_;
};

// One field of a received message. For kLen, bytes holds the payload (a
// string, a nested message or packed scalars); otherwise number holds the
// value bits.
struct ProtoField {
  uint32_t number = 0;
  WireType type = WireType::kVarint;
  uint64_t number_value = 0;
  std::string_view bytes;
};

// Walks the fields of one message, in wire order.
class ProtoReader {
 public:
  explicit ProtoReader(std::string_view data) : data_(data) {}
  // The next field: true and filled, false at the end. A malformed message
  // (truncated, unknown wire type, field number 0) makes Err() non-empty
  // and ends the walk.
  bool Next(ProtoField& field);
  const Error& Err() const { return err_; }

 private:
  bool varint(uint64_t& v);

  std::string_view data_;
  Error err_;
};

}  // namespace ferni::lib::otlp
