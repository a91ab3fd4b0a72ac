/*
 * Appends JSON to a buffer owned by the caller, using the buffer's last byte to decide where
 * commas go. A keyed value is written as separator, key and colon, and in most cases the matching
 * Append method then adds the value; its own separator check sees the colon and adds nothing. Open
 * namespaces are just a count of braces still owed, settled at the end of the enclosing object or
 * by the caller. When a marshaler fails, arrays and objects keep what they wrote and are closed,
 * while reflected values are cut back out.
 */
#include "lib/log/json_writer.h"

#include <charconv>
#include <cmath>

#include "lib/base/base64.h"
#include "lib/base/strconv.h"
#include "lib/log/escape.h"

namespace ferni::lib::log {
namespace {

// The offset has no colon, as in +0100, unlike the rfc3339 form.
constexpr std::string_view kISO8601Layout = "2006-01-02T15:04:05.000Z0700";

template <class Int>
void appendInt(std::string& out, Int v) {
  // The longest 64-bit values, such as -9223372036854775808, take 20 characters, so the conversion
  // always fits and its error code needs no check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Bytes from 0x80 up count as well, because they may be invalid UTF-8, which the escaper has to
// replace.
bool needsEscape(std::string_view s) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == '\\' || c == '"' || c >= 0x80) return true;
  }
  return false;
}

}  // namespace

// ISO 8601 ignores form.local and always uses local time. The text is neither quoted nor escaped;
// AppendTime does both for JSON.
void AppendTimeText(std::string& out, const lib::Time& t, const TimeForm& form) {
  if (form.kind == TimeForm::Kind::kISO8601) {
    t.Local().AppendFormat(out, kISO8601Layout);
  } else {
    (form.local ? t.Local() : t.UTC()).AppendFormat(out, form.layout);
  }
}

void AppendPlainTime(std::string& out, const lib::Time& t, const TimeForm& form) {
  switch (form.kind) {
    case TimeForm::Kind::kUnixSecondsFloat:
      // 1709647629.5 has the decimal exponent 9, so 'g' writes it with an exponent, whereas
      // AppendTime writes the same value out in full.
      AppendFloat(out, t.UnixSecondsFloat(), 'g', -1);
      return;
    case TimeForm::Kind::kUnixMilliFloat:
      AppendFloat(out, t.UnixMilliFloat(), 'g', -1);
      return;
    case TimeForm::Kind::kUnixNano:
      appendInt(out, t.UnixNano());
      return;
    default:
      AppendTimeText(out, t, form);
  }
}

// Resetting the count makes a second call add nothing.
void JSONWriter::CloseNamespaces() {
  out_.append(static_cast<size_t>(open_namespaces), '}');
  open_namespaces = 0;
}

// Reading the last byte replaces a "first member" flag, so the answer stays right after a resize
// or a nested value. After {"a":1 a comma is due; after {"a": it is not. A string value that ends
// in a comma causes no confusion, since its closing quote comes last.
void JSONWriter::AddSeparator() {
  if (out_.empty()) return;
  switch (out_.back()) {
    case '{':
    case '[':
    case ':':
    case ',':
    case ' ':
      return;
    default:
      out_.push_back(',');
      if (spaced_) out_.push_back(' ');
  }
}

void JSONWriter::AddKey(std::string_view key) {
  AddSeparator();
  appendQuoted(key);
  out_.push_back(':');
  if (spaced_) out_.push_back(' ');
}

void JSONWriter::appendQuoted(std::string_view s) {
  out_.push_back('"');
  AppendJSONEscaped(out_, s);
  out_.push_back('"');
}

// bits selects the precision for which the shortest digits are found: 0.1f gives 0.1 with 32, but
// a longer number with 64.
void JSONWriter::appendFloat(double v, int bits) {
  AddSeparator();
  if (std::isnan(v) || std::isinf(v)) {
    out_.push_back('"');
    AppendFloat(out_, v, 'f', -1, bits);  // NaN, +Inf, -Inf
    out_.push_back('"');
    return;
  }
  AppendFloat(out_, v, 'f', -1, bits);
}

// kNone writes nothing at all, so a caller that puts a key first must check for it beforehand.
void JSONWriter::AppendLevel(Level level) {
  switch (config_.level_form) {
    case LevelForm::kNone:
      return;
    case LevelForm::kLower:
      AppendString(LevelName(level));
      return;
    case LevelForm::kUpper:
      AppendString(LevelCapitalName(level));
      return;
    case LevelForm::kColor:
      AppendString(LevelColoredName(level));
      return;
  }
}

void JSONWriter::AppendCaller(const EntryCaller& caller) {
  AddSeparator();
  out_.push_back('"');
  const size_t start = out_.size();
  caller.AppendTrimmedPath(out_);
  if (needsEscape(std::string_view(out_).substr(start))) {
    // A copy is needed because the escaper appends to the same buffer that the raw path sits in.
    const std::string raw = out_.substr(start);
    out_.resize(start);
    AppendJSONEscaped(out_, raw);
  }
  out_.push_back('"');
}

lib::Error JSONWriter::AddArray(std::string_view key, const ArrayMarshaler& value) {
  AddKey(key);
  return AppendArray(value);
}

lib::Error JSONWriter::AddObject(std::string_view key, const ObjectMarshaler& value) {
  AddKey(key);
  return AppendObject(value);
}

