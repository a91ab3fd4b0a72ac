// Label values of HTTP metrics, bounded: a client chooses the method and a
// handler the status, and every distinct value makes a new time series.
#pragma once

#include <string>
#include <string_view>

namespace ferni {

// The status code as a label: "200" for 0 (nothing written yet means the
// server's implicit 200) and for 200, otherwise the code in decimal.
std::string SanitizeCode(int status);

// The method as a label: the usual methods written all upper case or all
// lower case give their upper-case name, anything else "OTHER".
std::string_view SanitizeMethod(std::string_view method);

}  // namespace ferni
