// The net writer: sends a log's entries over TCP, UDP or a Unix socket.
// While the peer is unreachable, entries go to standard error and the
// connection is dialled again at most once every 10 seconds.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>

#include "ferni/logging.h"
#include "ferni/modules.h"
#include "ferniconfig/voviridod/dispenser.h"
#include "ferni/network_address.h"
#include "lib/json/record.h"
#include "lib/log/write_syncer.h"
#include "lib/time/duration.h"
#include "lib/time/time.h"

namespace ferni::logging {

class NetWriter final : public Module,
                        public Provisioner,
                        public WriterOpener,
                        public ferniconfig::voviridod::Unmarshaler {
 public:
  std::string address;
  lib::Duration dial_timeout;  // 0: no limit of its own
  bool soft_start = false;     // start even when the first dial fails

  ModuleInfo FerniModule() const override;
  Error Provision(Context& ctx) override;
  Result<WriteCloserPtr> OpenWriter() override;
  std::string String() const override { return addr_.String(); }
  std::string WriterKey() const override { return addr_.String(); }
  // net ADDRESS, then an optional block: dial_timeout D, soft_start.
  Error UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) override;

  // Where entries go while there is no connection: standard error unless a
  // test says otherwise.
  void setFallbackForTest(lib::log::WriteSyncerPtr fallback) { fallback_ = std::move(fallback); }

 private:
  NetworkAddress addr_;
  lib::log::WriteSyncerPtr fallback_;
};
FERNI_JSON_FIELDS(NetWriter, (address, "address", omitempty), (dial_timeout, "dial_timeout", omitempty),
                  (soft_start, "soft_start", omitempty));

// A connected socket, closed when its last user lets it go.
class NetConn;

// The writer the pool holds for a net writer: one connection, replaced by a
// fresh one when writing fails and a redial succeeds.
class RedialerConn final : public WriteCloser {
 public:
  static constexpr lib::Duration kRedialInterval = lib::kSecond * 10;
  // Without a dial timeout, a redial on the write path waits at most this
  // long, so that no entry waits long for a peer that does not answer.
  static constexpr lib::Duration kRedialTimeLimit = lib::kSecond * 10;

  RedialerConn(NetworkAddress addr, lib::Duration dial_timeout, lib::log::WriteSyncerPtr fallback,
               std::shared_ptr<NetConn> conn);
  ~RedialerConn() override;

  // Writes to the connection; otherwise writes to the fallback and reports
  // the fallback's result: the bytes are not claimed sent when they were
  // lost.
  Error Write(std::string_view bytes) override;
  Error Close() override;

 private:
  Error toFallback(std::string_view bytes, const Error& cause);

  const NetworkAddress addr_;
  const lib::Duration dial_timeout_;
  const lib::log::WriteSyncerPtr fallback_;
  std::shared_mutex mu_;
  std::shared_ptr<NetConn> conn_;
  lib::Time last_redial_;  // zero: never
  bool closed_ = false;
};

// Connects to the address (its host and port; the path for Unix sockets)
// within the timeout (0: the system's own limit).
Result<std::shared_ptr<NetConn>> dialNetwork(const NetworkAddress& addr, lib::Duration timeout);

}  // namespace ferni::logging
