#include "lib/fs/match.h"

#include "lib/base/utf8.h"

namespace ferni::lib::fs {

const Error& ErrBadPattern() {
  static const Error kError{"syntax error in pattern"};
  return kError;
}

namespace {

// A pattern is a series of chunks, each a run of non-star pattern text,
// optionally preceded by stars.
struct Chunk {
  bool star = false;
  std::string_view text;
  std::string_view rest;
};

Chunk scanChunk(std::string_view pattern) {
  Chunk c;
  while (!pattern.empty() && pattern.front() == '*') {
    pattern.remove_prefix(1);
    c.star = true;
  }
  bool in_class = false;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    const char ch = pattern[i];
    if (ch == '\\') {
      // A trailing backslash is reported by matchChunk.
      if (i + 1 < pattern.size()) ++i;
    } else if (ch == '[') {
      in_class = true;
    } else if (ch == ']') {
      in_class = false;
    } else if (ch == '*' && !in_class) {
      break;
    }
  }
  c.text = pattern.substr(0, i);
  c.rest = pattern.substr(i);
  return c;
}

// One character of a class, with its escape: the rune, or an error.
Error classChar(std::string_view& chunk, char32_t& out) {
  if (chunk.empty() || chunk.front() == '-' || chunk.front() == ']') return ErrBadPattern();
  if (chunk.front() == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return ErrBadPattern();
  }
  const DecodedRune r = DecodeRune(chunk);
  chunk.remove_prefix(r.size);
  // A class must be closed, so something follows every character.
  if (r.invalid || chunk.empty()) return ErrBadPattern();
  out = r.rune;
  return {};
}

struct ChunkMatch {
  bool ok = false;
  std::string_view rest;  // of the name, after the chunk
};

// Matches chunk against the start of s. After a mismatch the rest of the
// chunk is still parsed, so that a malformed chunk always fails.
Result<ChunkMatch> matchChunk(std::string_view chunk, std::string_view s) {
  bool failed = false;
  while (!chunk.empty()) {
    if (!failed && s.empty()) failed = true;
    switch (chunk.front()) {
      case '[': {
        char32_t r = 0;
        if (!failed) {
          const DecodedRune d = DecodeRune(s);
          r = d.rune;
          s.remove_prefix(d.size);
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk.front() == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool matched = false;
        for (int ranges = 0;; ++ranges) {
          if (!chunk.empty() && chunk.front() == ']' && ranges > 0) {
            chunk.remove_prefix(1);
            break;
          }
          char32_t lo = 0;
          if (Error err = classChar(chunk, lo)) return err;
          char32_t hi = lo;
          if (chunk.front() == '-') {
            chunk.remove_prefix(1);
            if (Error err = classChar(chunk, hi)) return err;
          }
          if (lo <= r && r <= hi) matched = true;
        }
        if (matched == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s.front() == '/') failed = true;
          s.remove_prefix(DecodeRune(s).size);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) return ErrBadPattern();
        [[fallthrough]];
      default:
        if (!failed) {
          if (chunk.front() != s.front()) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
        break;
    }
  }
  if (failed) return ChunkMatch{};
  return ChunkMatch{true, s};
}

// Reports a syntax error anywhere in the chunks left, once the name failed.
Result<bool> noMatch(std::string_view rest) {
  while (!rest.empty()) {
    const Chunk c = scanChunk(rest);
    rest = c.rest;
    if (Result<ChunkMatch> m = matchChunk(c.text, {}); !m.ok()) return m.error();
  }
  return false;
}

}  // namespace

Result<bool> Match(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    const Chunk c = scanChunk(pattern);
    pattern = c.rest;
    if (c.star && c.text.empty()) {
      // A trailing star matches the rest of the name unless it holds a "/".
      return name.find('/') == std::string_view::npos;
    }
    // The last chunk must use up the name; a star before it may still
    // place it further on.
    Result<ChunkMatch> m = matchChunk(c.text, name);
    if (!m.ok()) return m.error();
    if (m->ok && (m->rest.empty() || !pattern.empty())) {
      name = m->rest;
      continue;
    }
    bool placed = false;
    if (c.star) {
      // Try the chunk further along, never across a "/".
      for (size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        Result<ChunkMatch> at = matchChunk(c.text, name.substr(i + 1));
        if (!at.ok()) return at.error();
        if (!at->ok || (pattern.empty() && !at->rest.empty())) continue;
        name = at->rest;
        placed = true;
        break;
      }
    }
    if (!placed) return noMatch(pattern);
  }
  return name.empty();
}

}  // namespace ferni::lib::fs
