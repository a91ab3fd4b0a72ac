// The parser: text and actions into trees. Actions are lexed on demand from
// the source (no token list), recursion is bounded by kMaxDepth, and failures
// unwind with an internal exception caught at the entry point.
#include <algorithm>
#include <cstring>

#include "lib/base/strconv.h"
#include "lib/base/utf8.h"
#include "lib/template/tree.h"

namespace ferni::lib::tmpl::internal {

namespace {

// Nesting of control structures and parentheses within one template text.
constexpr int kMaxDepth = 100;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
// Every byte from 0x80 up counts as part of a word, so UTF-8 names are lexed without decoding
// them.
bool isAlnum(char c) {
  auto u = static_cast<unsigned char>(c);
  return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || u >= 0x80;
}

// Returns a view into the same buffer; parseList uses the difference in length to move the text
// position forward.
std::string_view trimLeft(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && isSpace(s[i])) i++;
  return s.substr(i);
}
std::string_view trimRight(std::string_view s) {
  size_t n = s.size();
  while (n > 0 && isSpace(s[n - 1])) n--;
  return s.substr(0, n);
}

enum class Tok : uint8_t {
  kEOF, kRightDelim, kIdentifier, kKeyword, kField, kDot, kVariable, kString, kRawString, kChar, kNumber,
  kBool, kNil, kLeftParen, kRightParen, kPipe, kDeclare, kAssign, kComma,
};

// text is a view into the parser's source copy. space_before tells .a.b, one operand with two
// fields, from .a .b, two operands.
struct Token {
  Tok type = Tok::kEOF;
  bool space_before = false;
  bool trim = false;  // right delimiter with trim marker
  uint32_t pos = 0;
  std::string_view text;
};

// Thrown by Parser::fail and turned into an Error in Parser::run, so it does not leave the parser.
struct ParseFailure {
  uint32_t pos;
  std::string message;
};

// Tells the caller of parseList what stopped it. For kEnd the right delimiter has been read; for
// kElse it has not, because an if or with may follow.
enum class ListEnd : uint8_t { kEOF, kEnd, kElse };

// Appends nodes to a list linked through Node::next.
class ListBuilder {
 public:
  // tail_ holds the address of the pointer to fill next, at first the head itself, so adding to an
  // empty list needs no special case. The head must stay in place while the builder is used.
  explicit ListBuilder(const Node*& head) : tail_(&head) {}
  void add(Node* n) {
    *tail_ = n;
    tail_ = &n->next;
  }

 private:
  const Node** tail_;
};

Tok classifyWord(std::string_view w) {
  static constexpr std::string_view kKeywords[] = {"if",    "else",  "end",   "range",    "with",
                                                   "define", "template", "block", "break", "continue"};
  // The bounds match the shortest and longest reserved words, "if" with 2 letters and "template"
  // and "continue" with 8. A longer keyword would need a higher limit.
  if (w.size() < 2 || w.size() > 8) return Tok::kIdentifier;
  if (w == "true" || w == "false") return Tok::kBool;
  if (w == "nil") return Tok::kNil;
  for (std::string_view k : kKeywords)
    if (k.size() == w.size() && k[0] == w[0] && k == w) return Tok::kKeyword;
  return Tok::kIdentifier;
}

std::string describe(const Token& t) {
  switch (t.type) {
    case Tok::kEOF: return "EOF";
    case Tok::kRightDelim: return "right delimiter";
    default: return Quote(t.text);
  }
}

class Parser {
 public:
  // Copies the text and views the copy. src_ is initialised from source_, so source_ must stay
  // declared before it. name_ is only a view and must outlive the parser.
  Parser(std::string_view name, std::string_view text, const ParseOptions& opts)
      : name_(name), source_(std::make_shared<const std::string>(text)), src_(*source_), left_(opts.left),
        right_(opts.right), funcs_(opts.funcs) {}

