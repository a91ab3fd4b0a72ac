// An encoder that passes every context field to the encoder it wraps; the
// base of encoders that only change how the entry itself is written.
#pragma once

#include <memory>

#include "lib/log/encoder.h"

namespace ferni::lib::log {

// Clone and EncodeEntry are not defined here, so a derived class supplies them. The unique_ptr
// member makes this class non-copyable: a derived Clone has to clone wrapped_ and build a new
// object around the result.
class ForwardingEncoder : public Encoder {
 public:
  // Takes ownership of the wrapped encoder, which must not be null because the forwarding methods
  // dereference it unchecked.
  explicit ForwardingEncoder(std::unique_ptr<Encoder> wrapped) : wrapped_(std::move(wrapped)) {}

  // The wrapped encoder's error goes back to the caller unchanged.
  Error AddArray(std::string_view key, const ArrayMarshaler& value) override { return wrapped_->AddArray(key, value); }
  Error AddObject(std::string_view key, const ObjectMarshaler& value) override {
    return wrapped_->AddObject(key, value);
  }
  void AddBinary(std::string_view key, std::span<const uint8_t> value) override { wrapped_->AddBinary(key, value); }
  void AddByteString(std::string_view key, std::string_view value) override { wrapped_->AddByteString(key, value); }
  void AddBool(std::string_view key, bool value) override { wrapped_->AddBool(key, value); }
  void AddDuration(std::string_view key, lib::Duration value) override { wrapped_->AddDuration(key, value); }
  void AddFloat64(std::string_view key, double value) override { wrapped_->AddFloat64(key, value); }
  void AddFloat32(std::string_view key, float value) override { wrapped_->AddFloat32(key, value); }
  void AddInt64(std::string_view key, int64_t value) override { wrapped_->AddInt64(key, value); }
  void AddUint64(std::string_view key, uint64_t value) override { wrapped_->AddUint64(key, value); }
  void AddString(std::string_view key, std::string_view value) override { wrapped_->AddString(key, value); }
  void AddTime(std::string_view key, const lib::Time& value) override { wrapped_->AddTime(key, value); }
  Error AddReflected(std::string_view key, const JSONMarshaler* value) override {
    return wrapped_->AddReflected(key, value);
  }
  // Nesting is tracked by the wrapped encoder alone, so fields added afterwards land in the
  // namespace without any state kept here.
  void OpenNamespace(std::string_view key) override { wrapped_->OpenNamespace(key); }

 protected:
  // Protected so that derived classes can reach the collected fields when they write an entry.
  std::unique_ptr<Encoder> wrapped_;
};

}  // namespace ferni::lib::log
