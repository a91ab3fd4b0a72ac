#include "ferniconfig/httpfernifile/route_sort.h"

#include <algorithm>
#include <climits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "lib/json/record.h"
#include "modules/fernihttp/route.h"

namespace ferni::ferniconfig::httpfernifile {

namespace {

// What the relation reads of one value.
struct SortInfo {
  enum Kind {
    kOther,     // not a route: ordered against nothing of its directive
    kPath,      // one matcher set whose path matcher holds one non-empty path
    kMatchers,  // other matchers
    kNone,      // no matchers
  };
  Kind kind = kOther;
  std::string path;
  std::string stripped;  // path without one trailing "*"
};

SortInfo infoOf(const ConfigValue& v) {
  SortInfo info;
  const auto* route = std::any_cast<fernihttp::Route>(&v.Value);
  if (!route) return info;
  if (route->match.size() == 1) {
    auto it = route->match.front().find("path");
    std::vector<std::string> paths;
    if (it != route->match.front().end() && !lib::json::Unmarshal(it->second.view(), paths) && paths.size() == 1) {
      info.path = std::move(paths.front());
    }
  }
  if (!info.path.empty()) {
    info.kind = SortInfo::kPath;
    info.stripped = info.path;
    if (info.stripped.ends_with('*')) info.stripped.pop_back();
  } else {
    info.kind = route->match.empty() ? SortInfo::kNone : SortInfo::kMatchers;
  }
  return info;
}

// Among single paths: the longer one (without its "*") first; for the same
// path the exact one before the wildcard; equal lengths in byte order. A
// lexicographic order of (-length, stripped path, full length), so a strict
// weak order; equivalent only for equal paths.
bool pathBefore(const SortInfo& a, const SortInfo& b) {
  if (a.stripped.size() != b.stripped.size()) return a.stripped.size() > b.stripped.size();
  if (a.stripped != b.stripped) return a.stripped < b.stripped;
  return a.path.size() < b.path.size();
}

bool mirrored(std::string_view directive) { return directive == "vars" || directive == "log_level"; }

bool before(bool mirror, const SortInfo& i, const SortInfo& j) {
  if (i.kind == SortInfo::kOther || j.kind == SortInfo::kOther) return false;
  const SortInfo& a = mirror ? j : i;
  const SortInfo& b = mirror ? i : j;
  if (a.kind != SortInfo::kPath || b.kind != SortInfo::kPath) {
    return a.kind != SortInfo::kNone && b.kind == SortInfo::kNone;
  }
  return pathBefore(a, b);
}

// The stable topological order of one directive's values (indices into
// infos, which are in written order). The relation's structure makes it
// cheap: values that are no routes, and the plain values of the group that
// runs first (routes with other matchers; for the mirrored directives the
// routes without matchers), are never preceded by anything; the single-path
// routes of a group are ready in path order; the second group is ready only
// once the first is done. Each step takes the earliest written ready value.
std::vector<size_t> orderOneDirective(const std::vector<SortInfo>& infos, bool mirror) {
  struct Queue {
    std::vector<size_t> items;
    size_t next = 0;
    bool done() const { return next >= items.size(); }
    size_t head() const { return items[next]; }
  };
  Queue free, first_plain, first_paths, second_plain, second_paths;
  for (size_t i = 0; i < infos.size(); i++) {
    switch (infos[i].kind) {
      case SortInfo::kOther:
        free.items.push_back(i);
        break;
      case SortInfo::kNone:
        (mirror ? first_plain : second_plain).items.push_back(i);
        break;
      case SortInfo::kMatchers:
        (mirror ? second_plain : first_plain).items.push_back(i);
        break;
      case SortInfo::kPath:
        (mirror ? second_paths : first_paths).items.push_back(i);
        break;
    }
  }
  auto by_path = [&](bool reverse) {
    return [&infos, reverse](size_t x, size_t y) {
      const SortInfo& a = infos[x];
      const SortInfo& b = infos[y];
      if (reverse ? pathBefore(b, a) : pathBefore(a, b)) return true;
      if (reverse ? pathBefore(a, b) : pathBefore(b, a)) return false;
      return x < y;
    };
  };
  std::sort(first_paths.items.begin(), first_paths.items.end(), by_path(false));
  std::sort(second_paths.items.begin(), second_paths.items.end(), by_path(true));

  std::vector<size_t> out;
  out.reserve(infos.size());
  while (out.size() < infos.size()) {
    Queue* pick = nullptr;
    auto consider = [&pick](Queue& q) {
      if (!q.done() && (!pick || q.head() < pick->head())) pick = &q;
    };
    consider(free);
    consider(first_plain);
    consider(first_paths);
    if (first_plain.done() && first_paths.done()) {
      consider(second_plain);
      consider(second_paths);
    }
    out.push_back(pick->head());
    pick->next++;
  }
  return out;
}

}  // namespace

bool routeBefore(std::string_view directive, const ConfigValue& a, const ConfigValue& b) {
  return before(mirrored(directive), infoOf(a), infoOf(b));
}

void sortRoutes(std::vector<ConfigValue>& values, std::span<const std::string> order) {
  std::map<std::string_view, int> positions;
  for (size_t i = 0; i < order.size(); i++) positions[order[i]] = static_cast<int>(i);
  // Directives missing from the order (callers check before) go last.
  std::vector<std::pair<int, size_t>> by_directive;
  by_directive.reserve(values.size());
  for (size_t i = 0; i < values.size(); i++) {
    auto it = positions.find(values[i].directive);
    by_directive.emplace_back(it == positions.end() ? INT_MAX : it->second, i);
  }
  // Distinct directives have distinct positions: an integer key.
  std::stable_sort(by_directive.begin(), by_directive.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  std::vector<ConfigValue> sorted;
  sorted.reserve(values.size());
  for (size_t start = 0; start < by_directive.size();) {
    const std::string directive = values[by_directive[start].second].directive;
    size_t end = start + 1;
    while (end < by_directive.size() && values[by_directive[end].second].directive == directive) end++;
    std::vector<SortInfo> infos;
    infos.reserve(end - start);
    for (size_t k = start; k < end; k++) infos.push_back(infoOf(values[by_directive[k].second]));
    for (size_t local : orderOneDirective(infos, mirrored(directive))) {
      sorted.push_back(std::move(values[by_directive[start + local].second]));
    }
    start = end;
  }
  values = std::move(sorted);
}

}  // namespace ferni::ferniconfig::httpfernifile
