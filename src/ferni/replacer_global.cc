// The global families: env.NAME, system facts and the current time.

#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "ferni/replacer_internal.h"
#include "lib/time/clock.h"
#include "lib/time/http_date.h"
#include "lib/time/layouts.h"

namespace ferni::replacer_internal {

namespace {

#if defined(__linux__)
// Chosen when compiling; a system not listed here stops the build instead of giving system.os a
// wrong value.
constexpr std::string_view kOS = "linux";
#elif defined(__APPLE__)
constexpr std::string_view kOS = "darwin";
#elif defined(__FreeBSD__)
constexpr std::string_view kOS = "freebsd";
#else
#error "unknown operating system: name it for system.os"
#endif

#if defined(__x86_64__)
constexpr std::string_view kArch = "amd64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "arm64";
#elif defined(__i386__)
constexpr std::string_view kArch = "386";
#elif defined(__arm__)
constexpr std::string_view kArch = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
// Width and byte order are part of the name, so a 32-bit RISC-V or big-endian PowerPC build ends
// at the #error below.
constexpr std::string_view kArch = "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
constexpr std::string_view kArch = "ppc64le";
#elif defined(__s390x__)
constexpr std::string_view kArch = "s390x";
#else
#error "unknown architecture: name it for system.arch"
#endif

// A sample date written in the wanted form, not a fixed text: each part shows where and how that
// field appears, as in 04/Jul/2021:14:34:56 +0200.
constexpr std::string_view kCommonLogLayout = "02/Jan/2006:15:04:05 -0700";

// The monotonic reading shown by time.now counts from process start.
const std::chrono::steady_clock::time_point kProcessStart = std::chrono::steady_clock::now();

// An unset variable gives the empty string, which makes env.NAME known and empty rather than
// unknown. The value is copied because a later change to the environment may invalidate what
// getenv returned.
std::string envValue(std::string_view name) {
  // getenv needs a terminated name; a NUL inside names no variable.
  if (name.find('\0') != std::string_view::npos) return {};
  char small[128];
  std::string large;
  const char* cname;
  // The strict comparison leaves a byte for the terminator: a name of 127 bytes fits in the stack
  // buffer, one of 128 goes to the heap.
  if (name.size() < sizeof small) {
    std::memcpy(small, name.data(), name.size());
    small[name.size()] = '\0';
    cname = small;
  } else {
    large.assign(name);
    cname = large.c_str();
  }
  const char* value = std::getenv(cname);
  return value ? std::string(value) : std::string();
}

std::string hostname() {
  char buf[HOST_NAME_MAX + 1];
  if (::gethostname(buf, sizeof buf) != 0) return {};
  // POSIX does not say whether a truncated name is terminated, so the last byte is set in any
  // case.
  buf[HOST_NAME_MAX] = '\0';
  return buf;
}

std::string workingDir() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return {};
  return buf;
}

// View suits the constants, which live as long as the process; hostname and wd are built at each
// lookup and handed over as strings. If the system call fails, they are known and empty.
std::optional<PlaceholderValue> systemValue(std::string_view key) {
  if (key == "hostname") return PlaceholderValue(hostname());
  if (key == "slash") return PlaceholderValue::View("/");
  if (key == "os") return PlaceholderValue::View(kOS);
  if (key == "arch") return PlaceholderValue::View(kArch);
  if (key == "wd") return PlaceholderValue(workingDir());
  return std::nullopt;
}

// Takes what follows "time.now": nothing for the time itself, or a dot and a form. "time.nowx"
// leaves "x" and is refused for lack of the dot; "time.now." leaves an empty form, which matches
// none.
std::optional<PlaceholderValue> timeValue(std::string_view key) {
  if (key.empty()) {
    const auto mono = std::chrono::steady_clock::now() - kProcessStart;
    // The wall time follows lib::Now, while the monotonic part comes straight from steady_clock
    // and ignores a replaced default clock.
    return PlaceholderValue::TimeWithMonotonic(lib::Now().Local(),
                                               std::chrono::duration_cast<std::chrono::nanoseconds>(mono).count());
  }
  if (key.front() != '.') return std::nullopt;
  key.remove_prefix(1);
  if (key == "http") return PlaceholderValue(lib::FormatHTTPDate(lib::Now()));
  if (key == "common_log") return PlaceholderValue(lib::Now().Local().Format(kCommonLogLayout));
  // The year is that of the local zone, so around New Year it can differ from the year in UTC.
  if (key == "year") return PlaceholderValue(std::to_string(lib::Now().Local().Year()));
  if (key == "unix") return PlaceholderValue(std::to_string(lib::Now().Unix()));
  if (key == "unix_ms") return PlaceholderValue(std::to_string(lib::Now().UnixNano() / 1'000'000));
  if (key == "rfc3339") return PlaceholderValue(lib::Now().Local().Format(lib::kRFC3339));
  return std::nullopt;
}

}  // namespace

std::optional<PlaceholderValue> GlobalPlaceholder(std::string_view name) {
  // Most names asked on the request path are of other families: one byte
  // tells them apart.
  if (name.empty()) return std::nullopt;
  switch (name.front()) {
    case 'e':
      if (name.starts_with("env.")) return PlaceholderValue(envValue(name.substr(4)));
      return std::nullopt;
    case 's':
      if (name.starts_with("system.")) return systemValue(name.substr(7));
      return std::nullopt;
    case 't':
      // Matched without a trailing dot because the bare name is valid too; timeValue checks what
      // follows.
      if (name.starts_with("time.now")) return timeValue(name.substr(8));
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

}  // namespace ferni::replacer_internal
