/*
 * Marks connection errors with a payload that tells whether a request may be tried again, and
 * keeps a process-wide, mutex-guarded table of protocol factories.
 */
#include "lib/http/client/client_conn.h"

#include <map>
#include <mutex>

namespace ferni::lib::http {

namespace {

// Both kinds of error share this type, so an unsent error also passes IsRetryableConnError.
struct RetryablePayload final : ErrorPayload {
  bool unsent = false;
};

struct Registry {
  std::mutex mu;
  std::map<std::string, ClientProtocolFactory, std::less<>> factories;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

Error RetryableConnError(Error cause) {
  // Copied first, because cause is moved from in the call below.
  std::string msg = cause.message();
  return Error::WithPayload(std::move(msg), RetryablePayload{}, std::move(cause));
}

bool IsRetryableConnError(const Error& err) { return As<RetryablePayload>(err) != nullptr; }

bool ReplayableRequest(const Request& req) {
  // A body can be read only once, so not even an idempotency key makes such a request replayable.
  if (req.body.get() != NoBody().get() && req.content_length != 0) return false;
  return IsSafeMethod(req.method.empty() ? std::string_view("GET") : std::string_view(req.method)) ||
         req.header.Has("Idempotency-Key") || req.header.Has("X-Idempotency-Key");
}

Error UnsentConnError(Error cause) {
  std::string msg = cause.message();
  RetryablePayload p;
  p.unsent = true;
  return Error::WithPayload(std::move(msg), p, std::move(cause));
}

bool IsUnsentConnError(const Error& err) {
  const auto* p = As<RetryablePayload>(err);
  return p != nullptr && p->unsent;
}

void RegisterClientProtocol(std::string_view protocol, ClientProtocolFactory factory) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  // A later registration under the same name replaces the earlier one.
  r.factories.insert_or_assign(std::string(protocol), std::move(factory));
}

ClientProtocolFactory FindClientProtocol(std::string_view protocol) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.factories.find(protocol);
  // Returns a copy, so the caller runs the factory without holding the lock; an unknown protocol
  // gives an empty function.
  return it == r.factories.end() ? ClientProtocolFactory() : it->second;
}

}  // namespace ferni::lib::http
