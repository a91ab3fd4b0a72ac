#include "ferni/config_access.h"

#include "lib/base/format.h"
#include "lib/base/strconv.h"
#include "lib/base/strings.h"
#include "lib/json/encode.h"
#include "lib/json/parse.h"
#include "lib/json/syntax_error.h"

namespace ferni {

using lib::Errorf;
using lib::Error;
namespace json = lib::json;

Error MakeAPIError(int status, Error err, std::string message, json::RawJSON warnings) {
  APIError payload;
  payload.http_status = status;
  payload.err = err;
  payload.message = std::move(message);
  payload.warnings = std::move(warnings);
  std::string text = err ? err.message() : payload.message;
  return Error::WithPayload(std::move(text), std::move(payload), err);
}

lib::Result<int64_t> parseCanonicalArrayIndex(std::string_view text) {
  if (text.empty()) return Error("empty index");
  lib::Result<int64_t> n = lib::ParseInt(text, 10, 64);
  if (!n) return n.error();
  if (std::to_string(*n) != text) return Error("non-canonical array index");
  return *n;
}

lib::Result<std::string> encodeRawConfig(const json::Value& v) {
  json::EncodeOptions opts;
  opts.sort_keys = true;
  return json::Encode(v, opts);
}

lib::Result<std::string> RemoveMetaFields(std::string_view text) {
  lib::Result<json::Value> parsed = json::Parse(text);
  if (!parsed) return parsed.error();
  json::RemoveMembersNamed(*parsed, "@id", "", [](std::string_view, json::Value) {});
  return json::Encode(*parsed);
}

namespace {

Error writeEncoded(const json::Value& v, std::string* out) {
  lib::Result<std::string> text = encodeRawConfig(v);
  if (!text) return Errorf("encoding config: %v", text.error());
  if (out) {
    out->append(*text);
    out->push_back('\n');
  }
  return {};
}

// Appends val to arr, or with the ellipsis each of val's elements.
Error appendTo(json::Value& arr, json::Value val, bool ellipsis) {
  if (!ellipsis) {
    arr.push(std::move(val));
    return {};
  }
  if (!val.isArray()) return Error("final element is not an array");
  for (json::Value& e : val.array()) arr.push(std::move(e));
  return {};
}

std::string joinParts(const std::vector<std::string_view>& parts, size_t upto) {
  std::string out;
  for (size_t k = 0; k <= upto && k < parts.size(); k++) {
    if (k) out.push_back('/');
    out.append(parts[k]);
  }
  return out;
}

}  // namespace

Error unsyncedConfigAccess(json::Value& root, std::string_view method, std::string_view path, std::string_view body,
                           std::string* out) {
  json::Value val;
  if (!body.empty()) {
    json::ParseOptions opts;
    opts.numbers_as_double = true;
    lib::Result<json::Value> parsed = json::Parse(body, opts);
    if (!parsed) {
      int64_t off = json::SyntaxErrorOffset(parsed.error());
      if (off >= 0) return Errorf("decoding request body: %w, at offset %d", parsed.error(), off);
      return Errorf("decoding request body: %w", parsed.error());
    }
    val = std::move(*parsed);
  }

  std::string_view trimmed = lib::Trim(path, "/");
  if (trimmed.empty()) return Error("no traversable path");
  std::vector<std::string_view> parts = lib::Split(trimmed, "/");
  bool ellipsis = false;
  if (parts.back() == "...") {
    ellipsis = true;
    parts.pop_back();
  }

  json::Value* current = &root;
  for (size_t i = 0; i < parts.size(); i++) {
    const std::string_view part = parts[i];
    if (current->isObject()) {
      json::Value* v = current->find(part);
      // the last part addresses an element of an array member
      if (v && v->isArray() && i + 2 == parts.size()) {
        const std::string_view last = parts.back();
        int64_t idx = 0;
        if (method != "POST") {
          lib::Result<int64_t> n = parseCanonicalArrayIndex(last);
          if (!n) return Errorf("[%s] invalid array index '%s': %v", path, last, n.error());
          idx = *n;
          const int64_t len = static_cast<int64_t>(v->size());
          if (idx < 0 || (method == "PUT" ? idx > len : idx >= len))
            return Errorf("[%s] array index out of bounds: %s", path, last);
        }
        const size_t at = static_cast<size_t>(idx);
        if (method == "GET") return writeEncoded(v->array()[at], out);
        if (method == "PUT") {
          v->insertAt(at, std::move(val));
          return {};
        }
        if (method == "POST") return appendTo(*v, std::move(val), ellipsis);
        if (method == "PATCH") {
          v->array()[at] = std::move(val);
          return {};
        }
        if (method == "DELETE") {
          v->removeAt(at);
          return {};
        }
        return Errorf("unrecognized method %s", method);
      }
      if (i + 1 == parts.size()) {
        if (method == "GET") return writeEncoded(v ? *v : json::Value(), out);
        if (method == "PUT") {
          if (v) return MakeAPIError(409, Errorf("[%s] key already exists: %s", path, part));
          current->set(part, std::move(val));
          return {};
        }
        if (method == "POST") {
          if (v && v->isArray()) return appendTo(*v, std::move(val), ellipsis);
          current->set(part, std::move(val));
          return {};
        }
        if (method == "PATCH") {
          if (!v) return MakeAPIError(404, Errorf("[%s] key does not exist: %s", path, part));
          *v = std::move(val);
          return {};
        }
        if (method == "DELETE") {
          if (!v) return MakeAPIError(404, Errorf("[%s] key does not exist: %s", path, part));
          current->remove(part);
          return {};
        }
        return Errorf("unrecognized method %s", method);
      }
      if ((!v || v->isNull()) && method == "PUT") v = &current->set(part, json::Value::MakeObject());
      if (!v) return Errorf("invalid traversal path at: %s", joinParts(parts, i + 1));
      current = v;
      continue;
    }
    if (current->isArray()) {
      lib::Result<int64_t> n = parseCanonicalArrayIndex(part);
      if (!n) return Errorf("[/%s] invalid array index '%s': %v", joinParts(parts, i), part, n.error());
      if (*n < 0 || *n >= static_cast<int64_t>(current->size()))
        return Errorf("[/%s] array index out of bounds: %s", joinParts(parts, i), part);
      current = &current->array()[static_cast<size_t>(*n)];
      continue;
    }
    return Errorf("invalid traversal path at: %s", joinParts(parts, i));
  }
  return {};
}

}  // namespace ferni
