// Which files and snippets import which, so that an import that would close
// a loop is refused. Nodes are file paths, or "path:snippet" for snippets.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace ferni::ferniconfig::voviridod {

class ImportGraph {
 public:
  void addNode(const std::string& name) { nodes_.insert(name); }
  void addNodes(const std::vector<std::string>& names);
  // Fails when either node is missing or when the edge would close a cycle;
  // an existing edge is kept once.
  lib::Error addEdge(const std::string& from, const std::string& to);
  // Stops at the first failing edge.
  lib::Error addEdges(const std::string& from, const std::vector<std::string>& tos);
  bool exists(const std::string& name) const { return nodes_.contains(name); }
  bool areConnected(const std::string& from, const std::string& to) const;
  // Whether to is reachable from from (or is from).
  bool willCycle(const std::string& from, const std::string& to) const;
  void removeNode(const std::string& name);
  void removeNodes(const std::vector<std::string>& names);

 private:
  std::set<std::string, std::less<>> nodes_;
  std::map<std::string, std::vector<std::string>, std::less<>> adjacency_;
};

}  // namespace ferni::ferniconfig::voviridod
