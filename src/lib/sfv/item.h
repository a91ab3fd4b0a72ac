// HTTP structured-field Items (RFC 9651), as far as they are needed so far:
// the Boolean of an Item, with every other bare item and the parameters
// parsed only to be validated.
#pragma once

#include <optional>
#include <string_view>

namespace ferni::lib::sfv {

// The Boolean value of field when the whole field is one valid Item whose
// bare item is a Boolean (parameters allowed); nullopt otherwise.
std::optional<bool> BooleanItem(std::string_view field);

}  // namespace ferni::lib::sfv
