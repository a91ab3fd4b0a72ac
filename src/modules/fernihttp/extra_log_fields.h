// Log fields that handlers attach to a request; the access log entry and
// every record that modules log through the structured-logging interface
// with the request's context carry them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/async/ctx.h"
#include "lib/log/core.h"
#include "lib/log/field.h"
#include "lib/log/slog.h"

namespace ferni::lib::http {
class Request;
}

namespace ferni::fernihttp {

class ExtraFieldsSlogHandler;

// One per request. The request's own task changes and reads the fields;
// module records written with the request's context from other tasks read
// them (and the handler cache) under the lock.
class ExtraLogFields {
 public:
  // Appends a field (a key may then occur twice). The field is copied into
  // storage of its own.
  void Add(const lib::log::Field& f);
  // Replaces the first field whose key is the same bytes, or appends.
  void Set(const lib::log::Field& f);

  // The fields in order. Only for the request's own task, the one that
  // calls Add and Set.
  std::span<const lib::log::Field> fields() const { return fields_; }

  // The request's form of a module's structured-log handler: built from the
  // current fields on first use, then reused until the fields change.
  lib::log::SlogHandlerPtr handlerFor(const ExtraFieldsSlogHandler& wrapper);

  // Back to empty for the next request, keeping capacity.
  void Clear();

 private:
  // A module that derives a handler per record would grow the cache without
  // end; past this many entries it starts over.
  static constexpr size_t kMaxCachedHandlers = 16;

  mutable std::mutex mu_;  // guards changes of fields_ and all of handlers_
  // Set before anything is added, so that clearing a state nobody touched
  // (most requests) takes no lock.
  std::atomic<bool> used_{false};
  std::vector<lib::log::Field> fields_;
  std::vector<std::pair<uint64_t, lib::log::SlogHandlerPtr>> handlers_;  // wrapper ID -> handler
};

// What a record is logged with when it belongs to a request: the request's
// context (the one that carries its state). Modules pass it to the
// structured logger's *Context methods.
class RequestSlogContext final : public lib::log::SlogContext {
 public:
  explicit RequestSlogContext(lib::async::Ctx ctx) : ctx_(std::move(ctx)) {}
  // The context of r's state, or r's own context for a request without one.
  explicit RequestSlogContext(const lib::http::Request& r);
  const lib::async::Ctx& ctx() const { return ctx_; }

 private:
  lib::async::Ctx ctx_;
};

// The request's extra fields reachable from a record's context, or nullptr.
ExtraLogFields* ExtraLogFieldsOf(const lib::log::SlogContext& ctx);

// Wraps a module's structured-log handler: records written with a request's
// context go through a handler that carries the request's extra fields
// (and a stack trace from error level on); other records go to the wrapped
// handler unchanged.
class ExtraFieldsSlogHandler final : public lib::log::SlogHandler {
 public:
  ExtraFieldsSlogHandler(lib::log::SlogHandlerPtr default_handler, lib::log::CorePtr core, std::string module_id,
                         std::string group = {}, std::vector<lib::log::Field> attrs = {});

  bool Enabled(const lib::log::SlogContext& ctx, lib::log::SlogLevel level) const override;
  lib::Error Handle(const lib::log::SlogContext& ctx, const lib::log::SlogRecord& record) const override;
  lib::log::SlogHandlerPtr WithAttrs(std::span<const lib::log::Field> attrs) const override;
  // The new name replaces the group rather than nesting under it.
  lib::log::SlogHandlerPtr WithGroup(std::string_view name) const override;

  // Never reused by another wrapper, so it keys the per-request caches.
  uint64_t id() const { return id_; }
  // The per-request handler over these fields.
  lib::log::SlogHandlerPtr build(std::span<const lib::log::Field> fields) const;

 private:
  lib::log::SlogHandlerPtr default_;
  lib::log::CorePtr core_;
  std::string module_id_;
  std::string group_;
  std::vector<lib::log::Field> attrs_;  // owned copies
  uint64_t id_;
};

// The factory registered with the core at process start.
lib::log::SlogHandlerPtr NewExtraFieldsSlogHandler(lib::log::SlogHandlerPtr handler, const lib::log::CorePtr& core,
                                                   std::string_view module_id);

}  // namespace ferni::fernihttp
