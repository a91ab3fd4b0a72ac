/*
 * Splits configuration text into tokens in one forward pass, keeping a line number for each token.
 * load() runs first to skip a byte-order mark; each next() call then clears the per-token state
 * and runs one loop whose branches are tried in a fixed order: heredoc opening, heredoc body,
 * backslash, unquoted text, quoted text. Line feeds that must not move the current line yet gather
 * in pending_line_breaks_ and are added to line_ later. Tokenize drives next() to the end and adds
 * file and line to its errors.
 */
#include "ferniconfig/voviridod/lexer.h"

#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "lib/base/utf8.h"

namespace ferni::ferniconfig::voviridod {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

bool validMarker(std::string_view marker) {
  if (marker.empty()) return false;
  for (char c : marker) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// pos must lie inside input. ASCII bytes skip the full decoder, which is needed just for
// multi-byte or invalid sequences.
lib::DecodedRune decodeAt(std::string_view input, size_t pos) {
  unsigned char b = static_cast<unsigned char>(input[pos]);
  if (b < 0x80) return {static_cast<char32_t>(b), 1, false};
  return lib::DecodeRune(input.substr(pos));
}

}  // namespace

Lexer::Lexer(std::string_view input, LexObserver* observer) : input_(input), observer_(observer) {}

lib::Error Lexer::load() {
  if (input_.empty()) return lib::ErrEOF();
  if (input_.starts_with(kByteOrderMark)) pos_ = kByteOrderMark.size();
  start_ = pos_;
  line_ = 1;
  return {};
}

// The event is held back until the token before it has been returned, so an observer hears about
// the break after that token.
void Lexer::flushPending() {
  if (pending_event_ == Pending::kNone) return;
  if (observer_) {
    if (pending_event_ == Pending::kLineBreak) observer_->lineBreak();
    else observer_->continuation();
  }
  pending_event_ = Pending::kNone;
}

// raw_end_ follows the source bytes while text may differ from them: an invalid byte adds the
// three-byte U+FFFD to text but moves raw_end_ by size.
void Lexer::collect(size_t pos, size_t size, bool invalid) {
  if (invalid) token_.text.append(kReplacementChar);
  else token_.text.append(input_.substr(pos, size));
  raw_end_ = pos + size;
}

bool Lexer::closingMarkerAt(size_t pos) const {
  if (input_.substr(pos, marker_.size()) != marker_) return false;
  size_t after = pos + marker_.size();
  // A marker at the very end of the input closes too; otherwise white space must follow, so "EOFx"
  // stays body text.
  if (after >= input_.size()) return true;
  return lib::IsSpaceRune(decodeAt(input_, after).rune);
}

lib::Error Lexer::openHeredoc() {
  const std::string& collected = token_.text;
  if (collected == "<<") {
    return lib::Errorf(
        "missing opening heredoc marker on line #%d; must contain only alphanumeric characters, dashes and "
        "underscores; got empty string",
        line_);
  }
  if (collected.starts_with("<<<")) {
    return lib::Errorf("too many '<' for heredoc on line #%d; only use two, for example <<END", line_);
  }
  std::string_view marker = std::string_view(collected).substr(2);
  if (!validMarker(marker)) {
    return lib::Errorf(
        "heredoc marker on line #%d must contain only alphanumeric characters, dashes and underscores; got '%s'",
        line_, marker);
  }
  // marker is a view into token_.text, so it has to be copied before the text is cleared.
  marker_ = marker;
  // The opening line's feed stays pending, so line_ does not move while the body is read and
  // messages can count from it.
  pending_line_breaks_++;
  token_.text.clear();
  in_heredoc_ = true;
  heredoc_line_blank_ = true;
  return {};
}

lib::Result<bool> Lexer::closeHeredoc() {
  // The body and the closing line's indentation are already in text; adding the marker completes
  // the closing line that finalizeHeredoc measures.
  token_.text.append(marker_);
  pos_ += marker_.size();
  raw_end_ = pos_;
  auto text = finalizeHeredoc(token_.text, marker_, line_);
  if (!text.ok()) return text.error();
  // For "<<EOF\na\nb\nEOF x" three feeds are pending, so line_ goes from 1 to 4, the line x is on.
  line_ += pending_line_breaks_;
  pending_line_breaks_ = 0;
  token_.text = std::move(*text);
  token_.was_quoted = kHeredoc;
  token_.heredoc_marker = marker_;
  return true;
}

// The input ended inside the token being read.
lib::Error Lexer::endOfInput() {
  if (quote_ == U'"') return lib::Error("unterminated double-quoted string");
  if (quote_ == U'`') return lib::Error("unterminated backquoted string");
  // This ends in an error either way: a bad marker fails in openHeredoc, a good one sets
  // in_heredoc_ and fails just below.
  if (!in_heredoc_ && !heredoc_escaped_ && token_.text.starts_with("<<")) {
    // A heredoc opening at the very end: as if its line had ended.
    if (lib::Error err = openHeredoc()) return err;
  }
  if (in_heredoc_) {
    return lib::Errorf("incomplete heredoc <<%s on line #%d, expected ending marker %s", marker_,
                       line_ + pending_line_breaks_, marker_);
  }
  return {};
}

lib::Result<bool> Lexer::next() {
  flushPending();
  token_ = Token{};
  started_ = false;
  quote_ = 0;
  escaped_ = false;
  comment_ = false;
  in_heredoc_ = false;
  heredoc_escaped_ = false;
  marker_.clear();

  while (true) {
    if (pos_ >= input_.size()) {
      if (comment_ && observer_) observer_->comment(comment_begin_, input_.size());
      if (!started_) return false;
      if (lib::Error err = endOfInput()) return err;
      return true;  // a bare word
    }
    const lib::DecodedRune d = decodeAt(input_, pos_);
    const char32_t c = d.invalid ? lib::kRuneError : d.rune;

    // Opening a heredoc: "<<" then the marker up to the end of the line.
    if (quote_ == 0 && !in_heredoc_ && !heredoc_escaped_ && token_.text.size() >= 2 &&
        token_.text.starts_with("<<")) {
      if (c == U' ') {
        pos_ += 1;
        return true;  // "<<" followed by a space is a word
      }
      // Dropped so that a CRLF line gives the marker "END" and not "END\r".
      if (c == U'\r') {
        pos_ += 1;
        continue;
      }
      if (c == U'\n') {
        if (lib::Error err = openHeredoc()) return err;
        pos_ += 1;
        continue;
      }
      // A tab also lands here and becomes part of the marker, which validMarker then refuses.
      collect(pos_, d.size, d.invalid);
      pos_ += d.size;
      continue;
    }

    // Comes before the backslash branch, so escapes mean nothing inside a heredoc body.
    if (in_heredoc_) {
      if (heredoc_line_blank_ && c != U'\n' && !lib::IsSpaceRune(c)) {
        // The marker closes the heredoc only as the first word of its line.
        if (closingMarkerAt(pos_)) return closeHeredoc();
        heredoc_line_blank_ = false;
      }
      collect(pos_, d.size, d.invalid);
      pos_ += d.size;
      if (c == U'\n') {
        pending_line_breaks_++;
        heredoc_line_blank_ = true;
      }
      continue;
    }

    // The backslash is not collected yet; the next character decides whether it is kept, dropped
    // or continues the line.
    if (c == U'\\' && !escaped_ && quote_ != U'`') {
      escaped_ = true;
      escape_pos_ = pos_;
      pos_ += 1;
      continue;
    }

    if (quote_ == 0) {
      if (lib::IsSpaceRune(c)) {
        pos_ += d.size;
        if (c == U'\r') continue;
        if (c == U'\n') {
          if (comment_ && observer_) {
            size_t end = pos_ - 1;
            while (end > comment_begin_ && input_[end - 1] == '\r') end--;
            observer_->comment(comment_begin_, end);
          }
          if (escaped_) {
            pending_line_breaks_++;
            pending_event_ = Pending::kContinuation;
          } else {
            line_ += 1 + pending_line_breaks_;
            pending_line_breaks_ = 0;
            pending_event_ = Pending::kLineBreak;
          }
          comment_ = false;
          escaped_ = false;
          if (started_) return true;
          // With no token waiting to be returned the event goes out now; the next line feed would
          // otherwise overwrite it.
          flushPending();
          continue;
        }
        if (started_) return true;
        continue;
      }
      // escaped_ is left alone here, so a backslash in a comment still continues the line.
      if (comment_) {
        pos_ += d.size;
        continue;
      }
      if (c == U'#' && !started_) {
        comment_ = true;
        comment_begin_ = escaped_ ? escape_pos_ : pos_;
        pos_ += 1;
        continue;
      }
      if (!started_) {
        started_ = true;
        token_.line = line_;
        raw_begin_ = escaped_ ? escape_pos_ : pos_;
        raw_end_ = pos_ + d.size;
        // A quote opens a string only as the first character of a token; in a"b it is ordinary
        // text.
        if (c == U'"' || c == U'`') {
          quote_ = c;
          pos_ += 1;
          continue;
        }
      }
      if (escaped_) {
        // "\<<EOF" loses its backslash and is kept from opening a heredoc, while "\{" keeps the
        // backslash in its text.
        if (c == U'<') heredoc_escaped_ = true;
        else token_.text.push_back('\\');
        escaped_ = false;
      }
      collect(pos_, d.size, d.invalid);
      pos_ += d.size;
      continue;
    }

    if (quote_ == U'"') {
      if (escaped_) {
        escaped_ = false;
        // An escaped quote drops the backslash; any other pair, such as \n or \\, stays as two
        // characters.
        if (c != U'"') token_.text.push_back('\\');
      } else if (c == U'"') {
        pos_ += 1;
        raw_end_ = pos_;
        token_.was_quoted = kDoubleQuoted;
        return true;
      }
    } else if (c == U'`') {
      pos_ += 1;
      raw_end_ = pos_;
      token_.was_quoted = kBackquoted;
      return true;
    }
    collect(pos_, d.size, d.invalid);
    pos_ += d.size;
    // Later tokens count from the new line, while token_.line keeps the line of the opening quote.
    if (c == U'\n') {
      line_ += 1 + pending_line_breaks_;
      pending_line_breaks_ = 0;
    }
  }
}

// collected must end in marker. For "  x\n    y\n  EOF" the last feed puts n at 10, so indent is
// the 15 - 10 - 3 = 2 spaces before EOF, and the result is "x\n  y".
lib::Result<std::string> finalizeHeredoc(std::string_view collected, std::string_view marker, int line) {
  size_t last_lf = collected.rfind('\n');
  size_t n = last_lf == std::string_view::npos ? 0 : last_lf + 1;
  std::string_view body = collected.substr(0, n);
  std::string_view indent = collected.substr(n, collected.size() - n - marker.size());

  std::string out;
  out.reserve(body.size());
  int i = 0;
  while (!body.empty()) {
    size_t lf = body.find('\n');
    std::string_view body_line = body.substr(0, lf);
    body = lf == std::string_view::npos ? std::string_view{} : body.substr(lf + 1);
    // Blank lines need no indentation, so an empty line in an indented body is accepted.
    if (body_line.empty() || body_line == "\r") {
      out.push_back('\n');
    } else if (!body_line.starts_with(indent)) {
      return lib::Errorf(
          "mismatched leading whitespace in heredoc <<%s on line #%d [%s], expected whitespace [%s] to match the "
          "closing marker",
          marker, line + i + 1, lib::TrimRight(body_line, "\r\n"), indent);
    } else {
      for (char c : body_line.substr(indent.size()))
        if (c != '\r') out.push_back(c);
      out.push_back('\n');
    }
    i++;
  }
  // The feed before the closing line is not part of the text, so exactly one is removed.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

lib::Result<std::vector<Token>> Tokenize(std::string_view input, std::string_view filename) {
  Lexer lexer(input);
  // This error is returned as it is, without a file and line.
  if (lib::Error err = lexer.load()) return err;
  std::vector<Token> tokens;
  while (true) {
    auto found = lexer.next();
    if (!found.ok()) return lib::Errorf("%w, at %s:%d", found.error(), filename, lexer.tokenLine());
    if (!*found) break;
    // The token can be moved out because next() starts by assigning a new one.
    Token& t = lexer.token();
    t.file = filename;
    tokens.push_back(std::move(t));
  }
  return tokens;
}

}  // namespace ferni::ferniconfig::voviridod
