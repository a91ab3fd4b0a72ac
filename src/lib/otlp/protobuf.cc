/*
 * Writes and reads protobuf wire format without a schema. On the writing side a field is a key,
 * built by tag, followed by its payload, appended straight to the caller's string. Nested messages
 * put their key down first and get their length spliced in by EndMessage. On the reading side Next
 * cuts one field at a time off the front of a view, and the first error is kept and stops the
 * walk.
 */
#include "lib/otlp/protobuf.h"

#include <bit>
#include <cstring>

namespace ferni::lib::otlp {

void ProtoWriter::rawVarint(uint64_t v) {
  // Seven bits go out per byte, lowest group first, with the high bit meaning more follows: 300
  // gives 0x2c with the high bit set, then 2, so ac 02.
  while (v >= 0x80) {
    out_.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out_.push_back(static_cast<char>(v));
}

void ProtoWriter::rawFixed64(uint64_t v) {
  // Shifting instead of copying memory makes the output little-endian on any host.
  for (int i = 0; i < 8; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void ProtoWriter::tag(uint32_t field, WireType type) {
  rawVarint((static_cast<uint64_t>(field) << 3) | static_cast<uint64_t>(type));
}

void ProtoWriter::Varint(uint32_t field, uint64_t v) {
  tag(field, WireType::kVarint);
  rawVarint(v);
}

void ProtoWriter::Fixed64(uint32_t field, uint64_t v) {
  tag(field, WireType::kFixed64);
  rawFixed64(v);
}

void ProtoWriter::Fixed32(uint32_t field, uint32_t v) {
  tag(field, WireType::kFixed32);
  for (int i = 0; i < 4; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void ProtoWriter::Double(uint32_t field, double v) { Fixed64(field, std::bit_cast<uint64_t>(v)); }

void ProtoWriter::Bytes(uint32_t field, std::string_view v) {
  tag(field, WireType::kLen);
  rawVarint(v.size());
  out_.append(v);
}

void ProtoWriter::PackedFixed64(uint32_t field, std::span<const uint64_t> v) {
  if (v.empty()) return;
  tag(field, WireType::kLen);
  rawVarint(v.size() * 8);
  for (uint64_t x : v) rawFixed64(x);
}

void ProtoWriter::PackedDouble(uint32_t field, std::span<const double> v) {
  if (v.empty()) return;
  tag(field, WireType::kLen);
  rawVarint(v.size() * 8);
  for (double x : v) rawFixed64(std::bit_cast<uint64_t>(x));
}

size_t ProtoWriter::BeginMessage(uint32_t field) {
  tag(field, WireType::kLen);
  return out_.size();
}

// Inserting shifts everything after mark, so inner messages must be ended before outer ones; an
// outer mark lies earlier and stays valid.
void ProtoWriter::EndMessage(size_t mark) {
  // The length goes in front of the body once it is known; bodies are small
  // and shallow, so moving them is cheaper than sizing every message twice.
  const uint64_t len = out_.size() - mark;
  // Ten groups of seven bits are enough for any 64-bit length.
  char buf[10];
  size_t n = 0;
  uint64_t v = len;
  while (v >= 0x80) {
    buf[n++] = static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  buf[n++] = static_cast<char>(v);
  out_.insert(mark, buf, n);
}

bool ProtoReader::varint(uint64_t& v) {
  v = 0;
  // The shift runs from 0 to 63, so at most ten bytes are read.
  for (int shift = 0; shift < 64; shift += 7) {
    if (data_.empty()) {
      err_ = Error("protobuf: truncated varint");
      return false;
    }
    const auto b = static_cast<uint8_t>(data_.front());
    data_.remove_prefix(1);
    v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) return true;
  }
  err_ = Error("protobuf: varint too long");
  return false;
}

bool ProtoReader::Next(ProtoField& field) {
  if (err_ || data_.empty()) return false;
  uint64_t key = 0;
  if (!varint(key)) return false;
  field.number = static_cast<uint32_t>(key >> 3);
  // The range is checked on the 64-bit key, because the cast above could turn an oversized number
  // into a valid-looking one.
  if (field.number == 0 || (key >> 3) > 0x1fffffff) {
    err_ = Error("protobuf: invalid field number");
    return false;
  }
  field.type = static_cast<WireType>(key & 7);
  field.bytes = {};
  field.number_value = 0;
  switch (field.type) {
    case WireType::kVarint:
      return varint(field.number_value);
    case WireType::kFixed64:
    case WireType::kFixed32: {
      const size_t n = field.type == WireType::kFixed64 ? 8 : 4;
      if (data_.size() < n) {
        err_ = Error("protobuf: truncated fixed-size field");
        return false;
      }
      for (size_t i = 0; i < n; ++i) field.number_value |= static_cast<uint64_t>(static_cast<uint8_t>(data_[i])) << (8 * i);
      data_.remove_prefix(n);
      return true;
    }
    case WireType::kLen: {
      uint64_t len = 0;
      if (!varint(len)) return false;
      if (len > data_.size()) {
        err_ = Error("protobuf: truncated length-delimited field");
        return false;
      }
      // The payload is a view into the input, which must outlive the field.
      field.bytes = data_.substr(0, len);
      data_.remove_prefix(len);
      return true;
    }
  }
  err_ = Error("protobuf: unsupported wire type");
  return false;
}

}  // namespace ferni::lib::otlp
