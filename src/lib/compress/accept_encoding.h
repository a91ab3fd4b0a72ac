// Accept-Encoding: which content codings a client takes, with what
// preference (q-values), and the one a server picks from those it offers.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ferni::lib::compress {

struct AcceptedCoding {
  std::string coding;  // lower case; "x-gzip" reads as "gzip"; "*" for any other
  double q = 1;        // 0 refuses it; a q that does not parse is 0
};

// The elements of the header's values (each a comma-separated list), in order.
std::vector<AcceptedCoding> ParseAcceptEncoding(std::span<const std::string_view> values);

// The quality the elements give coding: that of its last element, else that
// of the last "*", else -1 when neither is there.
double CodingQuality(std::span<const AcceptedCoding> accepted, std::string_view coding);

// Of the codings offered (lower case, most preferred first), the one the
// client gives the highest non-zero quality, the earlier on a tie; "" when
// the client takes none of them.
std::string_view NegotiateEncoding(std::span<const std::string_view> values,
                                   std::span<const std::string_view> offered);

}  // namespace ferni::lib::compress
