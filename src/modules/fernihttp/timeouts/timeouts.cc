/*
 * Puts idle deadlines and minimum rates around the rest of a route. ServeHTTP looks in the
 * request's state for an idle reader and writer that are already installed. Where there is one,
 * its rule is overridden in place; otherwise the body or the response writer is wrapped in a new
 * one, which is also entered in the state. A guard object in the coroutine frame reverts these
 * changes once the next handler has finished, failed or thrown. The settings come from the public
 * fields, which the directive parser or the JSON config fills.
 */
#include "modules/fernihttp/timeouts/timeouts.h"

#include <algorithm>
#include <memory>

#include "ferni/context.h"
#include "ferniconfig/httpfernifile/directives.h"
#include "lib/base/byte_size.h"
#include "lib/base/strconv.h"
#include "lib/time/duration.h"
#include "modules/fernihttp/idle_timeouts.h"
#include "modules/fernihttp/request_state.h"

namespace ferni::fernihttp::timeouts {
namespace {

// A missing body has two forms, a null pointer and the shared NoBody object, which is recognized
// by its address. Neither has anything to read, so no reader is put over them.
bool hasBody(const lib::http::Request& r) { return r.body && r.body.get() != lib::http::NoBody().get(); }

}  // namespace

FERNI_REGISTER_MODULE(Timeouts);
FERNI_REGISTER_HANDLER_DIRECTIVE("timeouts", Timeouts);

ModuleInfo Timeouts::FerniModule() const { return MakeModuleInfo<Timeouts>("http.handlers.timeouts"); }

lib::Error Timeouts::Provision(Context& ctx) {
  logger_ = ctx.Logger(this);
  return {};
}

lib::async::Task<lib::Error> Timeouts::ServeHTTP(lib::http::ResponseWriter& w, lib::http::Request& r,
                                                 Handler& next) {
  // Rates and the chunk size have no effect by themselves: with both timeouts at zero or below,
  // the request passes through untouched.
  if (read_timeout <= 0 && write_timeout <= 0) co_return co_await next.ServeHTTP(w, r);

  RequestState* st = StateOf(r);
  // This is a copy, so it still holds the earlier pointers after the state is changed below.
  // Without a state both are null, and new wrappers are used but entered nowhere.
  const IdleTimeouts pair = st ? st->idle_timeouts : IdleTimeouts{};
  const IdleTime now = lib::async::CoarseNow();
  const lib::log::Logger* logger = logger_ ? &*logger_ : nullptr;

  // What this handler changed, undone on every way out in this order: the
  // new writer, the overridden writer, the new reader, the overridden reader.
  struct Undo {
    RequestState* st = nullptr;
    IdleTimeouts prev_pair;
    bool pair_replaced = false;
    std::optional<IdleTimeoutWriter> new_writer;
    std::optional<IdleTimeoutWriter::Restore> writer_restore;
    std::shared_ptr<IdleTimeoutReader> new_reader;
    std::optional<IdleTimeoutReader::Restore> reader_restore;
    ~Undo() {
      if (new_writer) new_writer->HandlerDone();
      if (writer_restore) (*writer_restore)();
      if (new_reader) new_reader->HandlerDone();
      if (reader_restore) (*reader_restore)();
      // The state must stop pointing at new_writer before the members are destroyed, which happens
      // right after this body.
      if (pair_replaced) st->idle_timeouts = prev_pair;
    }
  } undo;

  if (read_timeout > 0 && hasBody(r)) {
    if (pair.reader) {
      undo.reader_restore.emplace(pair.reader->Override(lib::Duration(read_timeout), read_min_rate));
    } else {
      undo.new_reader = std::make_shared<IdleTimeoutReader>(
          r.body, w, IdleDeadline{now, lib::Duration(read_timeout), read_min_rate, IdleTime{}}, logger,
          /*drain_deadline=*/r.IsH1() && r.content_length != 0, /*clear_between_reads=*/r.proto_major == 2);
      // The request shares ownership of the reader and keeps it after the guard is gone;
      // HandlerDone has been called on it by then.
      r.body = undo.new_reader;
    }
  }
  // Changes only if a new writer is made. An override works inside the writer already in place, so
  // the next handler then still gets w.
  lib::http::ResponseWriter* out = &w;
  if (write_timeout > 0) {
    if (pair.writer) {
      undo.writer_restore.emplace(pair.writer->Override(lib::Duration(write_timeout), write_min_rate, max_write_chunk));
    } else {
      out = &undo.new_writer.emplace(w, w, IdleDeadline{now, lib::Duration(write_timeout), write_min_rate, IdleTime{}},
                                     max_write_chunk, logger, /*clear_between_writes=*/r.proto_major == 2);
    }
  }
  // Overrides leave the pointers as they are, so the pair is replaced only for a new object. The
  // other half is carried over: a new reader beside a server's writer gives {new reader, old
  // writer}.
  if (st && (undo.new_reader || undo.new_writer)) {
    undo.st = st;
    undo.prev_pair = pair;
    undo.pair_replaced = true;
    st->idle_timeouts = IdleTimeouts{undo.new_reader ? undo.new_reader.get() : pair.reader,
                                     undo.new_writer ? &*undo.new_writer : pair.writer};
  }
  // Awaited here rather than handed on, so that the guard in this frame lives until the next
  // handler is done.
  co_return co_await next.ServeHTTP(*out, r);
}

lib::Error Timeouts::UnmarshalVoviridod(ferniconfig::voviridod::Dispenser& d) {
  d.Next();  // the directive's name
  while (d.NextBlock(0)) {
    const std::string sub = d.Val();
    std::vector<std::string> args = d.RemainingArgs();
    if (sub == "read_timeout" || sub == "write_timeout") {
      if (args.empty() || args.size() > 2) return d.ArgErr();
      lib::Result<lib::Duration> dur = lib::ParseDurationWithoutDays(args[0]);
      if (!dur) return d.Errf("parsing %s: %v", sub, dur.error());
      // Starts at 0 for every line, so a repeated read_timeout without a rate also clears the rate
      // set by the earlier one.
      int64_t rate = 0;
      if (args.size() == 2) {
        lib::Result<int64_t> r = lib::ParseInt(args[1]);
        if (!r) return d.Errf("parsing %s min_rate: %v", sub, r.error());
        rate = *r;
      }
      if (sub == "read_timeout") {
        read_timeout = dur->Nanoseconds();
        read_min_rate = rate;
      } else {
        write_timeout = dur->Nanoseconds();
        write_min_rate = rate;
      }
    } else if (sub == "max_write_chunk") {
      if (args.size() != 1) return d.ArgErr();
      lib::Result<uint64_t> size = lib::ParseByteSize(args[0]);
      if (!size) return d.Errf("parsing max_write_chunk: %v", size.error());
      // The parsed size is unsigned. Without the cap, a value above INT64_MAX would turn negative
      // and be taken for "not set".
      max_write_chunk = static_cast<int64_t>(std::min<uint64_t>(*size, INT64_MAX));
    } else {
      return d.Errf("unrecognized timeouts subdirective '%s'", sub);
    }
  }
  return {};
}

}  // namespace ferni::fernihttp::timeouts
