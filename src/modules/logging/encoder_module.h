// The shape every encoder module shares: configured as a module, used as an
// encoder of the structured logger. A log's core takes a clone of it.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "ferni/modules.h"
#include "lib/log/encoder.h"

namespace ferni::logging {

class EncoderModule : public Module, public lib::log::Encoder {
 public:
  // A new encoder for the module's current settings, carrying no fields.
  virtual std::unique_ptr<lib::log::Encoder> NewEncoder() const = 0;

  std::unique_ptr<lib::log::Encoder> Clone() const override { return built().Clone(); }
  Error EncodeEntry(const lib::log::Entry& entry, std::span<const lib::log::Field> fields,
                    std::string& out) const override {
    return built().EncodeEntry(entry, fields, out);
  }

  Error AddArray(std::string_view key, const lib::log::ArrayMarshaler& value) override {
    return built().AddArray(key, value);
  }
  Error AddObject(std::string_view key, const lib::log::ObjectMarshaler& value) override {
    return built().AddObject(key, value);
  }
  void AddBinary(std::string_view key, std::span<const uint8_t> value) override { built().AddBinary(key, value); }
  void AddByteString(std::string_view key, std::string_view value) override { built().AddByteString(key, value); }
  void AddBool(std::string_view key, bool value) override { built().AddBool(key, value); }
  void AddDuration(std::string_view key, lib::Duration value) override { built().AddDuration(key, value); }
  void AddFloat64(std::string_view key, double value) override { built().AddFloat64(key, value); }
  void AddFloat32(std::string_view key, float value) override { built().AddFloat32(key, value); }
  void AddInt64(std::string_view key, int64_t value) override { built().AddInt64(key, value); }
  void AddUint64(std::string_view key, uint64_t value) override { built().AddUint64(key, value); }
  void AddString(std::string_view key, std::string_view value) override { built().AddString(key, value); }
  void AddTime(std::string_view key, const lib::Time& value) override { built().AddTime(key, value); }
  Error AddReflected(std::string_view key, const lib::log::JSONMarshaler* value) override {
    return built().AddReflected(key, value);
  }
  void OpenNamespace(std::string_view key) override { built().OpenNamespace(key); }

 protected:
  // Call when the settings change: the encoder is built anew on next use.
  void settingsChanged() { built_.reset(); }

 private:
  // Built on first use, after configuration has settled the settings. A
  // copy of a module starts without one.
  class Lazy {
   public:
    Lazy() = default;
    Lazy(const Lazy&) {}
    Lazy& operator=(const Lazy&) {
      reset();
      return *this;
    }

    lib::log::Encoder& get(const EncoderModule& owner) {
      if (lib::log::Encoder* e = ptr_.load(std::memory_order_acquire)) return *e;
      std::lock_guard lock(mu_);
      if (!encoder_) {
        encoder_ = owner.NewEncoder();
        ptr_.store(encoder_.get(), std::memory_order_release);
      }
      return *encoder_;
    }
    void reset() {
      std::lock_guard lock(mu_);
      ptr_.store(nullptr, std::memory_order_release);
      encoder_.reset();
    }

   private:
    std::mutex mu_;
    std::unique_ptr<lib::log::Encoder> encoder_;
    std::atomic<lib::log::Encoder*> ptr_{nullptr};
  };

  lib::log::Encoder& built() const { return built_.get(*this); }

  mutable Lazy built_;
};

// The encoder that an encoder module is; every module of the encoders
// namespace is one. Null for anything else.
inline lib::log::Encoder* AsEncoder(Module* m) { return dynamic_cast<lib::log::Encoder*>(m); }

}  // namespace ferni::logging
