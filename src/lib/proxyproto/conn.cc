/*
 * Strips a PROXY protocol header off the start of a connection and reports the addresses it
 * carries. The first read, or a timer if nobody reads in time, settles whether there is a header,
 * and the policy then decides between failing and going on. Bytes read while looking that turned
 * out not to be a header are handed to the reader first; after that reads go straight to the
 * connection below. The listener picks a policy per connection and wraps it accordingly.
 */
#include "lib/proxyproto/conn.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/post.hpp>

#include "lib/async/ctx.h"
#include "lib/async/with_ctx.h"
#include "lib/net/tcp_conn.h"

namespace ferni::lib::proxyproto {

namespace {

// Indexed by the enum's value, so the order must match Policy.
constexpr std::string_view kPolicyNames[] = {"USE", "IGNORE", "REJECT", "REQUIRE", "SKIP"};

// Room for the longest part of a header that is kept: a version 1 line or
// the fixed part and unix addresses of version 2.
constexpr std::size_t kHeaderBuf = 256;
// 216 bytes are the two 108-byte unix paths, source and destination.
static_assert(kHeaderBuf >= kMaxV1Length && kHeaderBuf >= kV2FixedLength + 216);

// Whether the bytes so far commit the connection to a header: from then on
// a missing rest is a broken header, not "no header".
bool committed(std::string_view data) {
  // A shorter prefix does not commit: a peer that sends "PROX" and finishes has sent plain data.
  return (data.size() >= 6 && data.starts_with("PROXY ")) ||
         (data.size() >= kV2Signature.size() && data.starts_with(kV2Signature));
}

}  // namespace

std::string_view PolicyName(Policy p) {
  const auto i = static_cast<std::size_t>(p);
  return i < std::size(kPolicyNames) ? kPolicyNames[i] : std::string_view("?");
}

// Names must match exactly, upper case included.
std::optional<Policy> PolicyByName(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kPolicyNames); ++i)
    if (kPolicyNames[i] == name) return static_cast<Policy>(i);
  return std::nullopt;
}

// With kSkip the connection passes through from the start. A timeout of zero or less means no
// deadline and no timer, so the first read may wait for a header without limit.
ProxyConn::ProxyConn(net::ConnPtr below, Policy policy, std::chrono::nanoseconds header_timeout)
    : ForwardingConn(std::move(below)), policy_(policy) {
  if (policy_ == Policy::kSkip) {
    state_ = State::kPassing;
    return;
  }
  if (header_timeout <= std::chrono::nanoseconds::zero()) return;
  deadline_ = async::Clock::now() + std::chrono::duration_cast<async::Clock::duration>(header_timeout);
  // A reader may wait for readiness before it reads: the wait must end in
  // time even then.
  self_ = std::make_shared<ProxyConn*>(this);
  timer_.emplace(next_->Executor());
  timer_->expires_at(*deadline_);
  timer_->async_wait([self = std::weak_ptr<ProxyConn*>(self_)](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto p = self.lock(); p && *p) (*p)->onTimeout();
  });
}

ProxyConn::~ProxyConn() {
  if (self_) *self_ = nullptr;
}

// Runs the policy as if no header came: kRequire fails the connection, the others let it pass, and
// later bytes reach the reader unparsed.
void ProxyConn::onTimeout() {
  // A read in progress ends by its own deadline.
  if (state_ != State::kPending || reading_) return;
  if (Error err = applyPolicy()) {
    state_ = State::kFailed;
    err_ = std::move(err);
    // Wakes a reader parked on readiness, which then reads the failure.
    next_->Close();
    return;
  }
  state_ = State::kPassing;
}

void ProxyConn::decided() {
  if (timer_) timer_->cancel();
}

// The policy and zero timeout only serve to build the object without a timer. The state set here
// makes the first read close the connection and return err.
net::ConnPtr ProxyConn::Failed(net::ConnPtr below, Error err) {
  auto c = std::make_unique<ProxyConn>(std::move(below), Policy::kReject, std::chrono::nanoseconds(0));
  c->state_ = State::kFailed;
  c->err_ = std::move(err);
  return c;
}

