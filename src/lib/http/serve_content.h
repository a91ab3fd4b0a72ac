// Serving stored content: conditional requests (If-Match, If-None-Match,
// If-Modified-Since, If-Unmodified-Since, If-Range), byte ranges (one range,
// or several as multipart/byteranges), the media type by extension or by
// sniffing, and zero-copy sending of files where the connection allows.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/async/task.h"
#include "lib/fs/file.h"
#include "lib/http/body.h"
#include "lib/http/range.h"
#include "lib/http/request.h"
#include "lib/http/response_writer.h"
#include "lib/time/time.h"

namespace ferni::lib::http {

// Answers r with content (which must offer fs::ReaderAt or fs::Seeker).
// name's extension picks the Content-Type when the header has none; modtime
// (zero: unknown) gives Last-Modified and the date conditions; an "Etag"
// already in w's header takes part in the tag conditions.
async::Task<void> ServeContent(ResponseWriter& w, const Request& r, std::string_view name, const Time& modtime,
                               fs::File& content);

// What the conditional headers decided.
enum class Precondition {
  kProceed,         // serve the content
  kNotModified,     // 304 written
  kFailed,          // 412 written
};
// What the conditional headers of r decide against the Etag in w's header
// and modtime; nothing is written.
Precondition JudgePreconditions(const ResponseWriter& w, const Request& r, const Time& modtime);
// Whether the answer so judged goes without Last-Modified: a 304 whose
// entity tag names the content (none need be made for it).
bool DropsLastModified(Precondition p, const Header& h);

// What StartContent decided, for FinishContent. Small: it lives in the
// caller's coroutine frame; what few answers need is kept aside.
struct ContentPlan {
  enum class Next : uint8_t { kStatus, kError, kBody };
  // Several ranges as multipart/byteranges, or an error answer's text.
  struct Rare {
    std::vector<HTTPRange> ranges;
    std::string ctype, boundary;
    std::string error;
  };
  Next next = Next::kBody;
  bool status_written = false;
  int code = 200;
  int64_t size = 0;   // of the whole content
  HTTPRange section;  // what an answer of one part sends
  std::unique_ptr<Rare> rare;
  // Set by a caller that judged the conditions already (with the same
  // header and modtime): StartContent takes its verdict.
  std::optional<Precondition> judged;
  bool multipart() const { return rare && !rare->ranges.empty(); }
};
// ServeContent in two steps, for a caller that would rather make no
// coroutine when nothing has to wait (most small files). StartContent does
// all that needs no wait and says whether the answer is complete; when it
// is not, FinishContent, awaited with the same writer, request, content and
// plan, completes it.
bool StartContent(ResponseWriter& w, const Request& r, std::string_view name, const Time& modtime,
                  fs::File& content, ContentPlan& plan);
async::Task<void> FinishContent(ResponseWriter& w, const Request& r, fs::File& content, ContentPlan& plan);

// Evaluates the conditional headers of r against the Etag in w's header and
// modtime, writing 304 or 412 when they say so.
async::Task<Precondition> CheckPreconditions(ResponseWriter& w, const Request& r, const Time& modtime);

// Whether r's If-Range (if any) still matches, so that its Range applies.
bool IfRangeMatches(const ResponseWriter& w, const Request& r, const Time& modtime);

// A plain-text error answer: the text and a newline, with the status.
async::Task<void> WriteError(ResponseWriter& w, std::string_view text, int code);

// A reader over a section of an open file descriptor (not owned), read with
// pread; a writer that can send files sends it without copying.
// The section's bytes may also be given in memory (length of them).
class FdSection final : public Reader, public FileSection {
 public:
  // memory, when given, lies within holder's contents.
  FdSection(int fd, int64_t offset, int64_t length, std::span<const char> memory = {},
            const fs::InMemoryContents* holder = nullptr)
      : fd_(fd), offset_(offset), remaining_(length), memory_(memory), holder_(holder) {}
  async::Task<Result<std::size_t>> Read(std::span<char> buf) override;
  int Fd() const override { return fd_; }
  int64_t Offset() const override { return offset_; }
  int64_t Remaining() const override { return remaining_; }
  void Advance(int64_t n) override {
    offset_ += n;
    remaining_ -= n;
    memory_ = static_cast<uint64_t>(n) < memory_.size() ? memory_.subspan(static_cast<std::size_t>(n))
                                                        : std::span<const char>();
  }
  std::span<const char> Memory() const override { return memory_; }
  fs::ContentsHold HoldMemory() const override {
    return holder_ != nullptr && !memory_.empty() ? holder_->HoldContents() : fs::ContentsHold();
  }

 private:
  int fd_;
  int64_t offset_;
  int64_t remaining_;
  std::span<const char> memory_;
  const fs::InMemoryContents* holder_;
};

}  // namespace ferni::lib::http
