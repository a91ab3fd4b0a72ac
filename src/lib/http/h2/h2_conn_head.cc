// The HTTP/2 connection's response heads: encoded with HPACK and split
// into HEADERS (or PUSH_PROMISE) and CONTINUATION frames, a head that
// repeats the last one reusing its block.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/same_bytes.h"
#include "lib/http/h2/h2_conn.h"

namespace ferni::lib::http::detail {

// An HPACK block may name fields by their index in the encoder's table, so equal fields are not
// enough: the table must also stand as it did when the block was made, which the count of changes
// tells. The fields must match in order too.
bool H2Conn::repeatsLastHead(const std::vector<H2Field>& fields) const {
  const RepeatHead& last = last_head_;
  if (!last.valid || last.changes != encoder_.Changes() || last.fields.size() != fields.size()) return false;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const RepeatHead::Field& a = last.fields[i];
    const H2Field& b = fields[i];
    if (a.canonical != b.canonical || !SameText(a.name, b.name) || !SameText(a.value, b.value)) return false;
  }
  return true;
}

// A block that added to the table would add again if it were sent twice, so such a head only marks
// the last one as unusable.
void H2Conn::rememberHead(const std::vector<H2Field>& fields, bool table_unchanged) {
  RepeatHead& last = last_head_;
  last.valid = table_unchanged;
  if (!table_unchanged) return;
  // Assigned over the last ones: their room is reused.
  last.fields.resize(fields.size());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    last.fields[i].name.assign(fields[i].name);
    last.fields[i].value.assign(fields[i].value);
    last.fields[i].canonical = fields[i].canonical;
  }
  last.block.assign(block_out_);
  last.changes = encoder_.Changes();
  ++last.id;
}

// Zero stands for no head. A pending table size update has to open the next block, and the stored
// bytes lack it, so it rules out a repeat as well.
bool H2Conn::CanRepeatHead(uint64_t head) const {
  return head != 0 && last_head_.valid && last_head_.id == head && last_head_.changes == encoder_.Changes() &&
         !encoder_.HasPendingUpdate();
}

// Sends the stored block without asking whether it still holds: CanRepeatHead has to be true for
// it at this point, with no head encoded in between.
void H2Conn::SubmitRepeatedResponse(H2Stream& s, bool end_stream) {
  if (s.closed || s.reset_sent || failed_) return;
  queueBlock(s.id, last_head_.block, end_stream, 0);
  headQueued(s, end_stream);
}

void H2Conn::queueHead(int32_t stream, const std::vector<H2Field>& fields, bool end_stream, int32_t promised) {
  block_out_.clear();
  if (promised != 0) {
    uint8_t id[4];
    h2::PutU32(id, static_cast<uint32_t>(promised));
    block_out_.append(reinterpret_cast<const char*>(id), 4);
  }
  // A table size signalled first changes the table: no repeat then, and
  // such a block is not kept for one.
  const uint64_t changes = encoder_.Changes();
  encoder_.BeginBlock(block_out_);
  std::string_view rest;
  if (promised == 0 && repeatsLastHead(fields)) {
    rest = last_head_.block;
  } else {
    for (const H2Field& f : fields) {
      std::string_view name = f.name;
      if (f.canonical) {
        // HTTP/2 wants field names in lower case: Content-Type goes out as content-type. The view
        // in name then points into lower_, which the next such field overwrites.
        lower_.assign(name);
        for (char& c : lower_)
          if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        name = lower_;
      }
      encoder_.Encode(block_out_, name, f.value);
    }
    if (promised == 0) rememberHead(fields, changes == encoder_.Changes());
    rest = block_out_;
  }
  queueBlock(stream, rest, end_stream, promised);
}

// END_HEADERS goes on the last frame alone: a block of two and a half times kMaxFrameSize becomes
// one HEADERS and two CONTINUATION frames, with the flag on the second of these. They are queued
// back to back because no other frame may come between them.
void H2Conn::queueBlock(int32_t stream, std::string_view rest, bool end_stream, int32_t promised) {
  const uint8_t type = promised != 0 ? h2::kPushPromise : h2::kHeaders;
  const uint8_t end = end_stream && promised == 0 ? h2::kFlagEndStream : 0;
  std::size_t k = std::min(rest.size(), h2::kMaxFrameSize);
  queueFrame(type, static_cast<uint8_t>(end | (k == rest.size() ? h2::kFlagEndHeaders : 0)), stream, rest.data(), k);
  rest.remove_prefix(k);
  while (!rest.empty()) {
    k = std::min(rest.size(), h2::kMaxFrameSize);
    queueFrame(h2::kContinuation, k == rest.size() ? h2::kFlagEndHeaders : 0, stream, rest.data(), k);
    rest.remove_prefix(k);
  }
}

}  // namespace ferni::lib::http::detail
