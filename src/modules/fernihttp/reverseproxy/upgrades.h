// Upgraded (switched-protocol) exchanges: the two sides of a relayed byte
// stream, the copiers between them, WebSocket close frames, and the
// registry through which a handler closes its upgraded connections when
// its configuration is unloaded.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "lib/async/asio.h"
#include "lib/async/ctx.h"
#include "lib/async/event.h"
#include "lib/async/mutex.h"
#include "lib/async/task.h"
#include "lib/base/error.h"
#include "lib/http/body.h"
#include "lib/http/header.h"
#include "lib/http/response_writer.h"
#include "lib/log/logger.h"
#include "lib/net/conn.h"
#include "lib/time/duration.h"

namespace ferni::fernihttp::reverseproxy {

// ---- WebSocket helpers ----

// Moves Sec-Websocket-* fields to the Sec-WebSocket-* spelling that some
// WebSocket peers insist on.
void normalizeWebsocketHeaders(lib::http::Header& h);

// XORs data with the 4-byte key starting at key position pos; returns the
// position after it (mod 4). Works a machine word at a time on longer data.
int maskBytes(const std::array<uint8_t, 4>& key, int pos, std::span<char> data);
// A masking key from the system's cryptographic generator.
uint32_t newMaskKey();
// The close frame with status 1001 (going away): 4 bytes unmasked, or 8
// masked with key (its bytes least significant first).
std::string closeControlFrame(bool mask, uint32_t key = 0);

// ---- the two sides of an upgraded exchange ----

// One end of the relayed stream. Every operation runs on Executor()'s loop.
// Writes are serialized, so a close frame never lands inside another write.
class streamSide {
 public:
  virtual ~streamSide() = default;

  lib::async::Task<lib::Result<std::size_t>> Read(std::span<char> buf);
  lib::async::Task<lib::Error> Write(std::span<const char> data);
  // Whether the sending direction can be ended while receiving goes on.
  virtual bool CanCloseWrite() const = 0;
  virtual lib::async::Task<lib::Error> CloseWrite() = 0;
  // Ends the side; pending and later operations fail. Idempotent.
  void Close();
  bool closed() const { return closed_; }
  virtual boost::asio::any_io_executor Executor() const = 0;

 protected:
  virtual lib::async::Task<lib::Result<std::size_t>> read(std::span<char> buf) = 0;
  virtual lib::async::Task<lib::Error> write(std::span<const char> data) = 0;
  virtual void close() = 0;

 private:
  lib::async::AsyncMutex writeMu_;
  bool closed_ = false;
};

// A taken-over connection (the client's, or the upstream's).
class connSide final : public streamSide {
 public:
  explicit connSide(lib::net::ConnPtr conn) : conn_(std::move(conn)) {}
  bool CanCloseWrite() const override { return true; }
  lib::async::Task<lib::Error> CloseWrite() override;
  boost::asio::any_io_executor Executor() const override { return conn_->Executor(); }

 protected:
  lib::async::Task<lib::Result<std::size_t>> read(std::span<char> buf) override;
  lib::async::Task<lib::Error> write(std::span<const char> data) override;
  void close() override { conn_->Close(); }

 private:
  lib::net::ConnPtr conn_;
};

// The client's side of a WebSocket that came as an extended CONNECT stream:
// reads come from the request body, writes go to the response and are
// flushed at once. The stream only ends with the response, so the sending
// direction cannot be ended alone.
class h2ReadWriteCloser final : public streamSide {
 public:
  h2ReadWriteCloser(lib::http::BodyPtr body, lib::http::ResponseWriter& w, boost::asio::any_io_executor ex);
  bool CanCloseWrite() const override { return false; }
  lib::async::Task<lib::Error> CloseWrite() override;
  boost::asio::any_io_executor Executor() const override { return ex_; }

 protected:
  lib::async::Task<lib::Result<std::size_t>> read(std::span<char> buf) override;
  lib::async::Task<lib::Error> write(std::span<const char> data) override;
  void close() override;

 private:
  lib::http::BodyPtr body_;
  lib::http::ResponseWriter* w_;
  boost::asio::any_io_executor ex_;
  // Ends with close(), cutting a read or write that waits on the client.
  lib::async::Ctx closeCtx_;
  lib::async::CancelFunc cancel_;
};

// Writes the close frame to a side: unmasked toward the client, masked
// toward the upstream.
lib::async::Task<lib::Error> writeCloseControl(streamSide& side, bool mask);

// ---- copying ----

// What the copiers of one upgrade report: at most two results, and when
// both copiers have ended.
class upgradeResults {
 public:
  void push(lib::Error err);
  // The i-th result (0 or 1) once it came; nullopt when ctx ends first.
  lib::async::Task<std::optional<lib::Error>> wait(int i, lib::async::Ctx ctx);
  // Resumes when both copiers have ended.
  lib::async::Task<void> waitAll() { co_await all_.Wait(); }

 private:
  std::mutex mu_;
  int count_ = 0;
  lib::Error results_[2];
  lib::async::Event got_[2];
  lib::async::Event all_;
};

// Copies from `from` to `to` until from ends or fails, then reports: the
// copy's error, or after a clean end the result of ending to's sending
// direction ("hijacked connection copy complete" when it cannot).
lib::async::Task<void> copyStream(std::shared_ptr<streamSide> from, std::shared_ptr<streamSide> to,
                                  size_t bufferSize, std::shared_ptr<upgradeResults> results);

// ---- the registry ----

// Upgraded connections of one handler. Closing writes the goodbyes outside
// the registry's lock, each within a short deadline, so a stalled peer
// cannot hold up a reload.
class connectionRegistry final : public std::enable_shared_from_this<connectionRegistry> {
 public:
  using GracefulClose = std::function<lib::async::Task<lib::Error>()>;

  explicit connectionRegistry(lib::log::Logger logger) : logger_(std::move(logger)) {}

  // Enters conn; the returned operation removes it again.
  std::function<void()> registerConnection(std::shared_ptr<streamSide> conn, GracefulClose gracefulClose);
  // Says goodbye to and closes every registered connection; the first
  // error met. Off the event loops it waits for the goodbyes; on a loop it
  // starts them and returns.
  lib::Error closeConnections();
  lib::async::Task<lib::Error> closeConnectionsAsync();
  // At once with no delay; otherwise after it (unless every connection
  // ends first).
  lib::Error cleanupConnections(lib::Duration delay);

  size_t size();
  bool closeTimerPending();

  // How long one goodbye may take.
  static constexpr std::chrono::seconds kGoodbyeTimeout{1};

 private:
  struct openConnection {
    std::shared_ptr<streamSide> conn;
    GracefulClose gracefulClose;
  };
  struct closeTimer {
    lib::async::CancelFunc cancel;
    std::atomic<bool> fired{false};
  };
  struct closeBatch;

  std::shared_ptr<closeBatch> startClosing();
  static lib::async::Task<void> goodbye(GracefulClose gracefulClose, std::shared_ptr<streamSide> conn,
                                        std::shared_ptr<closeBatch> batch);
  static lib::async::Task<void> closeAfter(std::shared_ptr<connectionRegistry> self,
                                           std::shared_ptr<closeTimer> timer, lib::async::Ctx ctx,
                                           lib::Duration delay);

  lib::log::Logger logger_;
  std::mutex mu_;
  std::map<const streamSide*, openConnection> connections_;
  std::shared_ptr<closeTimer> closeTimer_;
};

}  // namespace ferni::fernihttp::reverseproxy