  // Parses the whole text as the main tree, while definitions met on the way add their own trees
  // to trees_. A top-level list may end only at the end of the text, so a stray end or else is an
  // error.
  Result<std::vector<std::shared_ptr<Tree>>> run() {
    try {
      auto main = newTree(std::string(name_));
      main_ = tree_ = main.get();
      // Slot 0 of each tree's variables is "$".
      vars_.assign(1, "$");
      ListEnd e = parseList(main->root);
      if (e == ListEnd::kEnd) fail(last_keyword_pos_, "unexpected {{end}}");
      if (e == ListEnd::kElse) fail(last_keyword_pos_, "unexpected {{else}}");
      // Added last, like any definition: a {{define}} of the same name wins
      // over an empty top level.
      addTree(std::move(main), src_.size());
      return std::move(trees_);
    } catch (const ParseFailure& f) {
      return Error("template: " + std::string(name_) + ":" + std::to_string(lineOf(f.pos)) + ": " + f.message);
    }
  }

 private:
  std::string_view name_;
  // Shared with every tree made by newTree, so the text that nodes and positions refer to lives as
  // long as the trees do.
  std::shared_ptr<const std::string> source_;
  std::string_view src_;
  std::string_view left_, right_;
  const FunctionTable* funcs_;
  size_t pos_ = 0;
  Tree* tree_ = nullptr;
  // Lets parseDefine tell the main tree from a definition's body.
  const Tree* main_ = nullptr;
  // Names visible at this point. An entry's index is the slot number stored in operands and
  // declarations, and leaving a scope cuts the vector back to its earlier size.
  std::vector<std::string_view> vars_;
  int depth_ = 0;
  // Number of range bodies around the current position within this tree; break and continue need
  // at least one.
  int range_depth_ = 0;
  // Carries the trim marker of a right delimiter over to the next text, which may be read by a
  // different parseList call.
  bool trim_next_ = false;
  // Kept so that callers of parseList can point at the end or else that stopped it.
  uint32_t last_keyword_pos_ = 0;
  std::vector<std::shared_ptr<Tree>> trees_;

  [[noreturn]] void fail(size_t pos, std::string message) {
    throw ParseFailure{static_cast<uint32_t>(pos), std::move(message)};
  }

  int lineOf(size_t pos) const {
    pos = std::min(pos, src_.size());
    return 1 + static_cast<int>(std::count(src_.begin(), src_.begin() + static_cast<ptrdiff_t>(pos), '\n'));
  }

  std::shared_ptr<Tree> newTree(std::string name) {
    auto t = std::make_shared<Tree>();
    t->name = std::move(name);
    t->parse_name = std::string(name_);
    t->source = source_;
    return t;
  }

  Node* newNode(Node::Kind kind, size_t pos) {
    Node* n = tree_->nodes.make();
    n->kind = kind;
    n->pos = static_cast<uint32_t>(pos);
    return n;
  }

  // Pairs with a depth_-- at each call site. The 100th level is accepted and the 101st fails; a
  // failure needs no decrement, since it ends the whole parse.
  void enter(size_t pos) {
    if (++depth_ > kMaxDepth) fail(pos, "exceeded maximum nesting depth of " + std::to_string(kMaxDepth));
  }

  // s must not be empty, as its first character is read before the full comparison.
  bool startsWith(size_t i, std::string_view s) const {
    return i < src_.size() && src_[i] == s[0] && src_.compare(i, s.size(), s) == 0;
  }

  // ---- lexing inside an action ----

  // The parser backs up and reads tokens again; the last token read is kept
  // with the position it was read from.
  size_t cached_pos_ = std::string_view::npos, cached_end_ = 0;
  Token cached_;

  // Moving pos_ back is enough to unread a token, and reading the latest one again costs no second
  // lex.
  Token next() {
    if (pos_ == cached_pos_) {
      pos_ = cached_end_;
      return cached_;
    }
    size_t start = pos_;
    cached_ = lex();
    cached_pos_ = start;
    cached_end_ = pos_;
    return cached_;
  }

