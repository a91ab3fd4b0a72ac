// Writing a request's records: the begin record, the FCGI_PARAMS stream of
// name-value pairs and the FCGI_STDIN stream of the body. Records are
// assembled in one pooled buffer and sent whole, several to a write when
// they fit, so a small request leaves in a single write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/async/task.h"
#include "lib/base/error.h"
#include "lib/http/body.h"
#include "lib/net/conn.h"
#include "modules/fernihttp/reverseproxy/fastcgi/record.h"

namespace ferni::fernihttp::reverseproxy::fastcgi {

class streamWriter {
 public:
  streamWriter(lib::net::Conn& conn, uint16_t request_id);
  ~streamWriter();
  streamWriter(const streamWriter&) = delete;
  streamWriter& operator=(const streamWriter&) = delete;

  // One whole record of the given type (content at most kMaxWrite bytes),
  // buffered; it goes first, into the empty buffer.
  void putRecord(RecordType type, std::string_view content);
  // The stream the next bytes belong to.
  void setType(RecordType type) { type_ = type; }
  // Stream content, cut into records of at most kMaxWrite bytes.
  lib::async::Task<lib::Error> Write(std::string_view data);
  // The environment from variable `from` on as FCGI_PARAMS content: as many
  // whole pairs to a record as fit (the application reads each record's
  // pairs on their own, so every pair must fit in one: wireLen at most
  // kMaxWrite), then the empty record that ends the stream.
  lib::async::Task<lib::Error> writePairs(const envVars& env, std::size_t from = 0);
  // The same into the buffer, as far as it takes without a send: true when
  // all went (the end record too), else next is the variable to go on from.
  bool putPairs(const envVars& env, std::size_t& next);
  // Copies body into the stream up to its end; length is what it declared.
  lib::async::Task<lib::Error> copyFrom(lib::http::Reader& body, int64_t length);
  // Ends the current record and appends the empty one that ends the stream.
  void FlushStream();
  // Sends every complete record buffered.
  lib::async::Task<lib::Error> Flush();
  // The same when the socket takes it all at once (a local socket mostly
  // does); false when some is left for Flush. err is set on failure.
  bool sendNow(lib::Error& err);

 private:
  void openRecord();
  void closeRecord();
  std::size_t openContent() const { return buf_.size() - cur_ - kHeaderLen; }
  // Whether need more bytes keep one write within bounds.
  bool room(std::size_t need) const;
  // Sends what is buffered first when need more bytes would make one write
  // too large (the open record, if any, is closed first).
  lib::async::Task<lib::Error> reserve(std::size_t need);

  lib::net::Conn& conn_;
  uint16_t id_;
  RecordType type_ = RecordType::kParams;
  std::string buf_;
  // Where the open record's header sits in buf_; npos when none is open.
  std::size_t cur_ = std::string::npos;
  // Bytes of buf_ already sent by a direct write that took only part.
  std::size_t sent_ = 0;
};

}  // namespace ferni::fernihttp::reverseproxy::fastcgi
