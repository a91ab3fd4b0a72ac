#include "ferniconfig/voviridod/formatter.h"

#include <algorithm>

#include "ferniconfig/voviridod/lexer.h"
#include "lib/base/strings.h"

namespace ferni::ferniconfig::voviridod {
namespace {

constexpr int kMaxIndent = 10;
constexpr int kMaxBlankLines = 1;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Lays out the source pieces the lexer reports, in input order.
class Layout final : public LexObserver {
 public:
  explicit Layout(std::string_view input) : input_(input) {}

  void lineBreak() override {
    if (swallow_line_feed_) swallow_line_feed_ = false;  // the comment's own line feed
    else pending_++;
  }

  void continuation() override {
    if (swallow_line_feed_) {
      swallow_line_feed_ = false;  // the comment holds the backslash
      return;
    }
    separate();
    out_.append("\\\n");
    last_ = Last::kContinuation;
  }

  void comment(size_t begin, size_t end) override {
    if (separate()) import_line_ = false;
    out_.append(input_.substr(begin, end - begin));
    out_.push_back('\n');
    last_ = Last::kComment;
    swallow_line_feed_ = true;
  }

  void token(const Token& t, size_t begin, size_t end) {
    std::string_view raw = input_.substr(begin, end - begin);
    if (t.IsOpenBrace()) return openBrace();
    if (t.IsCloseBrace()) return closeBrace();
    if (GluedBraces glued = gluedOpenBraces(t, raw); glued.count > 0) {
      // "word{" followed by white space opens a block: the brace goes to
      // the end of the line, one space after the word.
      std::string_view word = raw.substr(0, glued.word);
      if (word == "}") closeBrace();
      else if (!word.empty()) writeWord(word);
      for (size_t i = 0; i < glued.count; i++) openBrace();
      return;
    }
    writeWord(raw);
    // A bare word "<<..." ended by a space; at the end of a line it would open
    // a heredoc, so a space must stay after it.
    if (t.was_quoted == kBare && t.text.starts_with("<<")) last_ = Last::kHeredocLikeWord;
  }

  // Everything from begin on, which does not lex, as written.
  void tail(size_t begin) {
    if (separate()) import_line_ = false;
    out_.append(input_.substr(begin));
    last_ = Last::kWord;
    ended_with_tail_ = true;
  }

  std::string finish(bool dropped_bom) {
    // Words may end in white space a heredoc opening collected; only layout
    // line feeds, and what a comment or the unlexable tail ended with, go.
    std::string out = last_ == Last::kComment || ended_with_tail_ ? std::string(lib::TrimSpace(out_)) : out_;
    while (out.ends_with('\n')) out.pop_back();
    if (last_ == Last::kHeredocLikeWord) out.push_back(' ');
    out.push_back('\n');
    // A byte-order mark is dropped only at the very start, so one that belongs
    // to the first word needs another in front of it.
    if (dropped_bom || out.starts_with(kByteOrderMark)) out.insert(0, kByteOrderMark);
    return out;
  }

 private:
  enum class Last { kNone, kWord, kHeredocLikeWord, kOpen, kClose, kComment, kContinuation };

  void writeWord(std::string_view raw) {
    if (separate()) import_line_ = raw == "import" && nesting_ == 0;
    out_.append(raw);
    last_ = Last::kWord;
  }

