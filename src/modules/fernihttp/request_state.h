// What the request road keeps for each request it serves: the request's
// replacer and variables, the route groups it took, the request as received,
// its extra log fields and the error its routes returned. One object per
// request, attached to the request (and shared by its copies), reused from a
// per-thread pool; the replacer and the variables are only built when
// something asks for them.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ferni/placeholder_value.h"
#include "ferni/replacer.h"
#include "lib/async/ctx.h"
#include "lib/base/error.h"
#include "lib/http/request.h"
#include "lib/http/url.h"
#include "lib/time/time.h"
#include "modules/fernihttp/extra_log_fields.h"
#include "modules/fernihttp/request_server.h"

namespace ferni::lib::http {
class ResponseWriter;
}

namespace ferni::fernihttp {

class IdleTimeoutReader;
class IdleTimeoutWriter;
struct ServeScope;

// The request as the server received it ("original_request").
struct OriginalRequest {
  std::string method;
  std::string remote_addr;
  std::string request_uri;
  lib::http::URL url;
};

// The request variables ("vars"): names to values of any kind. A request
// holds a handful, so a flat list beats a tree.
class Vars {
 public:
  // The value stored under name, or nullptr.
  const PlaceholderValue* Find(std::string_view name) const;
  // Stores value under name; a null value deletes a name that is present
  // (and is kept, as a name without value, for one that is not).
  void Set(std::string_view name, PlaceholderValue value);
  void Delete(std::string_view name);
  void Clear();

  using Item = std::pair<std::string, PlaceholderValue>;
  std::vector<Item>::const_iterator begin() const { return items_.begin(); }
  std::vector<Item>::const_iterator end() const { return items_.begin() + static_cast<std::ptrdiff_t>(size_); }
  size_t size() const { return size_; }

 private:
  // Items past size_ are spare: the next request's names reuse their room.
  std::vector<Item> items_;
  size_t size_ = 0;
};

// The idle-deadline wrappers of the request, when installed ("idle_timeouts").
struct IdleTimeouts {
  IdleTimeoutReader* reader = nullptr;
  IdleTimeoutWriter* writer = nullptr;
};

struct RequestStateCell;

class RequestState final : public lib::http::RequestExtension {
 public:
  RequestState() = default;
  RequestState(const RequestState&) = delete;
  RequestState& operator=(const RequestState&) = delete;

  // The server serving the request ("server"); null in a bare test request.
  RequestServer* server = nullptr;
  // The request and writer the placeholders read: the road's, or the copy
  // that error routes run with.
  lib::http::Request* request = nullptr;
  lib::http::ResponseWriter* writer = nullptr;

  // When the request started, on the monotonic clock.
  lib::async::Clock::time_point start_mono;
  // The same moment on the wall clock ("start_time"), worked out when asked:
  // most requests never ask, and reading the clock costs.
  lib::Time StartTime() const;

  // The client address behind trusted proxies: "trusted_proxy", "client_ip",
  // worked out by ResolveClient (once per request).
  bool trusted_proxy = false;
  std::string client_ip;
  void ResolveClient();

  // The request as received. Saved by the first handler that changes the
  // method, URI or URL (SaveOriginal), since most requests never change:
  // until then the request itself is all of it and `original` is empty.
  OriginalRequest original;
  bool original_saved = false;
  void SaveOriginal(const lib::http::Request& r);
  // The received method, URI, address and URL, saved or not (r: the
  // request now).
  struct OriginalParts {
    std::string_view method;
    std::string_view request_uri;
    std::string_view remote_addr;
    const lib::http::URL& url;
  };
  OriginalParts Original(const lib::http::Request& r) const;
  IdleTimeouts idle_timeouts;
  // What the server keeps while it serves the request in steps.
  ServeScope* serve_scope = nullptr;
  // The error the primary routes returned, while error routes run
  // ("handler_chain_error").
  lib::Error handler_chain_error;

