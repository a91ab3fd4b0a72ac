// Helpers for tests of connection layers: a connection that plays back
// scripted reads, and an HTTP server on loopback whose listener is wrapped
// by the layers under test.
#pragma once

#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "lib/async/runtime.h"
#include "lib/http/server.h"
#include "lib/http/tcp_listener.h"
#include "modules/fernihttp/conn_layer.h"

namespace ferni::fernihttp::testing {

// Each read returns the next scripted chunk (cut to the reader's buffer),
// then end of file; writes are kept.
class ScriptedConn final : public lib::net::Conn {
 public:
  ScriptedConn(boost::asio::any_io_executor ex, std::deque<std::string> reads)
      : ex_(std::move(ex)), reads_(std::move(reads)) {}

  lib::async::Task<lib::Result<std::size_t>> ReadSome(std::span<char> buf) override {
    if (closed_) co_return lib::Error("use of closed connection");
    if (reads_.empty()) co_return lib::ErrEOF();
    std::string& next = reads_.front();
    const std::size_t n = std::min(buf.size(), next.size());
    next.copy(buf.data(), n);
    next.erase(0, n);
    if (next.empty()) reads_.pop_front();
    co_return n;
  }
  lib::async::Task<lib::Error> Write(std::span<const std::span<const char>> data) override {
    for (auto piece : data) written_->append(piece.data(), piece.size());
    co_return lib::Error();
  }
  using Conn::Write;
  lib::async::Task<lib::Error> CloseWrite() override { co_return lib::Error(); }
  void Close() override { closed_ = true; }
  std::string LocalAddr() const override { return "127.0.0.1:1"; }
  std::string RemoteAddr() const override { return "127.0.0.1:2"; }
  boost::asio::any_io_executor Executor() const override { return ex_; }

  // What was written, readable after the connection is gone.
  std::shared_ptr<std::string> written() const { return written_; }
  bool closed() const { return closed_; }

 private:
  boost::asio::any_io_executor ex_;
  std::deque<std::string> reads_;
  std::shared_ptr<std::string> written_ = std::make_shared<std::string>();
  bool closed_ = false;
};

// Runs a task to its end on a loop of its own.
template <class T>
T RunTask(std::function<lib::async::Task<T>(boost::asio::any_io_executor)> make) {
  boost::asio::io_context io;
  std::future<T> f = boost::asio::co_spawn(io, make(io.get_executor()), boost::asio::use_future);
  io.run();
  return f.get();
}

// Reads from conn until an error, as a reader with a buf_size buffer does:
// the bytes, and the error that ended it.
struct ReadAll {
  std::string bytes;
  lib::Error err;
};
inline lib::async::Task<ReadAll> readAll(lib::net::Conn& conn, std::size_t buf_size = 4096) {
  ReadAll out;
  std::string buf(buf_size, '\0');
  for (;;) {
    lib::Result<std::size_t> n = co_await conn.ReadSome(std::span<char>(buf));
    if (!n.ok()) {
      out.err = n.error();
      co_return out;
    }
    out.bytes.append(buf, 0, *n);
  }
}

// An HTTP server on a loopback port whose listener is wrapped (by a layering
// listener) before it serves.
class LayeredServer {
 public:
  using Wrap = std::function<std::shared_ptr<LayeringListener>(std::shared_ptr<lib::net::Listener>)>;
  LayeredServer(lib::http::ServerOptions opts, const Wrap& wrap) : rt_(lib::async::RuntimeOptions{2, 2}) {
    auto l = lib::http::ListenTCP("127.0.0.1:0");
    if (!l.ok()) throw std::runtime_error(l.error().message());
    const std::string addr = (*l)->Addr().address;
    port_ = std::stoi(addr.substr(addr.rfind(':') + 1));
    server_ = lib::http::Server::New(std::move(opts));
    listener_ = wrap(std::shared_ptr<lib::net::Listener>(std::move(*l)));
    server_->ServeOnEveryLoop(rt_, *listener_);
  }
  ~LayeredServer() {
    server_->Close();
    for (int round = 0; round < 3; ++round)
      for (std::size_t i = 0; i < rt_.LoopCount(); ++i) {
        auto done = std::make_shared<std::promise<void>>();
        boost::asio::post(rt_.LoopAt(i).IoContext(), [done] { done->set_value(); });
        done->get_future().wait_for(std::chrono::seconds(1));
      }
    rt_.Stop();
    rt_.Join();
  }
  int Port() const { return port_; }

 private:
  lib::async::Runtime rt_;
  std::shared_ptr<lib::http::Server> server_;
  std::shared_ptr<lib::net::Listener> listener_;
  int port_ = 0;
};

}  // namespace ferni::fernihttp::testing