// Base64 text contains no character that JSON escapes, so it goes between the quotes directly.
void JSONWriter::AddBinary(std::string_view key, std::span<const uint8_t> value) {
  AddKey(key);
  out_.push_back('"');
  kBase64Std.AppendEncode(out_, std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
  out_.push_back('"');
}

void JSONWriter::AddByteString(std::string_view key, std::string_view value) {
  AddKey(key);
  AppendByteString(value);
}

void JSONWriter::AddBool(std::string_view key, bool value) {
  AddKey(key);
  AppendBool(value);
}

void JSONWriter::AddDuration(std::string_view key, lib::Duration value) {
  AddKey(key);
  AppendDuration(value);
}

void JSONWriter::AddFloat64(std::string_view key, double value) {
  AddKey(key);
  AppendFloat64(value);
}

void JSONWriter::AddFloat32(std::string_view key, float value) {
  AddKey(key);
  AppendFloat32(value);
}

void JSONWriter::AddInt64(std::string_view key, int64_t value) {
  AddKey(key);
  AppendInt64(value);
}

void JSONWriter::AddUint64(std::string_view key, uint64_t value) {
  AddKey(key);
  AppendUint64(value);
}

void JSONWriter::AddString(std::string_view key, std::string_view value) {
  AddKey(key);
  AppendString(value);
}

void JSONWriter::AddTime(std::string_view key, const lib::Time& value) {
  AddKey(key);
  AppendTime(value);
}

lib::Error JSONWriter::AddReflected(std::string_view key, const JSONMarshaler* value) {
  // The key stays out when the value cannot be written.
  const size_t start = out_.size();
  AddKey(key);
  if (lib::Error err = AppendReflected(value)) {
    out_.resize(start);
    return err;
  }
  return {};
}

// Later members fall inside this brace until CloseNamespaces or the end of the enclosing object.
void JSONWriter::OpenNamespace(std::string_view key) {
  AddKey(key);
  out_.push_back('{');
  open_namespaces++;
}

lib::Error JSONWriter::AppendArray(const ArrayMarshaler& value) {
  AddSeparator();
  out_.push_back('[');
  lib::Error err = value.MarshalLogArray(*this);
  // Written even after an error, so the output stays balanced.
  out_.push_back(']');
  return err;
}

lib::Error JSONWriter::AppendObject(const ObjectMarshaler& value) {
  // Namespaces opened inside the object close with it.
  const int outer = open_namespaces;
  // Starting from zero keeps the outer namespaces open: with two open outside and one opened
  // inside, one extra brace is written here and the count returns to two.
  open_namespaces = 0;
  AddSeparator();
  out_.push_back('{');
  lib::Error err = value.MarshalLogObject(*this);
  out_.push_back('}');
  CloseNamespaces();
  open_namespaces = outer;
  return err;
}

void JSONWriter::AppendByteString(std::string_view value) {
  AddSeparator();
  appendQuoted(value);
}

void JSONWriter::AppendBool(bool value) {
  AddSeparator();
  out_ += value ? "true" : "false";
}

void JSONWriter::AppendDuration(lib::Duration value) {
  switch (config_.duration_form) {
    case DurationForm::kSeconds:
      appendFloat(static_cast<double>(value.Nanoseconds()) / 1e9, 64);
      return;
    case DurationForm::kNanos:
      AppendInt64(value.Nanoseconds());
      return;
    case DurationForm::kMillis:
      // Whole milliseconds: 1.5ms is written as 1.
      AppendInt64(value.Milliseconds());
      return;
    case DurationForm::kString: {
      AddSeparator();
      out_.push_back('"');
      value.AppendTo(out_);
      out_.push_back('"');
      return;
    }
  }
}

void JSONWriter::AppendFloat64(double value) { appendFloat(value, 64); }
void JSONWriter::AppendFloat32(float value) { appendFloat(value, 32); }

void JSONWriter::AppendInt64(int64_t value) {
  AddSeparator();
  appendInt(out_, value);
}

void JSONWriter::AppendUint64(uint64_t value) {
  AddSeparator();
  appendInt(out_, value);
}

void JSONWriter::AppendString(std::string_view value) {
  AddSeparator();
  appendQuoted(value);
}

void JSONWriter::AppendTime(const lib::Time& value) {
  switch (config_.time_form.kind) {
    case TimeForm::Kind::kUnixSecondsFloat:
      appendFloat(value.UnixSecondsFloat(), 64);
      return;
    case TimeForm::Kind::kUnixMilliFloat:
      appendFloat(value.UnixMilliFloat(), 64);
      return;
    case TimeForm::Kind::kUnixNano:
      AppendInt64(value.UnixNano());
      return;
    default: {
      AddSeparator();
      out_.push_back('"');
      const size_t start = out_.size();
      AppendTimeText(out_, value, config_.time_form);
      // Custom layouts may hold anything; the named ones never need escapes.
      if (needsEscape(std::string_view(out_).substr(start))) {
        const std::string raw = out_.substr(start);
        out_.resize(start);
        AppendJSONEscaped(out_, raw);
      }
      out_.push_back('"');
    }
  }
}

lib::Error JSONWriter::AppendReflected(const JSONMarshaler* value) {
  // Taken before the separator, so a failed array element leaves no comma behind.
  const size_t start = out_.size();
  AddSeparator();
  if (value == nullptr) {
    out_ += "null";
    return {};
  }
  lib::Error err = value->MarshalLogJSON(out_);
  if (err) out_.resize(start);  // no half-written value
  return err;
}

}  // namespace ferni::lib::log
