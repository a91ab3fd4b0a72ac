// The part the JSON and console encoders share: the fields added to the
// encoder (a logger's context), kept already encoded as JSON members so
// that each entry only copies them.
#pragma once

#include <memory>
#include <string>

#include "lib/log/encoder.h"
#include "lib/log/json_writer.h"

namespace ferni::lib::log {

class ContextEncoder : public Encoder {
 public:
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
  void OpenNamespace(std::string_view key) override;

 protected:
  ContextEncoder(std::shared_ptr<const EncoderConfig> config, bool spaced)
      : config_(std::move(config)), spaced_(spaced) {}

  // Writes the context members and then `fields` through w, leaving the
  // namespaces of both open in w.
  void writeFields(JSONWriter& w, std::span<const Field> fields) const;

  std::shared_ptr<const EncoderConfig> config_;
  std::string context_;     // members written so far, without braces
  int context_namespaces_ = 0;

 private:
  // Runs one add operation on the context.
  template <class F>
  auto add(F&& op) {
    JSONWriter w(context_, *config_, spaced_);
    w.open_namespaces = context_namespaces_;
    struct Restore {
      JSONWriter& w;
      int& count;
      ~Restore() { count = w.open_namespaces; }
    } restore{w, context_namespaces_};
    return op(w);
  }

  bool spaced_;
};

}  // namespace ferni::lib::log
