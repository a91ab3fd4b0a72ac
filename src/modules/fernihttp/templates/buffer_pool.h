// Byte buffers reused across requests by the pages the server executes: the
// bodies the templates handler holds back and the directory listings.
#pragma once

#include <string>

namespace ferni::fernihttp::templates {

// An emptied buffer from the process-wide pool, given back when it goes out
// of scope. Safe for concurrent use; a buffer belongs to one request between
// taking and giving back.
class PooledBuffer {
 public:
  PooledBuffer();
  ~PooledBuffer();
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;

  std::string buf;
};

}  // namespace ferni::fernihttp::templates
