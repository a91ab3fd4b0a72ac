/*
 * Stores a request's extra log fields and sends module log records through handlers that include
 * them. Handle finds the request's ExtraLogFields from the record's context, and handlerFor
 * returns the handler cached for that wrapper or lets build make one from the current fields.
 * Changing a field empties the cache, so the next record picks up the change.
 */
#include "modules/fernihttp/extra_log_fields.h"

#include <atomic>

#include "ferni/context.h"
#include "ferni/register.h"
#include "lib/http/request.h"

namespace ferni::fernihttp {

namespace log = lib::log;

void ExtraLogFields::Add(const log::Field& f) {
  // Copied before locking, so the lock covers only the bookkeeping.
  log::Field owned = f.Owned();
  std::lock_guard lock(mu_);
  used_.store(true);
  // Cached handlers were built from the old fields and would go on logging without this one.
  handlers_.clear();
  fields_.push_back(std::move(owned));
}

void ExtraLogFields::Set(const log::Field& f) {
  log::Field owned = f.Owned();
  std::lock_guard lock(mu_);
  used_.store(true);
  handlers_.clear();
  for (log::Field& existing : fields_)
    if (existing.key() == owned.key()) {
      // Only the first match is replaced; duplicates that Add put further back stay.
      existing = std::move(owned);
      return;
    }
  fields_.push_back(std::move(owned));
}

log::SlogHandlerPtr ExtraLogFields::handlerFor(const ExtraFieldsSlogHandler& wrapper) {
  std::lock_guard lock(mu_);
  for (const auto& [id, handler] : handlers_)
    if (id == wrapper.id()) return handler;
  // Dropping the cache costs only rebuilds, as callers hold their own pointer to a handler.
  if (handlers_.size() >= kMaxCachedHandlers) handlers_.clear();
  // A request that only logged has a cache entry too; without this mark Clear would return early
  // and leave it for the next request.
  used_.store(true);
  // Built under the lock because it reads fields_, which the request's task may be changing.
  log::SlogHandlerPtr handler = wrapper.build(fields_);
  handlers_.emplace_back(wrapper.id(), handler);
  return handler;
}

void ExtraLogFields::Clear() {
  // A change racing with this clear counts as made after it, locked or not.
  if (!used_.load()) return;
  std::lock_guard lock(mu_);
  handlers_.clear();
  fields_.clear();
  // Stored while the lock is held, as the stores of true are, so it cannot wipe out the mark of a
  // concurrent Add.
  used_.store(false, std::memory_order_relaxed);
}

namespace {

uint64_t nextWrapperID() {
  static std::atomic<uint64_t> next{1};
  // Relaxed order is enough, as only uniqueness matters.
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

ExtraFieldsSlogHandler::ExtraFieldsSlogHandler(log::SlogHandlerPtr default_handler, log::CorePtr core,
                                               std::string module_id, std::string group,
                                               std::vector<log::Field> attrs)
    : default_(std::move(default_handler)),
      core_(std::move(core)),
      module_id_(std::move(module_id)),
      group_(std::move(group)),
      attrs_(std::move(attrs)),
      id_(nextWrapperID()) {}

bool ExtraFieldsSlogHandler::Enabled(const log::SlogContext& ctx, log::SlogLevel level) const {
  return default_->Enabled(ctx, level);
}

lib::Error ExtraFieldsSlogHandler::Handle(const log::SlogContext& ctx, const log::SlogRecord& record) const {
  // handlerFor has released the lock by the time the record is handled, so writing a record does
  // not block field changes.
  if (ExtraLogFields* extra = ExtraLogFieldsOf(ctx)) return extra->handlerFor(*this)->Handle(ctx, record);
  return default_->Handle(ctx, record);
}

log::SlogHandlerPtr ExtraFieldsSlogHandler::WithAttrs(std::span<const log::Field> attrs) const {
  std::vector<log::Field> all = attrs_;
  all.reserve(attrs_.size() + attrs.size());
  // The attributes are kept twice: inside default_ for records without a request, and here for
  // build.
  for (const log::Field& a : attrs) all.push_back(a.Owned());
  return std::make_shared<ExtraFieldsSlogHandler>(default_->WithAttrs(attrs), core_, module_id_, group_,
                                                  std::move(all));
}

log::SlogHandlerPtr ExtraFieldsSlogHandler::WithGroup(std::string_view name) const {
  return std::make_shared<ExtraFieldsSlogHandler>(default_->WithGroup(name), core_, module_id_, std::string(name),
                                                  attrs_);
}

log::SlogHandlerPtr ExtraFieldsSlogHandler::build(std::span<const log::Field> fields) const {
  log::CoreSlogOptions opts;
  opts.name = module_id_;
  opts.stack_level = log::Level::kError;
  // The extra fields go into the core, ahead of the group, and so stay at the top level of the
  // record. The group is opened before the attributes are added, which puts them inside it.
  log::SlogHandlerPtr h = log::NewCoreSlogHandler(core_->With(fields), std::move(opts));
  if (!group_.empty()) h = h->WithGroup(group_);
  if (!attrs_.empty()) h = h->WithAttrs(attrs_);
  return h;
}

log::SlogHandlerPtr NewExtraFieldsSlogHandler(log::SlogHandlerPtr handler, const log::CorePtr& core,
                                              std::string_view module_id) {
  return std::make_shared<ExtraFieldsSlogHandler>(std::move(handler), core, std::string(module_id));
}

FERNI_REGISTER(RegisterSlogHandlerFactory(&NewExtraFieldsSlogHandler));

}  // namespace ferni::fernihttp
