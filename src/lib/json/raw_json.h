// RawJSON: the undecoded text of one JSON value, exactly as it stood in the
// source. Empty means absent. Decoding stores the member's text unexamined
// (beyond being valid JSON); encoding writes it compacted, and fails when it
// is not valid JSON. An empty RawJSON is written as null.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace ferni::lib::json {

class RawJSON {
 public:
  RawJSON() = default;
  explicit RawJSON(std::string text) : text_(std::move(text)) {}
  explicit RawJSON(std::string_view text) : text_(text) {}
  explicit RawJSON(const char* text) : text_(text) {}

  const std::string& text() const { return text_; }
  std::string_view view() const { return text_; }
  bool empty() const { return text_.empty(); }
  void clear() { text_.clear(); }

  bool operator==(const RawJSON&) const = default;

 private:
  std::string text_;
};

// A JSON object kept as raw member values, written with sorted names.
using RawJSONMap = std::map<std::string, RawJSON>;

}  // namespace ferni::lib::json
