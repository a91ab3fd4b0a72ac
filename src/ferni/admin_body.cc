/*
 * Reads admin request bodies into reusable strings under a size limit. A caller leases a buffer
 * from one of two process-wide pools, and the end of the lease returns it through put, which keeps
 * or frees it. The pool's mutex guards just the free list, so a leased buffer is used without
 * locking.
 */
#include "ferni/admin_body.h"

#include <algorithm>
#include <span>

#include "ferni/config_access.h"
#include "lib/base/format.h"

namespace ferni {

namespace {

// Buffers kept for reuse: enough for a few concurrent requests, none larger
// than a big configuration.
constexpr std::size_t kMaxPooledBuffers = 8;
// 4 MiB, measured by capacity, since clearing a string usually keeps its memory.
constexpr std::size_t kMaxPooledCapacity = std::size_t{4} << 20;

}  // namespace

BufferPool::Lease BufferPool::Get() {
  std::unique_ptr<std::string> buf;
  {
    std::lock_guard lock(mu_);
    if (!free_.empty()) {
      buf = std::move(free_.back());
      free_.pop_back();
    }
  }
  if (!buf) buf = std::make_unique<std::string>();
  buf->clear();
  return Lease(*this, std::move(buf));
}

void BufferPool::put(std::unique_ptr<std::string> buf) {
  if (buf->capacity() > kMaxPooledCapacity) return;
  std::lock_guard lock(mu_);
  if (free_.size() < kMaxPooledBuffers) free_.push_back(std::move(buf));
}

BufferPool& adminResponseBuffers() {
  // Never deleted, so a lease that ends during process exit still finds its pool.
  static BufferPool* pool = new BufferPool;
  return *pool;
}

BufferPool& adminRequestBuffers() {
  static BufferPool* pool = new BufferPool;
  return *pool;
}

lib::async::Task<lib::Error> readAdminRequestBody(lib::http::ResponseWriter& w, lib::http::Request& r,
                                                  std::string& out, int64_t limit) {
  auto too_large = [&] {
    // The unread rest of the body must not be taken for the next request.
    w.Header().Set("Connection", "close");
    return MakeAPIError(413, lib::Errorf("reading request body: %v", lib::Error("http: request body too large")));
  };
  // A declared length over the limit is refused before anything is read. Bodies without one are
  // caught by the running count below.
  if (r.content_length > limit) co_return too_large();
  if (!r.body) co_return lib::Error();
  if (r.content_length > 0) out.reserve(static_cast<std::size_t>(r.content_length));

  char chunk[32768];
  for (;;) {
    lib::Result<std::size_t> n = co_await r.body->Read(std::span<char>(chunk, sizeof chunk));
    if (!n) {
      if (lib::Is(n.error(), lib::ErrEOF())) co_return lib::Error();
      co_return MakeAPIError(400, lib::Errorf("reading request body: %v", n.error()));
    }
    // Checked before appending, so out never grows past limit; a body of exactly limit bytes
    // passes.
    if (static_cast<int64_t>(out.size() + *n) > limit) co_return too_large();
    out.append(chunk, *n);
  }
}

bool forceReloadRequested(const lib::http::Request& r) { return r.header.HasToken("Cache-Control", "must-revalidate"); }

}  // namespace ferni
