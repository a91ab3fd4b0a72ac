// Punycode (the Bootstring encoding of internationalised domain labels) and
// the plain ASCII form of a domain name built from it: only the encoding, no
// case mapping, normalisation or validation of the labels.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace ferni::lib::net {

// The Punycode encoding of one label's code points, without the "xn--"
// prefix. Basic (ASCII) code points are copied as they are, letter case
// included. Fails only when the label is too long for the encoding's
// counters ("punycode: overflow").
Result<std::string> PunycodeEncode(std::u32string_view label);

// name with every "."-separated label that holds a non-ASCII character
// replaced by "xn--" and that label's Punycode encoding; other labels, and
// names without non-ASCII characters, stay as written. name must be valid
// UTF-8 ("punycode: invalid UTF-8 in label %q").
Result<std::string> PunycodeToASCII(std::string_view name);

}  // namespace ferni::lib::net
