/*
 * Implements the hash-password command: it takes a password from a flag, a terminal prompt or
 * piped input, hashes it with bcrypt or Argon2id and writes the hash text to standard output. A
 * static initializer registers the command, whose run function is cmdHashPassword. Prompts go to
 * standard error, so they do not mix with the hash. While promptTwice runs, NoEchoTerminal shares
 * the saved terminal state with the interrupt handler through globals, because a signal handler
 * cannot be handed data of its own.
 */
#include "modules/fernihttp/ferniauth/hash_password.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <optional>

#include "cmd/utility_commands.h"
#include "lib/base/format.h"
#include "lib/log/logger.h"
#include "modules/fernihttp/ferniauth/hashes.h"

namespace ferni::fernihttp::ferniauth {
namespace {

constexpr std::string_view kLongText = R"(
Convenient way to hash a plaintext password. The resulting
hash is written to stdout as a format usable directly in your
config.

The password is read from standard input when --plaintext is not
given; input that is not a terminal is read up to its first line
feed. At a terminal the password is asked for twice and not echoed.
Prefer standard input: a password given with --plaintext can be seen
by other users of the system (process list, shell history).

--algorithm may be 'argon2id' (recommended) or 'bcrypt' (legacy,
the default).

--bcrypt-cost sets the bcrypt cost from 4 to 31; a value outside
that range falls back to the default, 14.

--argon2id-time, --argon2id-memory, --argon2id-threads and
--argon2id-keylen set the Argon2id iterations, memory in KiB,
parallelism and key length in bytes.
)";

// The terminal state to put back when an interrupt ends the prompt.
struct termios g_saved_term;
// Set only after g_saved_term is filled, so the handler never applies an empty state. volatile
// sig_atomic_t is the type a signal handler may portably share with the code it interrupts.
volatile sig_atomic_t g_term_saved = 0;

// Runs as a signal handler, so it keeps to async-signal-safe calls. _exit skips destructors, which
// is why the terminal is restored here and not left to ~NoEchoTerminal.
void restoreAndExit(int) {
  if (g_term_saved) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_term);
  static const char nl = '\n';
  (void)!::write(STDERR_FILENO, &nl, 1);
  ::_exit(1);
}

// Echo off and an interrupt handler that restores the terminal, for as long
// as it lives.
class NoEchoTerminal {
 public:
  NoEchoTerminal() {
    // When the state cannot be read, nothing is changed: the flag stays 0, installed_ stays false
    // and the destructor does nothing.
    if (::tcgetattr(STDIN_FILENO, &g_saved_term) != 0) return;
    g_term_saved = 1;
    struct sigaction sa {};
    // Installed before echo is turned off below, so that no interrupt can end the process with the
    // terminal left silent.
    sa.sa_handler = restoreAndExit;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, &old_int_);
    installed_ = true;
    struct termios t = g_saved_term;
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &t);
  }
  ~NoEchoTerminal() {
    // The terminal comes back before the old handler does, so an interrupt between the two steps
    // still finds echo restored.
    if (g_term_saved) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved_term);
    if (installed_) ::sigaction(SIGINT, &old_int_, nullptr);
    g_term_saved = 0;
  }
  NoEchoTerminal(const NoEchoTerminal&) = delete;
  NoEchoTerminal& operator=(const NoEchoTerminal&) = delete;

 private:
  struct sigaction old_int_ {};
  bool installed_ = false;
};