  // Reads one token from pos_ and leaves pos_ just after it. Whitespace is skipped but recorded in
  // space_before.
  Token lex() {
    Token t;
    size_t i = pos_;
    const size_t n = src_.size();
    for (;;) {
      // The trim marker needs whitespace before its minus, so it must be tested before that
      // whitespace is skipped. The loop repeats the test at each space, so with several spaces the
      // last one matches.
      if (i + 1 < n && isSpace(src_[i]) && src_[i + 1] == '-' && startsWith(i + 2, right_)) {
        t.type = Tok::kRightDelim;
        t.trim = true;
        t.pos = static_cast<uint32_t>(i);
        pos_ = i + 2 + right_.size();
        t.text = src_.substr(i, pos_ - i);
        return t;
      }
      // Checked ahead of all other tokens, so a delimiter that starts with a character such as |
      // or ) is still taken as the delimiter.
      if (startsWith(i, right_)) {
        t.type = Tok::kRightDelim;
        t.pos = static_cast<uint32_t>(i);
        pos_ = i + right_.size();
        t.text = right_;
        return t;
      }
      if (i < n && isSpace(src_[i])) {
        i++;
        t.space_before = true;
        continue;
      }
      break;
    }
    t.pos = static_cast<uint32_t>(i);
    if (i >= n) {
      pos_ = i;
      t.type = Tok::kEOF;
      return t;
    }
    size_t j = i + 1;
    char c = src_[i];
    switch (c) {
      case '|': t.type = Tok::kPipe; break;
      case '(': t.type = Tok::kLeftParen; break;
      case ')': t.type = Tok::kRightParen; break;
      case ',': t.type = Tok::kComma; break;
      case '=': t.type = Tok::kAssign; break;
      case ':':
        if (j >= n || src_[j] != '=') fail(i, "expected :=");
        t.type = Tok::kDeclare;
        j++;
        break;
      case '"':
        // A backslash skips the character after it, so \" does not close the string. That skip can
        // carry j past the end of the source, which the check after the loop catches.
        while (j < n && src_[j] != '"') {
          if (src_[j] == '\n') fail(i, "unterminated quoted string");
          if (src_[j] == '\\') j++;
          j++;
        }
        if (j >= n) fail(i, "unterminated quoted string");
        j++;
        t.type = Tok::kString;
        break;
      // A raw string has no escapes and may span lines.
      case '`':
        while (j < n && src_[j] != '`') j++;
        if (j >= n) fail(i, "unterminated raw quoted string");
        j++;
        t.type = Tok::kRawString;
        break;
      case '\'':
        while (j < n && src_[j] != '\'') {
          if (src_[j] == '\n') fail(i, "unterminated character constant");
          if (src_[j] == '\\') j++;
          j++;
        }
        if (j >= n) fail(i, "unterminated character constant");
        j++;
        t.type = Tok::kChar;
        break;
      // The name may be empty: a lone $ is a valid variable token.
      case '$':
        while (j < n && isAlnum(src_[j])) j++;
        t.type = Tok::kVariable;
        break;
      case '.':
        // What follows the dot decides: .5 is a number, .a a field, and a dot alone the current
        // value. A field token takes one name, so .a.b is read as two tokens.
        if (j < n && isDigit(src_[j])) {
          j = scanNumber(i);
          t.type = Tok::kNumber;
        } else if (j < n && isAlnum(src_[j])) {
          while (j < n && isAlnum(src_[j])) j++;
          t.type = Tok::kField;
        } else {
          t.type = Tok::kDot;
        }
        break;
      default:
        // A sign starts a number only if a digit, or a dot and a digit, follows: -3 and -.5 are
        // numbers, while -x is an error.
        if (isDigit(c) || ((c == '+' || c == '-') && j < n &&
                           (isDigit(src_[j]) || (src_[j] == '.' && j + 1 < n && isDigit(src_[j + 1]))))) {
          j = scanNumber(i);
          t.type = Tok::kNumber;
        } else if (isAlnum(c)) {
          while (j < n && isAlnum(src_[j])) j++;
          t.type = classifyWord(src_.substr(i, j - i));
        } else {
          std::string ch;
          AppendRune(ch, DecodeRune(src_.substr(i)).rune);
          fail(i, "unrecognized character in action: " + Quote(ch));
        }
    }
    t.text = src_.substr(i, j - i);
    pos_ = j;
    return t;
  }

  // Takes the longest run that could be a number and leaves validation to parseNumber, so 12ab is
  // one bad number and not a number beside a word.
  size_t scanNumber(size_t i) const {
    size_t j = i;
    const size_t n = src_.size();
    if (src_[j] == '+' || src_[j] == '-') j++;
    bool hex = j + 1 < n && src_[j] == '0' && (src_[j + 1] == 'x' || src_[j + 1] == 'X');
    while (j < n) {
      char d = src_[j];
      if (!isAlnum(d) && d != '.') break;
      j++;
      // A sign belongs to the number only after an exponent letter: 1e+5 is one token. In hex, e
      // is a digit, so 0x1e+5 stops before the plus.
      bool exp = hex ? (d == 'p' || d == 'P') : (d == 'e' || d == 'E');
      if (exp && j < n && (src_[j] == '+' || src_[j] == '-')) j++;
    }
    return j;
  }

