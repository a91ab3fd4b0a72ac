/*
 * Keeps a chain as a linked list that runs from the newest entry to the oldest. push_back puts a
 * new node in front of the shared older ones, so readers must reverse the walk to get the oldest
 * entry first, which entries does for join as well.
 */
#include "ferniconfig/voviridod/import_chain.h"

#include <algorithm>

namespace ferni::ferniconfig::voviridod {

ImportChain::ImportChain(std::initializer_list<std::string> entries) {
  for (const std::string& e : entries) push_back(e);
}

void ImportChain::push_back(std::string entry) {
  last_ = std::make_shared<const Node>(Node{std::move(entry), last_, size() + 1});
}

std::vector<std::string> ImportChain::entries() const {
  std::vector<std::string> out;
  out.reserve(size());
  for (const Node* n = last_.get(); n != nullptr; n = n->older.get()) out.push_back(n->entry);
  std::reverse(out.begin(), out.end());
  return out;
}

std::string ImportChain::join(std::string_view separator) const {
  std::string out;
  bool first = true;
  for (const std::string& e : entries()) {
    if (!first) out.append(separator);
    first = false;
    out.append(e);
  }
  return out;
}

bool ImportChain::operator==(const ImportChain& other) const {
  if (size() != other.size()) return false;
  const Node* a = last_.get();
  const Node* b = other.last_.get();
  // Equal sizes make both walks reach null together, so neither pointer is null inside the loop.
  // Reaching a shared node ends the comparison early, since everything older is the same.
  for (; a != b; a = a->older.get(), b = b->older.get()) {
    if (a->entry != b->entry) return false;
  }
  return true;
}

}  // namespace ferni::ferniconfig::voviridod