void writeStderr(std::string_view s) {
  // write may take only part of the text, so the loop continues with the rest. An interrupted call
  // is retried; after other errors the prompt is given up silently.
  while (!s.empty()) {
    ssize_t n = ::write(STDERR_FILENO, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

lib::Result<std::string> promptTwice() {
  // Lives until the function returns, so each early return below also restores the terminal.
  NoEchoTerminal term;
  writeStderr("Enter password: ");
  lib::Result<std::string> first = readPasswordLine(STDIN_FILENO);
  // With echo off, the user's own Enter does not move the cursor, so the line is ended here.
  writeStderr("\n");
  if (!first) return first.error();
  writeStderr("Confirm password: ");
  lib::Result<std::string> second = readPasswordLine(STDIN_FILENO);
  writeStderr("\n");
  if (!second) return second.error();
  if (*first != *second) return lib::Error("password does not match");
  return first;
}

// An integer flag that must fit in [0, max].
lib::Result<uint64_t> uintFlag(const cmd::Flags& flags, std::string_view name, uint64_t max) {
  lib::Result<int64_t> v = flags.set().getInt(name);
  if (!v) return v.error();
  // The sign is tested before the cast, which would turn -1 into a huge unsigned number. With a
  // max of 255, 255 passes and 256 is refused.
  if (*v < 0 || static_cast<uint64_t>(*v) > max) return lib::Errorf("value %d out of range 0 to %d", *v, max);
  return static_cast<uint64_t>(*v);
}

cmd::Command hashPasswordCommand() {
  cmd::Command c;
  c.name = "hash-password";
  c.usage =
      "[--plaintext <password>] [--algorithm <argon2id|bcrypt>] [--bcrypt-cost <difficulty>] [--argon2id-time "
      "<iterations>] [--argon2id-memory <KiB>] [--argon2id-threads <n>] [--argon2id-keylen <bytes>]";
  c.short_text = "Hashes a password and writes base64";
  c.long_text = std::string(kLongText);
  c.tree_func = [](lib::cli::Command& node) {
    lib::cli::FlagSet& fs = node.flags();
    fs.String("plaintext", 'p', "", "The plaintext password");
    fs.String("algorithm", 'a', "bcrypt", "Name of the hash algorithm");
    fs.Int("bcrypt-cost", 0, 14, "Bcrypt hashing cost (only used with 'bcrypt' algorithm)");
    fs.Int("argon2id-time", 0, 1,
           "Number of iterations for Argon2id hashing. Increasing this makes the hash slower and more resistant to "
           "brute-force attacks.");
    fs.Int("argon2id-memory", 0, 47104,
           "Memory to use in KiB for Argon2id hashing. Larger values increase resistance to GPU/ASIC attacks.");
    fs.Int("argon2id-threads", 0, 1,
           "Number of CPU threads to use for Argon2id hashing. Increase for faster hashing on multi-core systems.");
    fs.Int("argon2id-keylen", 0, 32,
           "Length of the resulting Argon2id hash in bytes. Longer hashes increase security but slightly increase "
           "storage size.");
    node.run = cmd::WrapCommandFuncForTree(cmdHashPassword);
  };
  return c;
}

// Exists for its side effect: the initializer registers the command during static initialization,
// and nothing reads the value.
[[maybe_unused]] const bool kRegistered = [] {
  cmd::RegisterCommand(hashPasswordCommand());
  return true;
}();

}  // namespace

lib::Result<std::string> readPasswordLine(int fd) {
  std::string line;
  while (true) {
    char ch;
    // Reads one byte at a time so that nothing after the line feed is consumed; the second prompt
    // reads from the same descriptor.
    ssize_t n = ::read(fd, &ch, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return lib::SysErrorFromErrno("read", "standard input");
    }
    // End of input also ends the line, so "pw" without a line feed is accepted, and empty input
    // gives an empty string.
    if (n == 0) break;
    if (ch == '\n') {
      // Input with CRLF endings gives the same password: "pw\r\n" becomes "pw". A carriage return
      // elsewhere is kept.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      break;
    }
    line.push_back(ch);
  }
  return line;
}

cmd::CommandResult cmdHashPassword(const cmd::Flags& flags) {
  const std::string algorithm = flags.String("algorithm");
  std::string plaintext = flags.String("plaintext");
  const int64_t cost = flags.Int("bcrypt-cost");

  // An empty --plaintext counts as not given, so it leads to the prompt or to standard input.
  if (!plaintext.empty()) {
    lib::log::Log().Warn(
        "a password given with --plaintext can be seen by other users (process list, shell history); prefer "
        "standard input");
  } else if (::isatty(STDIN_FILENO)) {
    lib::Result<std::string> entered = promptTwice();
    if (!entered) return {1, entered.error()};
    plaintext = std::move(*entered);
  } else {
    lib::Result<std::string> line = readPasswordLine(STDIN_FILENO);
    if (!line) return {1, line.error()};
    plaintext = std::move(*line);
  }
  if (plaintext.empty()) return {1, lib::Error("plaintext is required")};

  // Both known algorithms fill this and the last branch returns, so it holds a result when it is
  // read below.
  std::optional<lib::Result<std::string>> hashed;
  if (algorithm == "bcrypt") {
    BcryptHash h;
    // The range is tested on the 64-bit value, before it is narrowed to int. 12 is passed on as
    // 12, while 3 or 32 becomes 0, for which the help text promises the default.
    h.cost = cost >= 4 && cost <= 31 ? static_cast<int>(cost) : 0;
    hashed = h.Hash(plaintext);
  } else if (algorithm == "argon2id") {
    Argon2idHash h;
    // Each maximum is that of the field the value goes into, so the casts below lose nothing;
    // threads is the narrowest, with 255.
    lib::Result<uint64_t> t = uintFlag(flags, "argon2id-time", std::numeric_limits<uint32_t>::max());
    if (!t) return {1, lib::Errorf("failed to get argon2id time parameter: %w", t.error())};
    lib::Result<uint64_t> m = uintFlag(flags, "argon2id-memory", std::numeric_limits<uint32_t>::max());
    if (!m) return {1, lib::Errorf("failed to get argon2id memory parameter: %w", m.error())};
    lib::Result<uint64_t> p = uintFlag(flags, "argon2id-threads", std::numeric_limits<uint8_t>::max());
    if (!p) return {1, lib::Errorf("failed to get argon2id threads parameter: %w", p.error())};
    lib::Result<uint64_t> k = uintFlag(flags, "argon2id-keylen", std::numeric_limits<uint32_t>::max());
    if (!k) return {1, lib::Errorf("failed to get argon2id keylen parameter: %w", k.error())};
    h.time = static_cast<uint32_t>(*t);
    h.memory = static_cast<uint32_t>(*m);
    h.threads = static_cast<uint8_t>(*p);
    h.keyLen = static_cast<uint32_t>(*k);
    hashed = h.Hash(plaintext);
  } else {
    return {1, lib::Errorf("unrecognized hash algorithm: %s", algorithm)};
  }
  if (!*hashed) return {1, hashed->error()};
  cmd::writeStdout(**hashed + "\n");
  return {0, {}};
}

}  // namespace ferni::fernihttp::ferniauth