async::Task<Result<std::size_t>> ProxyConn::ReadSome(std::span<char> buf) {
  if (state_ == State::kPassing) return next_->ReadSome(buf);
  return firstReads(buf);
}

async::Task<Result<std::size_t>> ProxyConn::firstReads(std::span<char> buf) {
  if (state_ == State::kPending) {
    // Keeps onTimeout from settling the state while this coroutine is suspended in the header
    // read.
    reading_ = true;
    Error err = co_await readHeader();
    reading_ = false;
    decided();
    if (!err) err = applyPolicy();
    if (err) {
      state_ = State::kFailed;
      err_ = std::move(err);
    } else {
      // Set even if nothing is held; the check below then moves on to passing.
      state_ = State::kHeld;
    }
  }
  // The failure is permanent: later reads come here again and get the same error.
  if (state_ == State::kFailed) {
    next_->Close();
    co_return err_;
  }
  if (!Buffered()) {
    state_ = State::kPassing;
    co_return co_await next_->ReadSome(buf);
  }
  // A small buffer drains the held bytes over several reads: 6 held bytes and room for 4 give 4,
  // then 2, and the second read switches to passing.
  const std::size_t n = std::min<std::size_t>(buf.size(), held_len_ - held_off_);
  std::memcpy(buf.data(), held_.data() + held_off_, n);
  held_off_ = static_cast<uint8_t>(held_off_ + n);
  if (!Buffered()) state_ = State::kPassing;
  co_return n;
}

async::Task<Error> ProxyConn::readHeader() {
  if (!deadline_) co_return co_await readHeaderBytes();
  auto [ctx, cancel] = async::WithDeadline(async::Background(), *deadline_);
  Error err = co_await async::WithCtx(ctx, readHeaderBytes());
  cancel();
  // Running out of time is not an error by itself; applyPolicy then decides whether a missing
  // header matters.
  if (err && !committed_ && ctx.Err()) co_return Error();  // nothing in time: no header
  if (err && ctx.Err()) co_return Error("proxyproto: PROXY header not complete within the timeout");
  co_return err;
}

async::Task<Error> ProxyConn::readHeaderBytes() {
  std::array<char, kHeaderBuf> buf;
  std::size_t have = 0;
  Header h;
  // Bytes that were not a header stay for the reader.
  auto hold = [&] {
    std::memcpy(held_.data(), buf.data(), have);
    held_len_ = static_cast<uint8_t>(have);
  };
  for (;;) {
    const std::string_view data(buf.data(), have);
    // Parsing restarts from the first byte each round, over everything received so far.
    const ParseResult r = Parse(data, h);
    // Must be set before the next read, since a failure or timeout there is judged by it.
    committed_ = committed(data);
    switch (r.status) {
      case ParseStatus::kNotHeader:
        hold();
        co_return Error();
      case ParseStatus::kError: co_return r.err;
      case ParseStatus::kDone: {
        // Skip the rest (version 2 TLVs) without keeping it.
        for (std::size_t left = r.size - have; left > 0;) {
          Result<std::size_t> n = co_await next_->ReadSome(std::span<char>(buf.data(), std::min(left, buf.size())));
          if (!n) co_return Is(n.error(), ErrEOF()) ? Error("proxyproto: truncated PROXY header") : n.error();
          left -= *n;
        }
        header_ = std::move(h);
        co_return Error();
      }
      case ParseStatus::kIncomplete: break;
    }
    // Parse bounds need by the header's own limits, which fit buf.
    const std::size_t want = std::min(r.need, buf.size() - have);
    Result<std::size_t> n = co_await next_->ReadSome(std::span<char>(buf.data() + have, want));
    if (!n) {
      if (committed_) co_return Is(n.error(), ErrEOF()) ? Error("proxyproto: truncated PROXY header") : n.error();
      // Held on any read failure, not just at the end of the stream, so what did arrive is not
      // lost.
      hold();
      // The peer finished before saying enough for a header: there is none.
      if (Is(n.error(), ErrEOF())) co_return Error();
      co_return n.error();
    }
    have += *n;
  }
}

