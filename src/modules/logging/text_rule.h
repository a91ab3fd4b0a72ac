// The rule by which text-editing filters apply: a string field gets its
// rewritten text, a list of strings a new list of rewritten elements, and
// every other field stays as it is.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/log/field.h"

namespace ferni::logging {

template <class Rewrite>
lib::log::Field rewriteTexts(const lib::log::Field& field, Rewrite&& rewrite) {
  switch (field.kind()) {
    case lib::log::FieldKind::kString:
      return lib::log::OwnedString(field.key(), std::string(rewrite(field.stringValue())));
    case lib::log::FieldKind::kStrings: {
      std::vector<std::string> out;
      out.reserve(field.stringsValue().size());
      for (const std::string& s : field.stringsValue()) out.emplace_back(rewrite(std::string_view(s)));
      return lib::log::Strings(field.key(), std::move(out));
    }
    default:
      return field;
  }
}

}  // namespace ferni::logging