  // The unescaped "{" that end a bare word (white space or the end of the
  // input always follows one): how many, and the length of the word's source
  // text before them. The token's text tells what is escaped; carriage
  // returns, which the lexer drops inside words, are skipped in the source.
  // Words the formatter reads as a heredoc opening or as holding a comment
  // ("#" anywhere) keep their braces.
  struct GluedBraces {
    size_t count = 0;
    size_t word = 0;
  };
  static GluedBraces gluedOpenBraces(const Token& t, std::string_view raw) {
    GluedBraces g;
    const std::string_view text = t.text;
    if (t.was_quoted != kBare || text.starts_with("<<") || raw.find('#') != std::string_view::npos) return g;
    while (g.count < text.size() && text[text.size() - 1 - g.count] == '{') g.count++;
    size_t backslashes = 0;
    while (g.count + backslashes < text.size() && text[text.size() - 1 - g.count - backslashes] == '\\')
      backslashes++;
    if (backslashes % 2 == 1) g.count--;  // the first is a character of the word
    if (g.count == 0) return g;
    size_t end = raw.size();
    for (size_t braces = 0; braces < g.count && end > 0; end--) {
      if (raw[end - 1] == '{') braces++;
    }
    while (end > 0 && raw[end - 1] == '\r') end--;
    g.word = end;
    return g;
  }

  void newLine() {
    if (last_ == Last::kHeredocLikeWord && !out_.ends_with('\n')) out_.push_back(' ');
    out_.push_back('\n');
  }
  void newLines(int n) {
    for (int i = 0; i < n; i++) newLine();
  }
  void indent() { out_.append(static_cast<size_t>(nesting_), '\t'); }
  int pendingLines() const { return std::min(pending_, kMaxBlankLines + 1); }

  // Writes what goes between the last piece written and a word, comment or
  // continuation; true when that starts a line of the output.
  bool separate() {
    bool line_start = true;
    switch (last_) {
      case Last::kNone:
        break;
      case Last::kOpen:  // blank lines after "{" go
        indent();
        break;
      case Last::kComment:  // its line feed is written already
      case Last::kContinuation:
        if (pending_ > 0 || last_ == Last::kComment) {
          newLines(pendingLines());
          indent();
        } else {
          out_.push_back(' ');
          line_start = false;
        }
        break;
      default:
        if (pending_ > 0) {
          newLines(pendingLines());
          indent();
        } else if (last_ == Last::kClose && nesting_ == 0) {
          newLines(2);  // text after a top-level "}" starts a block of its own
        } else {
          out_.push_back(' ');
          line_start = false;
        }
    }
    pending_ = 0;
    return line_start;
  }

  void openBrace() {
    switch (last_) {
      case Last::kNone:
        break;
      case Last::kOpen:
      case Last::kComment:
        indent();  // on a line of its own
        break;
      default:
        if (last_ == Last::kClose && nesting_ == 0) {
          newLines(2);
        } else if (pending_ > 0 && import_line_) {
          // "{" after an import line opens a block of its own, not the import's
          newLine();
          indent();
        } else {
          out_.push_back(' ');  // "{" ends the line that opens the block
        }
    }
    out_.append("{\n");
    if (nesting_ < kMaxIndent) nesting_++;
    pending_ = 0;
    last_ = Last::kOpen;
  }

  void closeBrace() {
    if (last_ != Last::kNone && !out_.ends_with('\n')) newLine();
    if (nesting_ > 0) nesting_--;
    indent();
    out_.push_back('}');
    pending_ = 0;  // no blank lines before "}"
    last_ = Last::kClose;
  }

  std::string_view input_;
  std::string out_;
  Last last_ = Last::kNone;
  int nesting_ = 0;
  int pending_ = 0;  // line breaks read since the last piece written
  bool swallow_line_feed_ = false;
  bool ended_with_tail_ = false;
  // The last output line with words is a top-level import: a "{" on the next
  // line opens a block of its own, not the import's.
  bool import_line_ = false;
};

}  // namespace

std::string Format(std::string_view input) {
  Layout layout(input);
  Lexer lexer(input, &layout);
  if (lexer.load()) return "\n";
  while (true) {
    auto found = lexer.next();
    if (!found.ok()) {
      layout.tail(lexer.tokenBegin());
      break;
    }
    if (!*found) break;
    layout.token(lexer.token(), lexer.tokenBegin(), lexer.tokenEnd());
  }
  return layout.finish(lexer.start() > 0);
}

}  // namespace ferni::ferniconfig::voviridod