Error ProxyConn::applyPolicy() {
  if (!header_) {
    if (policy_ == Policy::kRequire) return Error("proxyproto: PROXY header required but not received");
    return Error();
  }
  switch (policy_) {
    // The header is dropped here and for kIgnore, so its addresses are never reported.
    case Policy::kReject: header_.reset(); return Error("proxyproto: PROXY header not allowed from this peer");
    case Policy::kIgnore: header_.reset(); return Error();
    case Policy::kUse:
    case Policy::kRequire:
      // A header without addresses is accepted too; local_ and remote_ then stay empty and the
      // addresses of the connection below are reported.
      if (header_->HasAddresses()) {
        remote_ = header_->SourceAddr();
        local_ = header_->DestinationAddr();
      }
      return Error();
    case Policy::kSkip: break;
  }
  return Error();
}

std::string ProxyConn::LocalAddr() const { return local_.empty() ? next_->LocalAddr() : local_; }
std::string ProxyConn::RemoteAddr() const { return remote_.empty() ? next_->RemoteAddr() : remote_; }
// No handle until reads pass straight through, as using the descriptor directly would miss held
// bytes or run into the header.
int ProxyConn::NativeHandle() const { return state_ == State::kPassing ? next_->NativeHandle() : -1; }

namespace {

// Adds readiness waiting when the connection below has it. Held bytes have already left the
// connection below, which might never signal for them, so they count as readable at once.
class WaitableProxyConn final : public ProxyConn, public net::ReadinessWaiter {
 public:
  WaitableProxyConn(net::ReadinessWaiter& below_waiter, net::ConnPtr below, Policy policy,
                    std::chrono::nanoseconds timeout)
      : ProxyConn(std::move(below), policy, timeout), below_(&below_waiter) {}

  async::Task<Error> WaitReadable() override {
    if (Buffered()) return readyNow();
    return below_->WaitReadable();
  }
  async::Task<Error> WaitReadableUntilCut(boost::asio::cancellation_slot cut) override {
    if (Buffered()) return readyNow();
    return below_->WaitReadableUntilCut(cut);
  }
  async::Task<Error> WaitWritable() override { return below_->WaitWritable(); }
  void OnReadable(std::function<void(Error)> fn) override {
    if (Buffered()) {
      // Posted rather than called, so fn does not run inside OnReadable itself.
      boost::asio::post(Executor(), [fn = std::move(fn)] { fn(Error()); });
      return;
    }
    below_->OnReadable(std::move(fn));
  }

 private:
  static async::Task<Error> readyNow() { co_return Error(); }
  net::ReadinessWaiter* below_;  // owned by the connection below
};

}  // namespace

net::ConnPtr NewConn(net::ConnPtr below, Policy policy, std::chrono::nanoseconds header_timeout) {
  // Moving the unique_ptr leaves the object where it is, so the waiter found here stays valid
  // inside the wrapper that owns it.
  if (auto* waiter = dynamic_cast<net::ReadinessWaiter*>(below.get()))
    return std::make_unique<WaitableProxyConn>(*waiter, std::move(below), policy, header_timeout);
  return std::make_unique<ProxyConn>(std::move(below), policy, header_timeout);
}

Listener::Listener(std::shared_ptr<net::Listener> inner, PolicyFunc policy, std::chrono::nanoseconds header_timeout)
    : inner_(std::move(inner)), policy_(std::move(policy)), timeout_(header_timeout) {}

// The inner listener wraps first, so the policy sees the addresses its connection reports. Without
// a policy function a header is used if present.
net::ConnPtr Listener::WrapConn(net::ConnPtr conn) {
  conn = inner_->WrapConn(std::move(conn));
  Policy policy = Policy::kUse;
  if (policy_) {
    Result<Policy> p = policy_(ConnAddrs{inner_->Addr().network, conn->RemoteAddr(), conn->LocalAddr()});
    // A policy that cannot decide fails this connection, not the listener.
    if (!p) return ProxyConn::Failed(std::move(conn), p.error());
    policy = *p;
  }
  // Handed back unwrapped, which saves the extra layer.
  if (policy == Policy::kSkip) return conn;
  return NewConn(std::move(conn), policy, timeout_);
}

}  // namespace ferni::lib::proxyproto