  // Restores pos_ but leaves the token cached, so the next() that usually follows is cheap.
  Token peek() {
    size_t save = pos_;
    Token t = next();
    pos_ = save;
    return t;
  }

  // Closes an action that allows nothing more, and passes its trim marker on to the next text.
  void expectRightDelim(std::string_view context) {
    Token t = next();
    if (t.type != Tok::kRightDelim) fail(t.pos, "unexpected " + describe(t) + " in " + std::string(context));
    trim_next_ = t.trim;
  }

  // ---- lists and actions ----

  ListEnd parseList(const Node*& head) {
    ListBuilder list(head);
    const size_t n = src_.size();
    for (;;) {
      size_t at = src_.find(left_, pos_);
      size_t text_end = at == std::string_view::npos ? n : at;
      // The minus must be followed by whitespace to be a trim marker; otherwise {{-3}} could not
      // be read as a negative number.
      bool trim_before = at != std::string_view::npos && at + left_.size() + 1 < n &&
                         src_[at + left_.size()] == '-' && isSpace(src_[at + left_.size() + 1]);
      std::string_view text = src_.substr(pos_, text_end - pos_);
      size_t text_pos = pos_;
      // Trimming on the left moves text_pos by the removed length, so the node's position still
      // matches its text. The flag is cleared because it applies to one stretch of text.
      if (trim_next_) {
        std::string_view t = trimLeft(text);
        text_pos += text.size() - t.size();
        text = t;
        trim_next_ = false;
      }
      if (trim_before) text = trimRight(text);
      // Text that is empty, perhaps after trimming, gets no node.
      if (!text.empty()) {
        Node* node = newNode(Node::Kind::kText, text_pos);
        node->text = text;
        node->end = static_cast<uint32_t>(text_pos + text.size());
        list.add(node);
      }
      if (at == std::string_view::npos) {
        pos_ = n;
        return ListEnd::kEOF;
      }
      size_t action_pos = at;
      pos_ = at + left_.size() + (trim_before ? 2 : 0);
      // A comment must start right after the delimiter or its trim marker; with other whitespace
      // in between, the slash reaches the lexer and fails.
      if (startsWith(pos_, "/*")) {
        parseComment(action_pos);
        continue;
      }
      size_t save = pos_;
      Token t = next();
      if (t.type == Tok::kKeyword) {
        last_keyword_pos_ = t.pos;
        if (t.text == "end") {
          expectRightDelim("end");
          return ListEnd::kEnd;
        }
        // Returns with the rest of the action unread, so that parseControl can look for a chained
        // if or with.
        if (t.text == "else") return ListEnd::kElse;
        if (t.text == "if") list.add(parseControl(Node::Kind::kIf, action_pos));
        else if (t.text == "range") list.add(parseControl(Node::Kind::kRange, action_pos));
        else if (t.text == "with") list.add(parseControl(Node::Kind::kWith, action_pos));
        else if (t.text == "define") parseDefine(t.pos);
        else if (t.text == "template") list.add(parseTemplate(action_pos, false));
        else if (t.text == "block") list.add(parseTemplate(action_pos, true));
        else list.add(parseBreak(t));
        continue;
      }
      // Not a keyword, so the token is given back and the whole action is parsed as a pipeline. A
      // variable declared there stays visible until the enclosing scope ends.
      pos_ = save;
      Node* node = newNode(Node::Kind::kAction, action_pos);
      node->pipe = parsePipeline("command", false, 1);
      node->end = static_cast<uint32_t>(pos_);
      list.add(node);
    }
  }

  void parseComment(size_t action_pos) {
    size_t close = src_.find("*/", pos_ + 2);
    if (close == std::string_view::npos) fail(action_pos, "unclosed comment");
    pos_ = close + 2;
    if (pos_ + 1 < src_.size() && isSpace(src_[pos_]) && src_[pos_ + 1] == '-' && startsWith(pos_ + 2, right_)) {
      pos_ += 2 + right_.size();
      trim_next_ = true;
    } else if (startsWith(pos_, right_)) {
      pos_ += right_.size();
    } else {
      fail(action_pos, "comment ends before closing delimiter");
    }
  }

