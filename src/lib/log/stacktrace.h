// The call stack as text, for entries that carry a stack trace.
#pragma once

#include <string>

namespace ferni::lib::log {

// One frame per two lines: the function (demangled, "??" when the binary
// exports no symbol for it), then a tab and the module with the frame's
// offset in it, which addr2line resolves to a source line. The innermost
// `skip` frames besides this function's own are left out.
std::string CaptureStack(int skip);

}  // namespace ferni::lib::log
