/*
 * Keeps a logger's context as encoded JSON text and puts it in front of each entry's fields. Every
 * Add method runs through add(), which sets up a short-lived JSONWriter on context_ and afterwards
 * stores how many namespaces are open. writeFields later copies that text into the entry and
 * carries on at the same nesting depth. Adding changes the encoder, while writing fields leaves it
 * as it was.
 */
#include "lib/log/context_encoder.h"

namespace ferni::lib::log {

// add() passes the marshaler's error on to the caller; the namespace count is saved on that path
// too.
lib::Error ContextEncoder::AddArray(std::string_view key, const ArrayMarshaler& value) {
  return add([&](JSONWriter& w) { return w.AddArray(key, value); });
}
lib::Error ContextEncoder::AddObject(std::string_view key, const ObjectMarshaler& value) {
  return add([&](JSONWriter& w) { return w.AddObject(key, value); });
}
void ContextEncoder::AddBinary(std::string_view key, std::span<const uint8_t> value) {
  add([&](JSONWriter& w) { w.AddBinary(key, value); });
}
void ContextEncoder::AddByteString(std::string_view key, std::string_view value) {
  add([&](JSONWriter& w) { w.AddByteString(key, value); });
}
void ContextEncoder::AddBool(std::string_view key, bool value) {
  add([&](JSONWriter& w) { w.AddBool(key, value); });
}
void ContextEncoder::AddDuration(std::string_view key, lib::Duration value) {
  add([&](JSONWriter& w) { w.AddDuration(key, value); });
}
void ContextEncoder::AddFloat64(std::string_view key, double value) {
  add([&](JSONWriter& w) { w.AddFloat64(key, value); });
}
void ContextEncoder::AddFloat32(std::string_view key, float value) {
  add([&](JSONWriter& w) { w.AddFloat32(key, value); });
}
void ContextEncoder::AddInt64(std::string_view key, int64_t value) {
  add([&](JSONWriter& w) { w.AddInt64(key, value); });
}
void ContextEncoder::AddUint64(std::string_view key, uint64_t value) {
  add([&](JSONWriter& w) { w.AddUint64(key, value); });
}
void ContextEncoder::AddString(std::string_view key, std::string_view value) {
  add([&](JSONWriter& w) { w.AddString(key, value); });
}
void ContextEncoder::AddTime(std::string_view key, const lib::Time& value) {
  add([&](JSONWriter& w) { w.AddTime(key, value); });
}
lib::Error ContextEncoder::AddReflected(std::string_view key, const JSONMarshaler* value) {
  return add([&](JSONWriter& w) { return w.AddReflected(key, value); });
}
// Nothing closes the namespace here. The raised count is kept, so later context members and the
// entry's fields land inside it.
void ContextEncoder::OpenNamespace(std::string_view key) {
  add([&](JSONWriter& w) { w.OpenNamespace(key); });
}

// The caller opens the object beforehand and closes the namespaces afterwards.
void ContextEncoder::writeFields(JSONWriter& w, std::span<const Field> fields) const {
  if (!context_.empty()) {
    w.AddSeparator();
    // The writer's buffer is the entry being built; the context goes in as
    // it was written.
    w.AppendRaw(context_);
  }
  // The raw copy may contain open braces that the writer has not counted. With a context of
  // "a":1,"req":{ the count is 1, so CloseNamespaces adds one brace. This has to be set before the
  // fields, which may open more.
  w.open_namespaces = context_namespaces_;
  for (const Field& f : fields) f.AddTo(w);
}

}  // namespace ferni::lib::log