  // Reached for break and continue, the two keywords left over by parseList.
  Node* parseBreak(const Token& t) {
    if (range_depth_ == 0) fail(t.pos, "{{" + std::string(t.text) + "}} outside {{range}}");
    Node* node = newNode(t.text == "break" ? Node::Kind::kBreak : Node::Kind::kContinue, t.pos);
    expectRightDelim(t.text);
    return node;
  }

  // Parses if, range and with, from the pipeline through the matching end. Variables declared in
  // the pipeline are visible in the body and the else part, and are dropped on return.
  Node* parseControl(Node::Kind kind, size_t pos) {
    std::string_view context = kind == Node::Kind::kIf ? "if" : kind == Node::Kind::kRange ? "range" : "with";
    enter(pos);
    size_t mark = vars_.size();
    Node* node = newNode(kind, pos);
    node->pipe = parsePipeline(context, false, kind == Node::Kind::kRange ? 2 : 1);
    node->end = static_cast<uint32_t>(pos_);
    // Raised for the body only, so a break in the else part of a range needs another range around
    // it.
    if (kind == Node::Kind::kRange) range_depth_++;
    ListEnd e = parseScopedList(node->list);
    if (kind == Node::Kind::kRange) range_depth_--;
    if (e == ListEnd::kEOF) fail(src_.size(), "unexpected EOF");
    if (e == ListEnd::kElse) {
      Token t = peek();
      bool chained = t.type == Tok::kKeyword && ((kind == Node::Kind::kIf && t.text == "if") ||
                                                 (kind == Node::Kind::kWith && t.text == "with"));
      if (chained) {
        // {{else if x}} is {{else}}{{if x}}...{{end}}{{end}} sharing one end.
        next();
        // The nested call reads the shared end, so none is expected here. Each link of such a
        // chain also counts as a nesting level towards kMaxDepth.
        node->else_list = parseControl(kind, t.pos);
      } else {
        expectRightDelim("else");
        e = parseScopedList(node->else_list);
        if (e == ListEnd::kEOF) fail(src_.size(), "unexpected EOF");
        if (e == ListEnd::kElse) fail(last_keyword_pos_, "expected end; found {{else}}");
      }
    }
    vars_.resize(mark);
    depth_--;
    return node;
  }

  // Drops the variables declared inside the list, so the else branch can't see those of the body.
  ListEnd parseScopedList(const Node*& list) {
    size_t mark = vars_.size();
    ListEnd e = parseList(list);
    vars_.resize(mark);
    return e;
  }

  std::string_view parseTemplateName(std::string_view context) {
    Token t = next();
    if (t.type != Tok::kString && t.type != Tok::kRawString)
      fail(t.pos, "unexpected " + describe(t) + " in " + std::string(context) + " clause");
    // Strips the quotes. Without escapes the name can stay a view into the source; a decoded name
    // needs storage of its own, which the current tree provides.
    std::string_view body = t.text.substr(1, t.text.size() - 2);
    if (t.type == Tok::kRawString || body.find('\\') == std::string_view::npos) return body;
    auto s = Unquote(t.text);
    if (!s) fail(t.pos, s.error().message());
    return tree_->strings.emplace_back(std::move(*s));
  }

  // Keeps one tree per name. An empty existing tree is replaced in place, an empty newcomer is
  // ignored if the existing one has content, and two with content are an error.
  void addTree(std::shared_ptr<Tree> tree, size_t pos) {
    for (auto& existing : trees_) {
      if (existing->name != tree->name) continue;
      if (existing->empty()) {
        existing = std::move(tree);
      } else if (!tree->empty()) {
        fail(pos, "multiple definition of template " + Quote(tree->name));
      }
      return;
    }
    trees_.push_back(std::move(tree));
  }