  // The request's variables: start with "trusted_proxy", "client_ip" and
  // "start_time" the first time anything reads or writes them.
  Vars& vars();
  // One variable, for reading: the three above are made when asked for;
  // other names need nothing made.
  const PlaceholderValue* findVar(std::string_view name);
  // Stores one variable: setting one of the three makes them first; other
  // names go in as they are (so that setting one costs no address parse).
  void setVar(std::string_view name, PlaceholderValue value);
  // The request's replacer, made with the HTTP placeholders on first use.
  Replacer& replacer();
  bool HasReplacer() const { return replacer_.has_value(); }
  ExtraLogFields& extra_log_fields() { return extra_log_fields_; }

  // Route groups taken by this request ("route_group"); names point into
  // compiled routes, which outlive their requests.
  bool HasGroup(std::string_view group) const;
  void AddGroup(std::string_view group) { groups_.push_back(group); }

  // The request's context carrying this state (for loggers and code that
  // only sees a context); made once per request.
  const lib::async::Ctx& Context();

  // Back to a fresh state, keeping allocated capacity.
  void Reset();

 private:
  // Kept between requests for its capacity; made_ says whether this
  // request's variables exist yet.
  Vars vars_;
  bool vars_made_ = false;
  bool client_resolved_ = false;
  std::optional<Replacer> replacer_;
  std::vector<std::string_view> groups_;
  ExtraLogFields extra_log_fields_;
  std::optional<lib::async::Ctx> ctx_;
  // What contexts made by Context() point through: cleared when the request
  // ends, so a context kept longer finds no state instead of a reused one.
  const RequestStateCell* ctx_cell_ = nullptr;
};

// What contexts made by RequestState::Context carry: the state, while its
// request lasts.
struct RequestStateCell {
  explicit RequestStateCell(RequestState* s) : state(s) {}
  RequestStateCell(RequestStateCell&& o) noexcept : state(o.state.load(std::memory_order_relaxed)) {}
  mutable std::atomic<RequestState*> state;
};

// The state of a request served by the HTTP app (through its copies too), or
// nullptr for a request that came some other way.
RequestState* StateOf(const lib::http::Request& r);
// The request as received, through its state when there is one (st may be
// null: then r is all of it).
RequestState::OriginalParts OriginalOf(const RequestState* st, const lib::http::Request& r);

// The context key under which RequestState::Context carries the state.
extern const lib::async::Key<RequestStateCell> kRequestStateCtxKey;
// The state a context carries, or nullptr (also once its request ended).
RequestState* StateOf(const lib::async::Ctx& ctx);

// Owns a request's state: taken from the calling thread's pool and attached
// to the request; given back (reset) when the handle goes.
class RequestStateHandle {
 public:
  RequestStateHandle() = default;
  // A fresh state attached to r.
  explicit RequestStateHandle(lib::http::Request& r);
  ~RequestStateHandle();
  RequestStateHandle(RequestStateHandle&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  RequestStateHandle& operator=(RequestStateHandle&&) = delete;
  RequestStateHandle(const RequestStateHandle&) = delete;

  RequestState* get() const { return state_; }
  RequestState* operator->() const { return state_; }

 private:
  RequestState* state_ = nullptr;
};

// In the request's variables, stores value under name; a null value deletes
// a present name (see Vars::Set). Does nothing for a request without state,
// or for a context that carries none.
void SetVar(const lib::http::Request& r, std::string_view name, PlaceholderValue value);
void SetVar(const lib::async::Ctx& ctx, std::string_view name, PlaceholderValue value);
// The variable, or nullptr.
const PlaceholderValue* GetVar(const lib::http::Request& r, std::string_view name);
// The request's replacer, or nullptr for a request without state.
Replacer* GetReplacer(const lib::http::Request& r);
// The server serving the request, or nullptr.
RequestServer* GetServer(const lib::http::Request& r);

// Adds the request family of placeholders ("http.request.method", ...) to a
// request's replacer: answers from state.request and state.writer at each
// lookup.
void addHTTPVarsToReplacer(Replacer& repl, RequestState& state);

}  // namespace ferni::fernihttp
