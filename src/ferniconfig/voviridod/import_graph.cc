/*
 * Stores directed import edges and keeps the graph free of cycles by testing each edge before
 * adding it. Nodes have to be added first, because addEdge refuses unknown names. A node gets an
 * entry in adjacency_ only with its first outgoing edge, so a missing entry means that it imports
 * nothing.
 */
#include "ferniconfig/voviridod/import_graph.h"

#include <algorithm>

#include "lib/base/format.h"

namespace ferni::ferniconfig::voviridod {

void ImportGraph::addNodes(const std::vector<std::string>& names) {
  for (const std::string& name : names) addNode(name);
}

lib::Error ImportGraph::addEdge(const std::string& from, const std::string& to) {
  if (!exists(from) || !exists(to)) return lib::Error("one of the nodes does not exist");
  // The search runs backwards on purpose: from -> to closes a loop exactly when from can already
  // be reached from to. With a -> b stored, adding b -> a finds b from a and fails.
  if (willCycle(to, from)) return lib::Errorf("a cycle of imports exists between %s and %s", from, to);
  if (areConnected(from, to)) return {};
  adjacency_[from].push_back(to);
  return {};
}

lib::Error ImportGraph::addEdges(const std::string& from, const std::vector<std::string>& tos) {
  for (const std::string& to : tos) {
    if (lib::Error err = addEdge(from, to)) return err;
  }
  return {};
}

bool ImportGraph::areConnected(const std::string& from, const std::string& to) const {
  auto it = adjacency_.find(from);
  if (it == adjacency_.end()) return false;
  return std::find(it->second.begin(), it->second.end(), to) != it->second.end();
}

bool ImportGraph::willCycle(const std::string& from, const std::string& to) const {
  if (from == to) return true;
  // Depth-first, with an explicit stack: import chains may be long.
  std::set<std::string_view> visited;
  std::vector<std::string_view> stack{from};
  while (!stack.empty()) {
    std::string_view node = stack.back();
    stack.pop_back();
    auto it = adjacency_.find(node);
    if (it == adjacency_.end()) continue;
    for (const std::string& next : it->second) {
      if (next == to) return true;
      // Marking a node when it is pushed keeps it from being expanded twice when several importers
      // share it. The views point into strings owned by adjacency_, which this const method leaves
      // unchanged.
      if (visited.insert(next).second) stack.push_back(next);
    }
  }
  return false;
}

void ImportGraph::removeNode(const std::string& name) {
  nodes_.erase(name);
  adjacency_.erase(name);
  // Incoming edges must go too, or areConnected would still report a link to the removed name.
  for (auto& [node, edges] : adjacency_) std::erase(edges, name);
}

void ImportGraph::removeNodes(const std::vector<std::string>& names) {
  for (const std::string& name : names) removeNode(name);
}

}  // namespace ferni::ferniconfig::voviridod
