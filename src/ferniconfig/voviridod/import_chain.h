// A token's import chain: one entry per import that brought the token in,
// oldest first. Chains are immutable and share their older entries, so
// extending the chain of every token of an import costs the same at any
// depth, and tokens of one import share one chain.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ferni::ferniconfig::voviridod {

class ImportChain {
 public:
  ImportChain() = default;
  ImportChain(std::initializer_list<std::string> entries);

  // Adds the newest entry; copies made before are not affected.
  void push_back(std::string entry);

  bool empty() const { return last_ == nullptr; }
  size_t size() const { return last_ ? last_->size : 0; }
  std::vector<std::string> entries() const;
  std::string join(std::string_view separator) const;
  // The very same chain (not only equal entries).
  bool sameAs(const ImportChain& other) const { return last_ == other.last_; }

  bool operator==(const ImportChain& other) const;

 private:
  struct Node {
    std::string entry;
    std::shared_ptr<const Node> older;
    size_t size;
  };
  std::shared_ptr<const Node> last_;
};

}  // namespace ferni::ferniconfig::voviridod
