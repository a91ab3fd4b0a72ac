/*
 * Turns the shared response-handling lines of a directive into handlers, in two phases. Read is
 * called per line: it stores named matchers, builds replace_status handlers at once and sets
 * handle_response blocks aside. Finalize, called after the last line, parses those blocks into
 * routes, resolves their matcher names and orders the result. Both must be given the same handlers
 * vector for that order to cover all of them.
 */
#include "modules/fernihttp/matchers/response_handlers_voviridod.h"

#include <algorithm>

#include "ferniconfig/httpfernifile/directives.h"
#include "ferniconfig/httpfernifile/subroutes.h"
#include "lib/base/strings.h"
#include "modules/fernihttp/matchers/response_matcher_voviridod.h"

namespace ferni::fernihttp {
namespace {

// The matcher a replace_status or handle_response line names.
lib::Result<ResponseMatcher> namedMatcher(const ferniconfig::voviridod::Dispenser& d,
                                          const std::map<std::string, ResponseMatcher>& matchers,
                                          const std::string& name) {
  if (!name.starts_with('@')) return d.Err("must use a named response matcher, starting with '@'");
  auto it = matchers.find(name);
  if (it == matchers.end()) return d.Errf("no named response matcher defined with name '%s'", name.substr(1));
  // Handed back as a copy, so several handlers can name the same matcher and callers can move the
  // result without emptying the map.
  return it->second;
}

}  // namespace

lib::Result<bool> ResponseHandlerLines::Read(ferniconfig::voviridod::Dispenser& d,
                                             std::vector<ResponseHandler>& handlers) {
  const std::string token = d.Val();
  if (token.starts_with('@')) {
    ferniconfig::voviridod::Dispenser segment = d.NewFromNextSegment();
    if (lib::Error err = ParseNamedResponseMatcher(segment, matchers_)) return err;
    return true;
  }
  if (token == "replace_status") {
    const std::vector<std::string> args = d.RemainingArgs();
    if (args.size() != 1 && args.size() != 2)
      return d.Err("must have one or two arguments: an optional response matcher, and a status code");
    ResponseHandler rh;
    if (args.size() == 2) {
      // Looked up at once, so the matcher has to be defined on an earlier line.
      lib::Result<ResponseMatcher> m = namedMatcher(d, matchers_, args[0]);
      if (!m) return m.error();
      rh.match = std::move(*m);
    }
    // The status code is the last argument in both forms: "replace_status 404" and "replace_status
    // @err 404".
    rh.status_code = args.back();
    // The arguments are used up here, so a further token at this nesting means a block was opened.
    if (d.NextBlock(d.Nesting()))
      return d.Err("cannot define routes for 'replace_status', use 'handle_response' instead.");
    handlers.push_back(std::move(rh));
    return true;
  }
  if (token == "handle_response") {
    segments_.push_back(d.NewFromNextSegment());
    return true;
  }
  return false;
}

lib::Error ResponseHandlerLines::Finalize(ferniconfig::httpfernifile::Helper& h,
                                          std::vector<ResponseHandler>& handlers) {
  for (ferniconfig::voviridod::Dispenser& segment : segments_) {
    // Steps onto the directive word, so that RemainingArgs starts with the argument after it.
    segment.Next();  // handle_response
    const std::vector<std::string> args = segment.RemainingArgs();
    if (args.size() > 1)
      return segment.Errf(
          "too many arguments for 'handle_response': only a single response matcher name is allowed, but got: %s",
          "[" + lib::Join(args, " ") + "]");
    ResponseHandler rh;
    if (args.size() == 1) {
      lib::Result<ResponseMatcher> m = namedMatcher(segment, matchers_, args[0]);
      if (!m) return m.error();
      rh.match = std::move(*m);
      // The block parser takes no arguments on the opening line.
      segment.DeleteN(1);
    }
    // Reading the arguments moved the cursor, and the subroute parser has to see the segment from
    // its start.
    segment.Reset();
    ferniconfig::httpfernifile::Helper sub = h.WithDispenser(segment);
    lib::Result<std::shared_ptr<MiddlewareHandler>> handler = ferniconfig::httpfernifile::ParseSegmentAsSubroute(sub);
    if (!handler) return handler.error();
    // A null handler, or one that is not a subroute, gives an empty optional and is reported
    // below.
    std::optional<ferniconfig::httpfernifile::Subroute> subroute =
        *handler ? ferniconfig::httpfernifile::subrouteOf(**handler) : std::nullopt;
    if (!subroute) return segment.Err("segment was not parsed as a subroute");
    rh.routes = std::move(subroute->routes);
    handlers.push_back(std::move(rh));
  }
  // Handlers [A, B with matcher, C, D with matcher] become [B, D, A, C]. The partition has to be
  // stable, since position decides which handler wins. Within each group, replace_status handlers
  // come before handle_response ones even when written below them, because Read has already added
  // them.
  std::stable_partition(handlers.begin(), handlers.end(),
                        [](const ResponseHandler& rh) { return rh.match.has_value(); });
  // Reached only when every block was parsed; an earlier error return keeps both members.
  matchers_.clear();
  segments_.clear();
  return {};
}

}  // namespace ferni::fernihttp