  // Parses a definition body into a tree of its own: its own variables, no
  // enclosing range.
  void parseBody(std::string_view name, size_t pos, std::string_view context) {
    auto tree = newTree(std::string(name));
    Tree* saved_tree = tree_;
    std::vector<std::string_view> saved_vars;
    // Puts the enclosing tree's variables aside, so the body can't refer to them. They are swapped
    // back, along with tree_ and range_depth_, once the body ends; a failure skips this, as it
    // ends the parse.
    saved_vars.swap(vars_);
    int saved_range = range_depth_;
    tree_ = tree.get();
    vars_.assign(1, "$");
    range_depth_ = 0;
    // depth_ is carried on, not reset, so nested blocks count towards the limit together with the
    // structures around them.
    enter(pos);
    ListEnd e = parseList(tree->root);
    depth_--;
    if (e == ListEnd::kEOF) fail(src_.size(), "unexpected EOF in " + std::string(context));
    if (e == ListEnd::kElse) fail(last_keyword_pos_, "unexpected {{else}} in " + std::string(context));
    tree_ = saved_tree;
    vars_.swap(saved_vars);
    range_depth_ = saved_range;
    addTree(std::move(tree), pos);
  }

  // Leaves no node in the enclosing list; the result is a separate tree.
  void parseDefine(size_t pos) {
    if (depth_ != 0 || tree_ != main_) fail(pos, "{{define}} is only allowed at the top level");
    std::string_view name = parseTemplateName("define");
    expectRightDelim("define clause");
    parseBody(name, pos, "define");
  }

  Node* parseTemplate(size_t pos, bool block) {
    std::string_view context = block ? "block" : "template";
    // Made before any body is parsed, so the node belongs to the enclosing tree.
    Node* node = newNode(Node::Kind::kTemplate, pos);
    node->text = parseTemplateName(context);
    if (peek().type == Tok::kRightDelim) {
      expectRightDelim(context);
    } else {
      node->pipe = parsePipeline(context, false, 0);
    }
    node->end = static_cast<uint32_t>(pos_);
    // A block is a template call plus a definition of the same name: the node stays here and the
    // body becomes its own tree.
    if (block) parseBody(node->text, pos, "block");
    return node;
  }

  // ---- pipelines ----

  uint32_t lookupVariable(const Token& t) {
    // Searches from the innermost declaration outwards, so a redeclared name hides the earlier
    // one: with $, $x, $x the lookup of $x gives 2.
    for (size_t i = vars_.size(); i-- > 0;)
      if (vars_[i] == t.text) return static_cast<uint32_t>(i);
    fail(t.pos, "undefined variable " + Quote(t.text));
  }

  // Parses up to and including the right delimiter (or the closing
  // parenthesis); max_decl is how many variables it may declare.
  const Pipe* parsePipeline(std::string_view context, bool in_parens, int max_decl) {
    Pipe& pipe = *tree_->pipes.make();
    pipe.pos = peek().pos;
    std::vector<Token> declared;
    // Telling a declaration from an ordinary use takes reading ahead. In {{$x | f}} the second
    // token is no declaration operator, so pos_ returns to the start and $x is parsed as an
    // operand.
    if (max_decl > 0) {
      size_t save = pos_;
      Token v = next();
      if (v.type == Tok::kVariable) {
        Token op = next();
        if (op.type == Tok::kComma && max_decl > 1) {
          Token v2 = next();
          Token op2 = next();
          if (v2.type != Tok::kVariable || (op2.type != Tok::kDeclare && op2.type != Tok::kAssign))
            fail(v2.pos, "expected variable declaration in " + std::string(context));
          declared = {v, v2};
          pipe.assign = op2.type == Tok::kAssign;
        } else if (op.type == Tok::kDeclare || op.type == Tok::kAssign) {
          declared = {v};
          pipe.assign = op.type == Tok::kAssign;
        } else if (op.type == Tok::kComma) {
          fail(op.pos, "too many declarations in " + std::string(context));
        } else {
          pos_ = save;
        }
      } else {
        pos_ = save;
      }
      // Assignment needs variables that already exist, so they are looked up here and an unknown
      // name fails before any command is parsed.
      if (pipe.assign) {
        for (const Token& d : declared) pipe.decl[pipe.num_decl++] = lookupVariable(d);
      }
    }
    const Tok closing = in_parens ? Tok::kRightParen : Tok::kRightDelim;
    // As in ListBuilder, points to the link to fill next; op_tail does the same for a command's
    // operands.
    const Command** cmd_tail = &pipe.first;
    size_t stage = 0;
    for (;;) {
      Command& cmd = *tree_->commands.make();
      *cmd_tail = &cmd;
      cmd_tail = &cmd.next;
      stage++;
      cmd.pos = static_cast<uint32_t>(pos_);
      const Operand** op_tail = &cmd.first;
      Operand* last = nullptr;
      Token end;
      for (;;) {
        size_t save = pos_;
        Token t = next();
        if (t.type == closing || t.type == Tok::kPipe) {
          end = t;
          break;
        }
        if (t.type == Tok::kEOF) fail(t.pos, "unclosed action");
        // The closing token was tested above, so a right delimiter here means a parenthesis is
        // still open.
        if (t.type == Tok::kRightDelim) fail(t.pos, "unclosed left paren");
        pos_ = save;
        if (!last) cmd.pos = t.pos;
        last = parseOperand();
        *op_tail = last;
        op_tail = &last->next;
      }
      // Catches an empty action as well as a stage with nothing in it, as after the bar in {{f |
      // }}.
      if (!last) fail(end.pos, "missing value for " + std::string(context));
      cmd.end = last->end;
      // Stages after the first can't start with a constant, nil or dot, so {{1 | 2}} fails at
      // stage 2.
      if (stage > 1) {
        Operand::Kind k = cmd.first->kind;
        if (k == Operand::Kind::kConst || k == Operand::Kind::kNil || k == Operand::Kind::kDot)
          fail(cmd.pos, "non executable command in pipeline stage " + std::to_string(stage));
      }
      if (end.type == closing) {
        if (!in_parens) trim_next_ = end.trim;
        pipe.end = end.pos;
        break;
      }
    }
    // New variables are registered after the commands are parsed, so in $x := $x the right side
    // means an earlier $x, or fails if there is none.
    if (!pipe.assign) {
      for (const Token& d : declared) {
        pipe.decl[pipe.num_decl++] = static_cast<uint32_t>(vars_.size());
        vars_.push_back(d.text);
      }
    }
    return &pipe;
  }

