// Parsed templates: a tree of nodes per named template, built once by the
// parser and walked by the executor. Nodes live in pools owned by their tree
// and are linked through `next` pointers, text nodes point into the parsed
// source, and the executor dispatches on a kind tag (no virtual calls).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/template/value.h"

namespace ferni::lib::tmpl::internal {

// The functions every template has; a host function of the same name
// replaces one.
enum class Builtin : uint8_t {
  kNone, kAnd, kOr, kNot, kLen, kIndex, kSlice, kPrint, kPrintf, kPrintln, kHtml, kJs, kUrlquery, kCall,
  kEq, kNe, kLt, kLe, kGt, kGe,
};
Builtin LookupBuiltin(std::string_view name);

// Fixed-size blocks of default-constructed T: one allocation per block
// rather than per node, and addresses that never move.
template <class T>
class Pool {
 public:
  T* make() {
    if (used_ == kBlock) {
      blocks_.push_back(std::make_unique<T[]>(kBlock));
      used_ = 0;
    }
    return &blocks_.back()[used_++];
  }

 private:
  static constexpr size_t kBlock = 16;
  std::vector<std::unique_ptr<T[]>> blocks_;
  size_t used_ = kBlock;
};

struct Pipe;

// One operand of a command: a term with the fields chained onto it.
struct Operand {
  enum class Kind : uint8_t {
    kDot,       // .
    kNil,       // nil
    kConst,     // literal
    kField,     // .A.B: fields of dot
    kVariable,  // $x.A
    kFunction,  // name
    kPipe,      // (pipeline).A
  };
  Kind kind = Kind::kDot;
  Builtin builtin = Builtin::kNone;
  uint32_t var = 0;  // kVariable: index in the variable stack
  uint32_t pos = 0, end = 0;
  uint32_t first_field = 0, num_fields = 0;  // in Tree::fields
  std::string_view name;  // kVariable, kFunction
  Value constant;
  std::shared_ptr<const Function> function;  // host function
  const Pipe* pipe = nullptr;
  const Operand* next = nullptr;  // the command's next operand
};

struct Command {
  uint32_t pos = 0, end = 0;
  const Operand* first = nullptr;  // never null once parsed
  const Command* next = nullptr;
};

struct Pipe {
  uint32_t pos = 0, end = 0;
  bool assign = false;  // $x = (else :=)
  uint8_t num_decl = 0;
  uint32_t decl[2] = {0, 0};  // variable indexes declared or assigned
  const Command* first = nullptr;
};

struct Node {
  enum class Kind : uint8_t { kText, kAction, kIf, kRange, kWith, kTemplate, kBreak, kContinue };
  Kind kind = Kind::kText;
  uint32_t pos = 0, end = 0;
  std::string_view text;  // kText; kTemplate: the name
  const Pipe* pipe = nullptr;
  const Node* list = nullptr;       // first node of the body
  const Node* else_list = nullptr;  // first node of the else branch
  const Node* next = nullptr;       // next sibling
};

struct Tree {
  std::string name;        // the template's name
  std::string parse_name;  // the template whose Parse made it (error locations)
  std::shared_ptr<const std::string> source;
  const Node* root = nullptr;
  Pool<Node> nodes;
  Pool<Pipe> pipes;
  Pool<Command> commands;
  Pool<Operand> operands;
  std::vector<std::string_view> fields;  // field names of all operands, in order
  std::deque<std::string> strings;      // names of {{template}} calls that had escapes

  std::span<const std::string_view> fieldsOf(const Operand& op) const {
    return {fields.data() + op.first_field, op.num_fields};
  }
  // Text made of white space only (and no actions): such a tree does not
  // replace an existing one of the same name.
  bool empty() const;
  // "NAME:LINE" or "NAME:LINE:COL" of a byte position of the source.
  std::string location(uint32_t pos, bool with_column) const;
  // The source text of [pos, end), shortened for messages.
  std::string context(uint32_t pos, uint32_t end) const;
};

// The host functions of a set: maps added by Funcs, the latest first to
// answer. Maps are shared, never copied per template.
struct FunctionTable {
  std::vector<std::shared_ptr<const FuncMap>> layers;

  // The function of that name (kept alive with its map), or null.
  std::shared_ptr<const Function> find(std::string_view name) const {
    if (layers.empty()) return nullptr;
    std::string key(name);
    for (size_t i = layers.size(); i-- > 0;) {
      auto it = layers[i]->find(key);
      if (it != layers[i]->end()) return std::shared_ptr<const Function>(layers[i], &it->second);
    }
    return nullptr;
  }
};

struct ParseOptions {
  std::string_view left = "{{", right = "}}";
  const FunctionTable* funcs = nullptr;
};

// Parses text into its trees: the top-level one named `name` and each
// {{define}} and {{block}}.
Result<std::vector<std::shared_ptr<Tree>>> ParseText(std::string_view name, std::string_view text,
                                                     const ParseOptions& options);

}  // namespace ferni::lib::tmpl::internal
