/*
 * Moves records between JSON text and C++ memory by way of type operations and field tables. Both
 * decoding paths validate the text before a Decoder sees it: the strict one takes the first value
 * and ignores the rest, the lenient one needs the whole text to be valid. Encoding appends to a
 * caller's string, which can hold partial output after an error. The literal parsers at the end
 * turn digits into range-checked integers.
 */
#include "lib/json/record.h"

#include "lib/base/format.h"
#include "lib/json/encode.h"
#include "lib/json/scanner.h"
#include "lib/json/syntax_error.h"

namespace ferni::lib::json {

namespace {

// Validates the first value of data; on success `end` is just past it.
Error scanFirst(std::string_view data, size_t& end) {
  // Callers pass end uninitialized, and the scan starts from it.
  end = 0;
  Error err = ScanValue(data, end, kDefaultMaxDepth, InputEnd::kStream);
  // Wrapping with %w keeps the SyntaxError reachable as the cause. Errors without that payload,
  // such as ErrEOF(), are returned unchanged.
  if (const SyntaxError* se = As<SyntaxError>(err)) return Errorf("%w, at offset %d", err, se->offset);
  return err;
}

}  // namespace

Error StrictUnmarshalJSON(std::string_view data, const TypeOps& type, void* target) {
  size_t end;
  if (Error err = scanFirst(data, end)) return err;
  Decoder d(data.substr(0, end), /*strict=*/true);
  return type.decode(d, target);
}

Error StrictUnmarshalJSON(std::string_view data, const RecordDesc& record, void* target) {
  size_t end;
  if (Error err = scanFirst(data, end)) return err;
  Decoder d(data.substr(0, end), /*strict=*/true);
  return d.decodeRecord(record, target);
}

Error Unmarshal(std::string_view data, const TypeOps& type, void* target) {
  if (Error err = CheckValid(data)) return err;
  Decoder d(data, /*strict=*/false);
  return type.decode(d, target);
}

Error Unmarshal(std::string_view data, const RecordDesc& record, void* target) {
  if (Error err = CheckValid(data)) return err;
  Decoder d(data, /*strict=*/false);
  return d.decodeRecord(record, target);
}

Result<std::string> MarshalIndentText(std::string_view compact, std::string_view prefix, std::string_view indent) {
  std::string out;
  if (Error err = Indent(out, compact, prefix, indent)) return err;
  return out;
}

Error EncodeRecord(std::string& out, const RecordDesc& record, const void* value) {
  out.push_back('{');
  bool first = true;
  for (const FieldDesc& f : record.fields()) {
    const void* field = f.address(value);
    if (f.omitempty() && f.ops().empty(field)) continue;
    // The comma depends on what has been written, not on the field's position, because leading
    // fields may be left out.
    if (!first) out.push_back(',');
    first = false;
    AppendString(out, f.key());
    out.push_back(':');
    if (Error err = f.ops().encode(out, field)) return err;
  }
  out.push_back('}');
  return {};
}

Error EncodeRaw(std::string& out, const RawJSON& raw) {
  if (raw.empty()) {
    out += "null";
    return {};
  }
  if (Error err = Compact(out, raw.view())) return Errorf("json: invalid raw JSON: %w", err);
  return {};
}

bool ParseUintLiteral(std::string_view lit, int bits, uint64_t& out) {
  // UINT64_MAX has 20 digits, so longer text is refused at once.
  if (lit.empty() || lit.size() > 20) return false;
  uint64_t n = 0;
  for (char c : lit) {
    if (c < '0' || c > '9') return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, as the product could wrap. With n = 1844674407370955161, a digit
    // 5 gives exactly UINT64_MAX and passes, while 6 fails.
    if (n > (UINT64_MAX - d) / 10) return false;
    n = n * 10 + d;
  }
  // For 8 bits, 255 >> 8 is 0 and 256 >> 8 is 1. The bits < 64 test comes first because shifting
  // by 64 is undefined.
  if (bits < 64 && n >> bits) return false;
  out = n;
  return true;
}

bool ParseIntLiteral(std::string_view lit, int bits, int64_t& out) {
  const bool neg = !lit.empty() && lit[0] == '-';
  uint64_t mag;
  if (!ParseUintLiteral(neg ? lit.substr(1) : lit, 64, mag)) return false;
  const uint64_t limit = uint64_t{1} << (bits - 1);  // |min|; max is limit - 1
  // For 8 bits the limit is 128, so -128 passes and 128 does not.
  if (neg ? mag > limit : mag >= limit) return false;
  // Negating in unsigned arithmetic avoids signed overflow for INT64_MIN, whose magnitude has no
  // int64_t.
  out = neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
  return true;
}

}  // namespace ferni::lib::json
