// The buffered response writer of a server HTTP/1.x connection (internal).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "lib/http/response_writer.h"

namespace ferni::lib::http::detail {

class H1Conn;

class H1Writer final : public ResponseWriter,
                       public Unwrapper,
                       public Flusher,
                       public ReaderFrom,
                       public Hijacker,
                       public ReadDeadlineSetter,
                       public WriteDeadlineSetter,
                       public FullDuplexEnabler,
                       public Aborter {
 public:
  explicit H1Writer(H1Conn& c) : c_(&c) {}
  void Rebind(H1Conn& c) { c_ = &c; }

  lib::http::Header& Header() override { return header_; }
  async::Task<Error> WriteHeader(int status_code) override;
  // A final status is only noted; an interim one needs a write.
  std::optional<Error> WriteHeaderNow(int status_code) override;
  async::Task<Error> Write(std::span<const char> data) override;

  ResponseWriter* Unwrap() override { return nullptr; }
  async::Task<Error> Flush() override;
  async::Task<Result<int64_t>> ReadFrom(Reader& src) override;
  // A section of a file that fits the write buffer: it joins the head, and
  // both leave when the handler is done.
  std::optional<Result<int64_t>> ReadFromNow(Reader& src) override;
  // Bytes that fit the write buffer.
  std::optional<Error> WriteNow(std::span<const char> data) override;
  async::Task<Result<lib::http::Hijacked>> Hijack() override;
  Error SetReadDeadline(Deadline t) override;
  Error SetWriteDeadline(Deadline t) override;
  Error EnableFullDuplex() override {
    full_duplex_ = true;
    return {};
  }
  void Abort() override;

  void Reset(bool head_request);
  // Completes the response after the handler returned.
  async::Task<Error> Finish();
  // The same without waiting, when that can be done: true once finished
  // (err says how), false when Finish must complete it.
  bool FinishNow(Error& err);

  bool IsHijacked() const { return hijacked_; }
  bool Aborted() const { return aborted_; }
  bool Committed() const { return progress_ >= Progress::kCommitted; }
  bool CloseAfter() const { return close_after_; }
  bool ContinueSent() const { return continue_sent_; }
  // The handler reads the request body while it writes the response.
  bool FullDuplex() const { return full_duplex_; }
  async::Task<Error> SendContinue();

 private:
  // How far the response has come; each step implies the ones before.
  enum class Progress : uint8_t {
    kNothing,    // no final status yet
    kStatusSet,  // the final status is chosen; the head may still change
    kCommitted,  // the framing is fixed and the head serialized into head_
    kHeadSent,   // the head went out
  };
  bool statusSet() const { return progress_ >= Progress::kStatusSet; }
  // Takes 200 when the handler writes before it chose a status.
  void defaultStatus();
  bool bodyAllowed() const;
  void learnDeclaredLength();
  // Fixes the framing and serializes the head into head_.
  void commit(bool final, std::string_view more);
  struct HeadFacts;
  // Appends the handler's fields (without the framing ones in a final
  // head) and tells what commit needs to know of them.
  HeadFacts appendFields(std::string& out, bool final_status) const;
  // Sends the unsent head, the pending body bytes and `more`.
  // more_follows: the caller sends file bytes right after (the socket may
  // hold a small head back to share a packet with them).
  async::Task<Error> send(std::span<const char> more, bool more_follows = false);
  // Sends what the socket takes of the unsent head, the pending body bytes
  // and body (which lives only as long as the caller's call): the count of
  // pieces left in pending_ for writeRest, then sent.
  std::size_t startHeld(std::span<const char> body, Error& err);
  // The held bytes of file, with the head, without waiting.
  Result<int64_t> sendHeldNow(FileSection& file);
  // After a write of the head and the buffered body: both are gone.
  void sent(const Error& err);
  async::Task<Error> sendFile(FileSection& file, int64_t& copied);
  // Reads the rest of file into the write buffer, which has room for it.
  Result<std::size_t> readSmallFile(FileSection& file);
  // The same, counted as written (or failing the response).
  Result<int64_t> bufferSmallFile(FileSection& file);
  // The trailers after a chunked body's last chunk.
  void appendTrailers(std::string& out);
  // A body that came short of its declared length leaves the peer unable to
  // frame the next response.
  void closeIfShort();
  // Holds partial segments back while a large file goes out (or lets them
  // go), so the stream leaves in full segments whatever the reader's pace;
  // a call that changes nothing makes no system call.
  void cork(bool on);

  // What FinishNow left for Finish to send.
  static constexpr std::size_t kPendingPieces = 8;
  std::span<const char> pending_[kPendingPieces];
  std::size_t pending_count_ = 0;

  H1Conn* c_;
  lib::http::Header header_;
  std::string head_;
  int status_ = 0;
  Progress progress_ = Progress::kNothing;
  bool chunked_ = false;
  bool head_request_ = false;
  bool close_after_ = false;
  bool hijacked_ = false;
  bool aborted_ = false;
  bool continue_sent_ = false;
  bool full_duplex_ = false;
  bool corked_ = false;
  int64_t declared_len_ = -1;
  int64_t written_ = 0;
  Error failed_;
};

}  // namespace ferni::lib::http::detail
