/*
 * A RequestStateHandle takes a RequestState from the thread's pool, or makes one, and hangs it on
 * the request. The free functions then reach it through the request's extension pointer or through
 * a cell carried in its context. Variables, replacer and context are built at first use and kept
 * until Reset, which runs when the handle goes. A field that Reset leaves alone carries its value
 * over to the next request.
 */
#include "modules/fernihttp/request_state.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "lib/time/clock.h"


namespace ferni::fernihttp {

const lib::async::Key<RequestStateCell> kRequestStateCtxKey{"fernihttp.request_state"};

// The pointer leads into the list itself: a later Set, Delete or Clear can leave it dangling or on
// another item, so copy the value to keep it longer.
const PlaceholderValue* Vars::Find(std::string_view name) const {
  for (const Item& it : *this)
    if (it.first == name) return &it.second;
  return nullptr;
}

void Vars::Set(std::string_view name, PlaceholderValue value) {
  for (size_t i = 0; i < size_; ++i) {
    if (items_[i].first != name) continue;
    if (value.IsNull()) {
      Delete(name);
    } else {
      items_[i].second = std::move(value);
    }
    return;
  }
  // A spare slot is used before the list grows. A null value for an absent name lands here too, so
  // setting null twice first adds the name, then deletes it.
  if (size_ < items_.size()) {
    items_[size_].first.assign(name);
    items_[size_].second = std::move(value);
  } else {
    items_.emplace_back(std::string(name), std::move(value));
  }
  ++size_;
}

void Vars::Delete(std::string_view name) {
  for (size_t i = 0; i < size_; ++i) {
    if (items_[i].first != name) continue;
    // The rest keep their order; the removed item becomes the first spare.
    std::rotate(items_.begin() + static_cast<std::ptrdiff_t>(i), items_.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                items_.begin() + static_cast<std::ptrdiff_t>(size_));
    // With a, b, c and b deleted, the rotate gives a, c, b and the size drops to 2: b's string
    // stays as a spare while its value is released.
    --size_;
    items_[size_].second = PlaceholderValue();
    return;
  }
}

void Vars::Clear() {
  // Values may hold much (bodies, long texts): they go now, the names' room stays.
  for (size_t i = 0; i < size_; ++i) items_[i].second = PlaceholderValue();
  size_ = 0;
}

void RequestState::ResolveClient() {
  if (client_resolved_) return;
  // Marked done even when server or request is null; the defaults then stand, and a server
  // assigned later changes nothing. So both must be in place before the first call.
  client_resolved_ = true;
  if (server && request) {
    auto [trusted, ip] = server->determineTrustedProxy(*request);
    trusted_proxy = trusted;
    client_ip = std::move(ip);
  }
}

namespace {
bool builtInVar(std::string_view name) { return name == "trusted_proxy" || name == "client_ip" || name == "start_time"; }
}  // namespace

Vars& RequestState::vars() {
  if (!vars_made_) {
    // Names stored earlier by setVar stay ahead of these three. The flag holds until Reset, so one
    // of the three that was deleted is not made again.
    vars_made_ = true;
    ResolveClient();
    vars_.Set("trusted_proxy", trusted_proxy);
    vars_.Set("client_ip", PlaceholderValue(client_ip));
    vars_.Set("start_time", PlaceholderValue(StartTime()));
  }
  return vars_;
}

const PlaceholderValue* RequestState::findVar(std::string_view name) {
  if (!vars_made_ && !builtInVar(name)) return vars_.Find(name);
  return vars().Find(name);
}

void RequestState::setVar(std::string_view name, PlaceholderValue value) {
  // One of the three must go through vars(): stored directly, it would be overwritten when they
  // are built later.
  if (!vars_made_ && !builtInVar(name)) {
    vars_.Set(name, std::move(value));
    return;
  }
  vars().Set(name, std::move(value));
}

lib::Time RequestState::StartTime() const {
  // The time elapsed since start_mono is taken off the present wall time: 250 ms into the request,
  // the result is now minus 250 ms. Each call reads both clocks afresh.
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(lib::async::Clock::now() - start_mono);
  return lib::Now().Add(lib::Duration(-since.count()));
}

Replacer& RequestState::replacer() {
  if (!replacer_) {
    replacer_.emplace();
    addHTTPVarsToReplacer(*replacer_, *this);
  }
  return *replacer_;
}

bool RequestState::HasGroup(std::string_view group) const {
  for (std::string_view g : groups_)
    if (g == group) return true;
  return false;
}

const lib::async::Ctx& RequestState::Context() {
  if (!ctx_) {
    lib::async::Ctx base = request ? request->Context() : lib::async::Ctx();
    ctx_ = lib::async::WithValue(base, kRequestStateCtxKey, RequestStateCell(this));
    // The cell was moved into the context's chain, so its address is fetched from there; Reset has
    // to clear that very cell.
    ctx_cell_ = ctx_->Value(kRequestStateCtxKey);
  }
  return *ctx_;
}

void RequestState::Reset() {
  server = nullptr;
  request = nullptr;
  writer = nullptr;
  trusted_proxy = false;
  client_ip.clear();
  client_resolved_ = false;
  if (original_saved) {
    original.method.clear();
    original.remote_addr.clear();
    original.request_uri.clear();
    // original.url keeps its capacity: the next request that saves one
    // assigns over it.
    original_saved = false;
  }
  idle_timeouts = {};
  serve_scope = nullptr;
  handler_chain_error = {};
  vars_.Clear();
  vars_made_ = false;
  replacer_.reset();
  groups_.clear();
  extra_log_fields_.Clear();
  // (The cell lives in the context's chain: cleared before letting go.)
  if (ctx_cell_) {
    // Pairs with the acquire load in StateOf. Contexts still held elsewhere get nullptr from here
    // on, not the state of the request that takes it next.
    ctx_cell_->state.store(nullptr, std::memory_order_release);
    ctx_cell_ = nullptr;
  }
  ctx_.reset();
}

void RequestState::SaveOriginal(const lib::http::Request& r) {
  // The first save wins: if one handler turns /a into /b and another /b into /c, /a stays the
  // original.
  if (original_saved) return;
  original.method = r.method;
  original.remote_addr = r.remote_addr;
  original.request_uri = r.request_uri;
  original.url = r.url;
  original_saved = true;
}

RequestState::OriginalParts RequestState::Original(const lib::http::Request& r) const {
  if (original_saved) return {original.method, original.request_uri, original.remote_addr, original.url};
  return {r.method, r.request_uri, r.remote_addr, r.url};
}

RequestState::OriginalParts OriginalOf(const RequestState* st, const lib::http::Request& r) {
  return st ? st->Original(r) : RequestState::OriginalParts{r.method, r.request_uri, r.remote_addr, r.url};
}

// The cast is unchecked: extension must be null or point to a RequestState, and the result is good
// only while the handle lives.
RequestState* StateOf(const lib::http::Request& r) { return static_cast<RequestState*>(r.extension); }

RequestState* StateOf(const lib::async::Ctx& ctx) {
  const RequestStateCell* cell = ctx.Value(kRequestStateCtxKey);
  return cell ? cell->state.load(std::memory_order_acquire) : nullptr;
}

namespace {

// States are reused on the thread that served their last request: a
// connection stays on one loop, so most requests find one here.
struct StatePool {
  std::vector<RequestState*> free;
  ~StatePool() {
    for (RequestState* s : free) delete s;
  }
};
thread_local StatePool t_pool;
constexpr size_t kMaxPooled = 256;

}  // namespace

RequestStateHandle::RequestStateHandle(lib::http::Request& r) {
  if (!t_pool.free.empty()) {
    state_ = t_pool.free.back();
    t_pool.free.pop_back();
  } else {
    state_ = new RequestState;
  }
  // The state keeps r's address, so r must not move while the handle lives; the handle itself may.
  state_->request = &r;
  r.extension = state_;
}

RequestStateHandle::~RequestStateHandle() {
  // A moved-from handle has nothing to give back. Otherwise the state joins the pool of the thread
  // running this destructor, or is freed once 256 are spare.
  if (!state_) return;
  state_->Reset();
  if (t_pool.free.size() < kMaxPooled) {
    t_pool.free.push_back(state_);
  } else {
    delete state_;
  }
}

void SetVar(const lib::http::Request& r, std::string_view name, PlaceholderValue value) {
  if (RequestState* st = StateOf(r)) st->setVar(name, std::move(value));
}

void SetVar(const lib::async::Ctx& ctx, std::string_view name, PlaceholderValue value) {
  if (RequestState* st = StateOf(ctx)) st->setVar(name, std::move(value));
}

const PlaceholderValue* GetVar(const lib::http::Request& r, std::string_view name) {
  RequestState* st = StateOf(r);
  return st ? st->findVar(name) : nullptr;
}

Replacer* GetReplacer(const lib::http::Request& r) {
  RequestState* st = StateOf(r);
  return st ? &st->replacer() : nullptr;
}

RequestServer* GetServer(const lib::http::Request& r) {
  RequestState* st = StateOf(r);
  return st ? st->server : nullptr;
}

// ---- request log contexts (extra_log_fields.h) ----

RequestSlogContext::RequestSlogContext(const lib::http::Request& r)
    : ctx_(StateOf(r) ? StateOf(r)->Context() : r.Context()) {}

ExtraLogFields* ExtraLogFieldsOf(const lib::log::SlogContext& ctx) {
  const auto* rc = dynamic_cast<const RequestSlogContext*>(&ctx);
  if (!rc) return nullptr;
  RequestState* st = StateOf(rc->ctx());
  return st ? &st->extra_log_fields() : nullptr;
}

}  // namespace ferni::fernihttp
