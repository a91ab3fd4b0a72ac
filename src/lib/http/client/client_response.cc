/*
 * Collects a response body into one string under a size limit, refusing by the declared length
 * before reading and otherwise leaving the limit to ReadAll.
 */
#include "lib/http/client/client_response.h"

#include <algorithm>
#include <cstring>

#include "lib/base/format.h"

namespace ferni::lib::http {

async::Task<Result<std::string>> ReadBodyLimited(Response& resp, int64_t limit) {
  std::string out;
  // An unknown length (-1) passes here; with limit 10, a declared 11 is refused unread.
  if (limit >= 0 && resp.content_length > limit) {
    (void)resp.body->Close();
    co_return Errorf("http: response body too large (%d bytes, limit %d)", resp.content_length, limit);
  }
  if (resp.content_length > 0) out.reserve(static_cast<std::size_t>(resp.content_length));
  Error err = co_await ReadAll(*resp.body, out, limit);
  (void)resp.body->Close();
  if (err) co_return err;
  co_return out;
}

}  // namespace ferni::lib::http
