// Path normalisation with Windows path rules: backslashes are separators,
// trailing dots and spaces of a segment are ignored (the file system drops
// them), and 8.3 short names ("PROGRA~1") are recognised so that callers can
// refuse them. Used by the path matchers, the file server, the FastCGI
// transport and the URL pattern matcher.
//
// The functions named *Into write into a caller's buffer (its capacity is
// reused), so that request matching allocates nothing once the buffers have
// grown.
#pragma once

#include <string>
#include <string_view>

namespace ferni::fernihttp::matchers {

// Empty for an empty path, else the Windows-normalised path cleaned with
// CleanPath ("." and ".." resolved, trailing slash kept; runs of slashes
// merged when merge_slashes).
std::string NormalizedPath(std::string_view path, bool merge_slashes);

// A decoded path with backslashes turned into "/" and, in every segment but
// "." and "..", trailing dots and spaces removed. Empty segments and leading
// or trailing slashes stay.
std::string normalizeWindowsPath(std::string_view decoded);
// The same rule on an escaped path: "%2f" and "%2F" separate segments too,
// and "%2e" and "%20" count as dot and space. Separators stay as written.
std::string normalizeWindowsEscapedPath(std::string_view escaped);
// One escaped segment without its trailing ".", " ", "%2e"/"%2E" and "%20".
std::string_view trimWindowsEscapedTrailingDotSpace(std::string_view segment);

// Whether any segment of the path (split at "/" and "\") could be an 8.3
// short name: a base of at most 8 characters holding a "~" that is neither
// first nor last and followed by digits only, and an optional extension of
// at most 3 characters, all from the short-name character set.
bool HasWindowsShortName(std::string_view path);
// Whether every character of a base name or extension may appear in a short
// name (an empty text qualifies).
bool possibleWindowsShortNamePart(std::string_view part);

// ---- allocation-free building blocks ----

void normalizeWindowsPathInto(std::string_view decoded, std::string& out);
void normalizeWindowsEscapedPathInto(std::string_view escaped, std::string& out);
// The CleanPath of path: path itself when it is already clean, else the
// result built in out (scratch is working space for the unmerged form).
std::string_view cleanPathInto(std::string_view path, bool merge_slashes, std::string& out, std::string& scratch);
// Lower case (Unicode simple case mapping; invalid UTF-8 bytes kept).
void lowerInto(std::string_view s, std::string& out);
// A backslash, "%5c" and "%5C" each become "%2f", left to right in one pass.
void replaceEscapedSeparatorsInto(std::string_view s, std::string& out);
// Appends s percent-decoded to out; false (out unspecified) on a malformed
// escape.
bool appendPercentDecoded(std::string_view s, std::string& out);

}  // namespace ferni::fernihttp::matchers