  Operand* parseOperand() {
    Token t = next();
    // op is held by reference while nested pipelines make further operands, so the pool must not
    // move its entries.
    Operand& op = *tree_->operands.make();
    op.pos = t.pos;
    bool chainable = true;
    switch (t.type) {
      case Tok::kDot: op.kind = Operand::Kind::kDot; chainable = false; break;
      case Tok::kNil: op.kind = Operand::Kind::kNil; chainable = false; break;
      case Tok::kBool:
        op.kind = Operand::Kind::kConst;
        op.constant = Value(t.text == "true");
        chainable = false;
        break;
      case Tok::kField:
        op.kind = Operand::Kind::kField;
        // Field names sit in one vector per tree, and an operand records its start and count. Its
        // own names must therefore be pushed without others in between.
        op.first_field = static_cast<uint32_t>(tree_->fields.size());
        op.num_fields = 1;
        tree_->fields.push_back(t.text.substr(1));
        break;
      case Tok::kVariable:
        op.kind = Operand::Kind::kVariable;
        op.name = t.text;
        op.var = lookupVariable(t);
        break;
      case Tok::kIdentifier: {
        op.kind = Operand::Kind::kFunction;
        op.name = t.text;
        // The caller's functions are tried first, so one of them can replace a built-in of the
        // same name. The table itself is optional.
        if (funcs_) op.function = funcs_->find(t.text);
        if (!op.function) {
          op.builtin = LookupBuiltin(t.text);
          if (op.builtin == Builtin::kNone) fail(t.pos, "function " + Quote(t.text) + " not defined");
        }
        break;
      }
      case Tok::kString:
      case Tok::kRawString: {
        auto s = Unquote(t.text);
        if (!s) fail(t.pos, s.error().message());
        op.kind = Operand::Kind::kConst;
        op.constant = Value(std::move(*s));
        chainable = false;
        break;
      }
      case Tok::kChar: {
        auto s = Unquote(t.text);
        if (!s) fail(t.pos, "malformed character constant: " + std::string(t.text));
        op.kind = Operand::Kind::kConst;
        // A character constant becomes an integer, its code point: 'a' gives 97.
        op.constant = Value(static_cast<int64_t>(DecodeRune(*s).rune));
        chainable = false;
        break;
      }
      case Tok::kNumber:
        op.kind = Operand::Kind::kConst;
        op.constant = parseNumber(t);
        chainable = false;
        break;
      case Tok::kLeftParen:
        enter(t.pos);
        op.kind = Operand::Kind::kPipe;
        op.pipe = parsePipeline("parenthesized pipeline", true, 0);
        depth_--;
        break;
      default:
        fail(t.pos, "unexpected " + describe(t) + " in operand");
    }
    for (;;) {
      size_t save = pos_;
      Token f = next();
      // Adds the fields that follow without a space. Whitespace before the dot ends this operand,
      // and the field starts the next one.
      if (f.type != Tok::kField || f.space_before) {
        pos_ = save;
        break;
      }
      if (!chainable) fail(f.pos, "unexpected . after term " + Quote(src_.substr(op.pos, f.pos - op.pos)));
      // Set only now for operands such as (.a).b: the inner pipeline has pushed its own a first,
      // so b starts at the index after it.
      if (op.num_fields == 0) op.first_field = static_cast<uint32_t>(tree_->fields.size());
      op.num_fields++;
      tree_->fields.push_back(f.text.substr(1));
    }
    op.end = static_cast<uint32_t>(pos_);
    return &op;
  }

