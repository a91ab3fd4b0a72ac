/*
 * Checks each response body write against the status, the declared length and the deadline, and
 * works out the Content-Length from the same running count.
 */
#include "lib/http/body_admission.h"

#include "lib/http/decimal.h"
#include "lib/http/errors.h"
#include "lib/http/status.h"

namespace ferni::lib::http {

bool BodyAdmission::BodyAllowed() const { return StatusAllowsBody(status_); }

void BodyAdmission::LearnDeclaredLength(const Header& h) {
  std::string_view cl = h.Get("Content-Length");
  int64_t v = -1;
  declared_len_ = !cl.empty() && ParseDecimal(cl, v) ? v : -1;
}

bool BodyAdmission::EndsShort(bool head_request) const {
  return declared_len_ >= 0 && written_ < declared_len_ && BodyAllowed() && !head_request;
}

int64_t BodyAdmission::LengthToSend(bool final, bool trailers, bool head_request) const {
  if (!BodyAllowed()) return -1;
  if (declared_len_ >= 0) return declared_len_;
  // A HEAD handler that wrote nothing may simply have skipped the body, so its length stays
  // unknown rather than 0.
  if (final && !trailers && (!head_request || written_ > 0)) return written_;
  return -1;
}

Error BodyAdmission::Admit(int64_t n, const Header& h, bool committed, bool head_request,
                           async::Clock::time_point deadline, bool& send) {
  send = false;
  DefaultStatus();
  if (!BodyAllowed()) return ErrBodyNotAllowed();
  if (!committed && written_ == 0) LearnDeclaredLength(h);
  if (n <= 0) return {};
  // Checked before counting: with 10 declared and 4 written, a write of 7 would make 11, so it
  // fails and the count stays 4.
  if (declared_len_ >= 0 && written_ + n > declared_len_) return ErrContentLength();
  written_ += n;
  if (head_request) return {};
  // The bytes are already counted here, although they will not be sent.
  if (deadline != async::Clock::time_point::max() && async::Clock::now() >= deadline) return ErrIOTimeout();
  send = true;
  return {};
}

}  // namespace ferni::lib::http
