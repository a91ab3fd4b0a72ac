/*
 * Turns configuration text into server blocks by walking one cursor, d_, over the token list.
 * Parse replaces environment variables, lexes, and hands the tokens to parseAll, which calls
 * parseOne for each block: first the keys, then a named route, a snippet or a list of directives.
 * Snippets are kept in state_ and yield no block. The methods depend on where the previous one
 * left the cursor, which is why several step back one token before returning to a loop that calls
 * Next().
 */
#include "ferniconfig/voviridod/parser.h"

#include "ferniconfig/voviridod/envvars.h"
#include "ferniconfig/voviridod/lexer.h"
#include "ferniconfig/voviridod/parser_impl.h"

namespace ferni::ferniconfig::voviridod {
namespace {

// The length check keeps the two ends from overlapping, so callers can cut both off without the
// length going below zero. "()" passes, with nothing between.
bool enclosedIn(std::string_view text, std::string_view open, std::string_view close) {
  return text.size() >= open.size() + close.size() && text.starts_with(open) && text.ends_with(close);
}

}  // namespace

std::vector<std::string> ServerBlock::GetKeysText() const {
  std::vector<std::string> texts;
  texts.reserve(keys.size());
  for (const Token& key : keys) texts.push_back(key.text);
  return texts;
}

// Joins the segments that begin with name into one token list, each still led by its own name
// token. Without a match the dispenser is empty.
Dispenser ServerBlock::DispenseDirective(std::string_view name) const {
  std::vector<Token> tokens;
  for (const Segment& seg : segments) {
    if (!seg.tokens.empty() && seg.tokens.front().text == name)
      tokens.insert(tokens.end(), seg.tokens.begin(), seg.tokens.end());
  }
  return Dispenser(std::move(tokens));
}

// Replacement comes before lexing, so replaced text is split into tokens like the rest of the
// input.
lib::Result<std::vector<Token>> allTokens(std::string_view filename, std::string_view input) {
  return Tokenize(replaceEnvVars(input), filename);
}

ParseResult Parse(std::string_view filename, std::string_view input) {
  auto tokens = allTokens(filename, input);
  if (!tokens.ok()) return {{}, tokens.error()};
  // Each call gets a new ParseState, so snippets do not carry over from one Parse to the next.
  Parser p(std::move(*tokens), std::make_shared<ParseState>());
  return p.parseAll();
}

// On an error the blocks finished so far are returned along with it, so callers must check the
// error first.
ParseResult Parser::parseAll() {
  ParseResult result;
  while (d_.Next()) {
    if (lib::Error err = parseOne()) {
      result.error = err;
      return result;
    }
    // A snippet leaves both lists empty and is skipped here.
    if (!block_.keys.empty() || !block_.segments.empty()) result.blocks.push_back(std::move(block_));
    if (nesting_ > 0) {
      result.error = d_.EOFErr();
      return result;
    }
  }
  return result;
}

lib::Error Parser::parseOne() {
  block_ = ServerBlock{};
  return begin();
}

lib::Error Parser::begin() {
  if (lib::Error err = addresses()) return err;
  if (eof_) return {};  // the keys were the last tokens

  if (isNamedRoute()) {
    // Copies the current token and changes its text, so the name keeps that token's position.
    // "&(api)" has 6 characters, and substr(2, 3) gives "api".
    Token name = d_.Token();
    const std::string& key = block_.keys.front().text;
    name.text = key.substr(2, key.size() - 3);
    block_.keys = {name};
    block_.is_named_route = true;
    auto body = blockTokens(true);
    if (!body.ok()) return body.error();
    auto expanded = expandImportsInBlock(std::move(*body));
    if (!expanded.ok()) return expanded.error();
    // The whole route becomes one segment: the name, then its body with the outer braces, shaped
    // like a directive with a block.
    Segment segment;
    segment.tokens.reserve(expanded->size() + 1);
    segment.tokens.push_back(std::move(name));
    segment.tokens.insert(segment.tokens.end(), expanded->begin(), expanded->end());
    block_.segments.push_back(std::move(segment));
    return {};
  }

  if (isSnippet()) {
    const std::string& key = block_.keys.front().text;
    std::string name = key.substr(1, key.size() - 2);
    // Checked before the body is read; emplace below would silently keep the first definition.
    if (state_->snippets.contains(name)) return d_.Errf("redeclaration of previously declared snippet %s", name);
    auto body = blockTokens(false);
    if (!body.ok()) return body.error();
    // The body is stored with its import tokens unexpanded, unlike that of a named route.
    for (Token& t : *body) t.snippet_name = name;
    state_->snippets.emplace(std::move(name), std::move(*body));
    block_.keys.clear();  // a snippet makes no block
    return {};
  }

  return blockContents();
}

// Reads the keys and stops on the opening brace, on the first token of a new line, or at the end
// of the tokens with eof_ set. A trailing comma carries the list over a line end: "a,\nb {" has
// the keys a and b.
lib::Error Parser::addresses() {
  bool expecting_another = false;  // the last key ended in a comma
  while (true) {
    std::string text = d_.Val();

    if (text.starts_with("@")) {
      return d_.Errf("request matchers may not be defined globally, they must be in a site block; found %s", text);
    }
    if (text == "import" && d_.isNewLine()) {
      if (lib::Error err = doImport(0)) return err;
      continue;  // read the first imported token as a key
    }
    // An import may leave no current token, hence the hasCurrent() test. A quoted "{" is an
    // ordinary key.
    const bool quoted = d_.hasCurrent() && d_.current().Quoted();
    if (text == "{" && !quoted) {
      if (expecting_another) return d_.Errf("Expected another address but had '%s' - check for extra comma", text);
      block_.has_braces = true;
      return {};
    }
    if (!text.empty() && text.ends_with('{') && !quoted) {
      return d_.Errf(
          "Site addresses cannot end with a curly brace: '%s' - put a space between the token and the brace", text);
    }
    if (!text.empty()) {
      expecting_another = text.ends_with(',');
      if (expecting_another) text.pop_back();
      // The trailing comma is already gone, so "a," passes as a while "a,b" is refused.
      if (text.find(',') != std::string::npos) {
        return d_.Errf(
            "Site addresses cannot contain a comma ',': '%s' - put a space after the comma to separate site "
            "addresses",
            text);
      }
      // A lone "," leaves nothing to add as a key but still calls for another address.
      if (!text.empty()) {
        Token key = d_.Token();
        key.text = std::move(text);
        block_.keys.push_back(std::move(key));
      }
    }

    if (!d_.Next()) {
      if (expecting_another) return d_.EOFErr();
      eof_ = true;
      return {};
    }
    if (!expecting_another && d_.isNewLine()) return {};
  }
}

lib::Error Parser::blockContents() {
  // An error here just means that the block has no braces; its message is dropped.
  const bool braced = !openCurlyBrace();
  if (!braced) d_.stepBack();  // no braces: the current token is the first directive
  if (lib::Error err = directives()) return err;
  if (braced) return closeCurlyBrace();
  return {};
}

// Stops on a closing brace without passing it, so closeCurlyBrace can check that token.
lib::Error Parser::directives() {
  while (d_.Next()) {
    if (d_.current().IsCloseBrace()) break;
    if (d_.Val() == "import") {
      if (lib::Error err = doImport(1)) return err;
      // The cursor is on the first imported token; stepping back lets Next() read it as a
      // directive.
      d_.stepBack();
      continue;
    }
    if (lib::Error err = directive()) return err;
  }
  return {};
}

// Collects one directive from the current token to the end of its line, or over several lines
// while nesting_ is above zero. In "log {\n a\n}" the brace raises nesting_ to 1, so a and "}"
// join the segment.
lib::Error Parser::directive() {
  Segment segment;
  segment.tokens.push_back(d_.Token());
  while (d_.Next()) {
    const Token& t = d_.current();
    // Tested before the new-line case, so a "{" on its own line is reported instead of starting a
    // directive.
    if (t.IsOpenBrace()) {
      nesting_++;
      if (!d_.isNextOnNewLine()) return d_.Err("Unexpected next token after '{' on same line");
      if (d_.isNewLine()) {
        return d_.Err("Unexpected '{' on a new line; did you mean to place the '{' on the previous line?");
      }
    } else if (t.was_quoted == kBare && t.text == "{}") {
      if (d_.isNextOnNewLine()) return d_.Err("Unexpected '{}' at end of line");
    } else if (d_.isNewLine() && nesting_ == 0) {
      // The token belongs to the next directive or closes the block, so directives() has to read
      // it again.
      d_.stepBack();
      break;
    } else if (t.IsCloseBrace() && nesting_ > 0) {
      nesting_--;
    } else if (t.IsCloseBrace()) {
      return d_.Err("Unexpected '}' because no matching opening brace");
    } else if (t.text == "import" && d_.isNewLine()) {
      // Reached only inside a nested block, because a new line at nesting zero has already ended
      // the directive.
      if (lib::Error err = doImport(1)) return err;
      d_.stepBack();
      continue;
    }
    segment.tokens.push_back(d_.Token());
  }
  block_.segments.push_back(std::move(segment));
  if (nesting_ > 0) return d_.EOFErr();
  return {};
}

lib::Error Parser::openCurlyBrace() const {
  if (d_.hasCurrent() && d_.current().IsOpenBrace()) return {};
  if (valLooksLikeGlobalOptionsAfterImportedSnippets()) {
    return d_.Err(
        "global options block must appear before import directives; move the global options block to the top of "
        "the Voviridod");
  }
  return d_.SyntaxErr("{");
}

lib::Error Parser::closeCurlyBrace() const {
  if (d_.hasCurrent() && d_.current().IsCloseBrace()) return {};
  return d_.SyntaxErr("}");
}

bool Parser::valLooksLikeGlobalOptionsAfterImportedSnippets() const {
  // Without the empty check, a block with no keys would pass the loop and count as a match.
  if (d_.Val() != "import" || block_.keys.empty()) return false;
  for (const Token& key : block_.keys) {
    if (!key.text.starts_with("(") || !key.text.ends_with(")")) return false;
  }
  return true;
}

bool Parser::isNamedRoute() const {
  return block_.keys.size() == 1 && enclosedIn(block_.keys.front().text, "&(", ")");
}

bool Parser::isSnippet() const {
  return block_.keys.size() == 1 && enclosedIn(block_.keys.front().text, "(", ")");
}

// Starts on the opening brace and stops on its match, leaving the cursor there. For "{ a { b } }"
// depth goes 1, 2, 1, 0 and the result is "a { b }", with the outer pair added when retain_braces
// is set.
lib::Result<std::vector<Token>> Parser::blockTokens(bool retain_braces) {
  if (lib::Error err = openCurlyBrace()) return err;
  std::vector<Token> tokens;
  if (retain_braces) tokens.push_back(d_.Token());
  int depth = 1;
  while (d_.Next()) {
    const Token& t = d_.current();
    if (t.IsCloseBrace()) {
      depth--;
      if (depth == 0) {
        if (retain_braces) tokens.push_back(t);
        break;
      }
    } else if (t.IsOpenBrace()) {
      depth++;
    }
    tokens.push_back(t);
  }
  // The tokens ran out before the matching brace.
  if (depth > 0) return d_.SyntaxErr("}");
  return tokens;
}

}  // namespace ferni::ferniconfig::voviridod