  // Tries float, then signed, then unsigned, so an integer is unsigned only when it doesn't fit
  // int64_t: 9223372036854775808 is the first such value.
  Value parseNumber(const Token& t) {
    std::string_view s = t.text;
    std::string_view body = s;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
    bool hex = body.size() > 1 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X');
    // In hex, e is a digit and only p marks a float: 0x1e is the integer 30, while 0x1p4 is the
    // float 16.
    bool is_float = hex ? body.find_first_of("pP") != std::string_view::npos
                        : body.find_first_of(".eE") != std::string_view::npos;
    if (is_float) {
      auto f = ParseFloat(s);
      if (f) return Value(*f);
      fail(t.pos, "bad number syntax: " + Quote(s));
    }
    if (auto i = ParseInt(s, 0); i) return Value(*i);
    if (s[0] != '-') {
      auto u = ParseUint(s[0] == '+' ? s.substr(1) : s, 0);
      if (u) return Value(*u);
      if (Is(u.error(), ErrRange())) fail(t.pos, "integer overflow: " + Quote(s));
    }
    // Parsed again to get at the signed error, which separates a negative overflow from bad
    // syntax.
    auto i = ParseInt(s, 0);
    if (Is(i.error(), ErrRange())) fail(t.pos, "integer overflow: " + Quote(s));
    fail(t.pos, "bad number syntax: " + Quote(s));
  }
};

}  // namespace

// True when the tree has nothing but whitespace text. Definitions and comments leave no nodes, so
// a text made of those alone is empty too, which addTree relies on.
bool Tree::empty() const {
  for (const Node* n = root; n; n = n->next) {
    if (n->kind != Node::Kind::kText) return false;
    for (char c : n->text)
      if (!isSpace(c)) return false;
  }
  return true;
}

std::string Tree::location(uint32_t pos, bool with_column) const {
  std::string_view src = *source;
  size_t p = std::min<size_t>(pos, src.size());
  std::string_view before = src.substr(0, p);
  size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
  std::string out = parse_name + ":" + std::to_string(line);
  if (with_column) {
    size_t nl = before.rfind('\n');
    size_t col = nl == std::string_view::npos ? p : p - nl - 1;
    out += ":" + std::to_string(col);
  }
  return out;
}

std::string Tree::context(uint32_t pos, uint32_t end) const {
  std::string_view src = *source;
  if (pos > src.size()) return {};
  // Keeps end between pos and the source size, so the length below can't wrap.
  end = std::min<uint32_t>(std::max(end, pos), static_cast<uint32_t>(src.size()));
  std::string_view s = trimRight(src.substr(pos, end - pos));
  if (s.size() > 20) {
    // Cuts at 20 bytes, or earlier if that would split a UTF-8 character: bytes of the form
    // 10xxxxxx continue one, so the cut moves back to its first byte.
    size_t cut = 20;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) cut--;
    return std::string(s.substr(0, cut)) + "...";
  }
  return std::string(s);
}

// A Parser serves a single run. The trees hold their own copies of the name and the source, so
// neither argument has to outlive the call.
Result<std::vector<std::shared_ptr<Tree>>> ParseText(std::string_view name, std::string_view text,
                                                     const ParseOptions& options) {
  Parser p(name, text, options);
  return p.run();
}

}  // namespace ferni::lib::tmpl::internal
