/*
 * Captures the current call stack as text. CaptureStack collects return addresses with backtrace,
 * and appendFrame looks each one up with dladdr to print its symbol and its offset in the module.
 */
#include "lib/log/stacktrace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace ferni::lib::log {
namespace {

constexpr int kMaxFrames = 64;

void appendHex(std::string& out, uintptr_t v) {
  constexpr char kHex[] = "0123456789abcdef";
  char buf[2 * sizeof v];
  int n = 0;
  // Runs at least once, so zero prints as 0x0. Digits come out lowest first and are appended in
  // reverse.
  do {
    buf[n++] = kHex[v & 0xF];
    v >>= 4;
  } while (v != 0);
  out += "0x";
  while (n > 0) out.push_back(buf[--n]);
}

void appendFrame(std::string& out, void* pc) {
  Dl_info info{};
  const bool found = dladdr(pc, &info) != 0;
  if (found && info.dli_sname != nullptr) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    // Names that don't demangle, such as those of C functions, are printed as they are.
    out += status == 0 && demangled != nullptr ? demangled : info.dli_sname;
    std::free(demangled);
  } else {
    out += "??";
  }
  out += "\n\t";
  if (found && info.dli_fname != nullptr) {
    out += info.dli_fname;
    out.push_back('+');
    // The return address points after the call; step back into it.
    appendHex(out, reinterpret_cast<uintptr_t>(pc) - 1 - reinterpret_cast<uintptr_t>(info.dli_fbase));
  } else {
    appendHex(out, reinterpret_cast<uintptr_t>(pc));
  }
}

}  // namespace

[[gnu::noinline]] std::string CaptureStack(int skip) {
  void* frames[kMaxFrames];
  const int n = backtrace(frames, kMaxFrames);
  std::string out;
  // Frame 0 is CaptureStack itself, kept by noinline, so a skip of 2 starts at frame 3.
  for (int i = skip + 1; i < n; i++) {
    if (!out.empty()) out.push_back('\n');
    appendFrame(out, frames[i]);
  }
  return out;
}

}  // namespace ferni::lib::log
