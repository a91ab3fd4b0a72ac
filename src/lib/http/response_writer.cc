/*
 * Forwards optional operations to the first writer in the chain that offers them, searching from
 * the wrapped writer inward. The search runs anew on each call, and the controller holds only a
 * pointer, so the writer must outlive it.
 */
#include "lib/http/response_writer.h"

#include "lib/http/errors.h"

namespace ferni::lib::http {

async::Task<Error> ResponseController::Flush() {
  // The outermost writer with the capability gets the call; whether those further in hear of it is
  // up to that writer.
  if (Flusher* f = FindCapability<Flusher>(*w_)) co_return co_await f->Flush();
  co_return ErrNotSupported();
}

async::Task<Result<Hijacked>> ResponseController::Hijack() {
  if (Hijacker* h = FindCapability<Hijacker>(*w_)) co_return co_await h->Hijack();
  co_return ErrNotSupported();
}

Error ResponseController::SetReadDeadline(Deadline t) {
  if (auto* s = FindCapability<ReadDeadlineSetter>(*w_)) return s->SetReadDeadline(t);
  return ErrNotSupported();
}

Error ResponseController::SetWriteDeadline(Deadline t) {
  if (auto* s = FindCapability<WriteDeadlineSetter>(*w_)) return s->SetWriteDeadline(t);
  return ErrNotSupported();
}

Error ResponseController::EnableFullDuplex() {
  if (auto* s = FindCapability<FullDuplexEnabler>(*w_)) return s->EnableFullDuplex();
  return ErrNotSupported();
}

// Aborter::Abort returns nothing, so true means only that a writer took the call.
bool ResponseController::Abort() {
  if (auto* a = FindCapability<Aborter>(*w_)) {
    a->Abort();
    return true;
  }
  return false;
}

}  // namespace ferni::lib::http
