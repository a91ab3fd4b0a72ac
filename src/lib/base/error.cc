/*
 * Builds errors as shared nodes and answers questions about them. Most constructors go through
 * make, while Lasting creates a node that is never freed. Copies of an Error point at the same
 * node, which is what sameAs compares and what lets Is recognise a sentinel under layers of
 * context. A described error starts without text, and message() asks its payload for it on first
 * use.
 */
#include "lib/base/error.h"

#include <cerrno>
#include <cctype>
#include <cstring>
#include <mutex>

namespace ferni::lib {

bool ErrorPayload::Is(const Error&) const { return false; }
std::string ErrorPayload::Describe() const { return {}; }

Error::Error(std::string message) { *this = make(std::move(message), {}, nullptr, nullptr, {}); }

Error Error::Lasting(std::string message) {
  const Node* node = new Node{std::move(message), {}, nullptr, nullptr, {}};  // never freed
  {
    // Listed where a leak checker still finds them once static destructors
    // (those of the sentinels holding them among them) have run.
    static std::mutex mu;
    // The vector is on the heap and never deleted, so no static destructor takes the list away.
    static auto* const kept = new std::vector<const Node*>();
    std::lock_guard lock(mu);
    kept->push_back(node);
  }
  Error e;
  // Pointing at the node and owning nothing: copies touch no count.
  e.node_ = std::shared_ptr<const Node>(std::shared_ptr<const Node>(), node);
  return e;
}

Error Error::Wrap(std::string message, Error cause) {
  return make(std::move(message), std::move(cause), nullptr, nullptr, {});
}

Error Error::Join(std::vector<Error> errors) {
  // Successes are dropped first, so a list holding nothing else joins to success.
  std::erase_if(errors, [](const Error& e) { return e.ok(); });
  if (errors.empty()) return {};
  std::string text;
  for (const Error& e : errors) {
    if (!text.empty()) text.push_back('\n');
    // Reading message() here puts the text of described errors together at once.
    text += e.message();
  }
  return make(std::move(text), {}, nullptr, nullptr, std::move(errors));
}

Error Error::make(std::string message, Error cause, std::shared_ptr<const ErrorPayload> payload,
                  const std::type_info* payload_type, std::vector<Error> joined, bool described) {
  auto node = std::make_shared<Node>();
  node->described = described;
  node->message = std::move(message);
  node->cause = std::move(cause);
  node->payload = std::move(payload);
  node->payload_type = payload_type;
  node->joined = std::move(joined);
  Error e;
  e.node_ = std::move(node);
  return e;
}

const std::string& Error::message() const {
  static const std::string kNil = "<nil>";
  if (!node_) return kNil;
  // Copies in several threads share this node, so call_once lets one caller write the text while
  // the others wait for it. Other nodes have their text from the start and skip the flag.
  if (node_->described) {
    const Node* n = node_.get();
    std::call_once(n->once, [n] { n->message = n->payload->Describe(); });
  }
  return node_->message;
}

Error Error::Unwrap() const { return node_ ? node_->cause : Error(); }

const std::vector<Error>& Error::joined() const {
  static const std::vector<Error> kNone;
  return node_ ? node_->joined : kNone;
}

bool Is(const Error& err, const Error& target) {
  // Two empty errors match each other; an empty one never matches a failure.
  if (!err || !target) return err.sameAs(target);
  // Each step tries identity, then the payload's own claim, then the joined errors with their
  // chains, before moving on to the cause.
  for (Error e = err; e; e = e.Unwrap()) {
    if (e.sameAs(target)) return true;
    if (const ErrorPayload* p = e.anyPayload(); p && p->Is(target)) return true;
    for (const Error& j : e.joined())
      if (Is(j, target)) return true;
  }
  return false;
}

Error WithCleanupError(const Error& first, std::string_view cleanup_context, const Error& cleanup) {
  if (!cleanup) return first;
  std::string ctx(cleanup_context);
  std::string cleanup_text = ctx.empty() ? cleanup.message() : ctx + ": " + cleanup.message();
  if (!first) return Error::Wrap(std::move(cleanup_text), cleanup);
  // Only the text of the clean-up failure survives here: Is and As can still find the first error,
  // but not the clean-up one.
  return Error::Wrap(first.message() + "; additionally, " + cleanup_text, first);
}

bool SysErrorPayload::Is(const Error& target) const {
  if (target.sameAs(ErrNotExist())) return code == ENOENT;
  // A directory that is not empty also counts as "already exists".
  if (target.sameAs(ErrExist())) return code == EEXIST || code == ENOTEMPTY;
  if (target.sameAs(ErrPermission())) return code == EACCES || code == EPERM;
  return false;
}

std::string SysErrorPayload::Describe() const {
  std::string text(op);
  if (!path.empty()) {
    text.push_back(' ');
    text += path;
  }
  char buf[256];
  // GNU strerror_r returns the text (possibly not in buf)
  const char* reason = strerror_r(code, buf, sizeof buf);
  std::string msg = reason;
  // Lowercases the first letter so the reason reads on after the colon. The cast is needed because
  // tolower is undefined for negative char values.
  if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  text += ": ";
  text += msg;
  return text;
}

// Most system errors are only classified (a missing file, a busy socket)
// and dropped; the text waits until someone reads it.
Error SysError(std::string_view op, std::string_view path, int errno_value) {
  // The payload copies op and path into its own strings, as the views may be gone by the time the
  // text is read.
  return Error::Described(SysErrorPayload(errno_value, op, path));
}

// Call it before anything else that may change errno.
Error SysErrorFromErrno(std::string_view op, std::string_view path) { return SysError(op, path, errno); }

// Each function keeps one static error, created on first call, so sentinels also work during
// static initialisation and every call returns the same identity.
#define FERNI_SENTINEL(name, text)       \
  const Error& name() {                  \
    static const Error kError = Error::Lasting(text); \
    return kError;                       \
  }
FERNI_SENTINEL(ErrNotExist, "file does not exist")
FERNI_SENTINEL(ErrExist, "file already exists")
FERNI_SENTINEL(ErrPermission, "permission denied")
FERNI_SENTINEL(ErrEOF, "EOF")
FERNI_SENTINEL(ErrUnexpectedEOF, "unexpected EOF")
FERNI_SENTINEL(ErrCanceled, "context canceled")
FERNI_SENTINEL(ErrDeadlineExceeded, "context deadline exceeded")
#undef FERNI_SENTINEL

}  // namespace ferni::lib
