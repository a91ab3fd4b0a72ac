// Request and reply bodies of the admin endpoint's configuration routes:
// whole documents, read into pooled buffers and bounded in size.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/async/task.h"
#include "lib/base/error.h"
#include "lib/http/request.h"
#include "lib/http/response_writer.h"

namespace ferni {

// Larger request bodies are refused with 413.
inline constexpr int64_t kMaxAdminRequestBody = int64_t{100} << 20;

// Reusable byte buffers, safe for concurrent use. A buffer comes back emptied;
// very large ones are freed rather than kept, so one big upload does not pin
// its memory for the life of the process.
class BufferPool {
 public:
  class Lease {
   public:
    Lease(BufferPool& pool, std::unique_ptr<std::string> buf) : pool_(&pool), buf_(std::move(buf)) {}
    Lease(Lease&& other) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (buf_) pool_->put(std::move(buf_));
    }
    std::string& operator*() const { return *buf_; }
    std::string* operator->() const { return buf_.get(); }

   private:
    BufferPool* pool_;
    std::unique_ptr<std::string> buf_;
  };

  // An empty buffer, back into the pool when the lease ends.
  Lease Get();

 private:
  void put(std::unique_ptr<std::string> buf);

  std::mutex mu_;
  std::vector<std::unique_ptr<std::string>> free_;
};

// The pools of the configuration API: reply bodies of GET, request bodies of
// changes.
BufferPool& adminResponseBuffers();
BufferPool& adminRequestBuffers();

// Reads r's whole body into out. More than limit bytes: an APIError with 413
// and the connection closes after the reply (the rest is never read); any
// other read failure: 400. Both read "reading request body: ...".
lib::async::Task<lib::Error> readAdminRequestBody(lib::http::ResponseWriter& w, lib::http::Request& r,
                                                  std::string& out, int64_t limit = kMaxAdminRequestBody);

// Whether a "Cache-Control" value of r lists must-revalidate: the client
// asks for the configuration to be reloaded even when it is unchanged.
bool forceReloadRequested(const lib::http::Request& r);

}  // namespace ferni
