#include "modules/fernihttp/reverseproxy/spare_request.h"

#include <vector>

namespace ferni::fernihttp::reverseproxy {
namespace {

// Under AddressSanitizer none is kept, so that a use after the end of a
// request is seen rather than hidden by reuse.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kKept = 0;
#else
constexpr std::size_t kKept = 64;
#endif

struct Spares {
  std::vector<std::unique_ptr<lib::http::Request>> free;
  ~Spares();
};
// Trivially destroyed, so still readable when a request ends after the
// thread's spares at thread exit.
thread_local bool t_gone = false;
thread_local Spares t_spares;
Spares::~Spares() { t_gone = true; }

}  // namespace

SpareRequest::SpareRequest() {
  if (!t_gone && !t_spares.free.empty()) {
    req_ = std::move(t_spares.free.back());
    t_spares.free.pop_back();
  } else {
    req_ = std::make_unique<lib::http::Request>();
  }
}

SpareRequest::~SpareRequest() {
  if (t_gone || t_spares.free.size() >= kKept) return;
  // What the next copy overwrites may stay; what it refers to goes now.
  lib::http::Request& r = *req_;
  r.body = lib::http::NoBody();
  r.tls.reset();
  r.extension = nullptr;
  r.SetContext(lib::async::Ctx());
  r.header.Clear();
  r.trailer.Clear();
  t_spares.free.push_back(std::move(req_));
}

}  // namespace ferni::fernihttp::reverseproxy
