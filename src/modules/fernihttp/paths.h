// Lexical path helpers for handlers that map request paths onto files.
#pragma once

#include <string>
#include <string_view>

namespace ferni::fernihttp {

// Joins a site root and a request path so that the result cannot leave the
// root: the request path is cleaned as if rooted ("/../x" is "/x") and joined
// under root. An empty root stands for ".". A request path that names no
// file this system could hold (one with a NUL byte) gives root unchanged. A
// trailing slash of the request path is kept.
// root_plain: the caller has found root plain (IsPlainRoot) once, for
// every request, so it is not looked at again.
std::string SanitizedPathJoin(std::string_view root, std::string_view request_path, bool root_plain = false);
// Whether root is a path SanitizedPathJoin takes as it is: not "/", and no
// empty, "." or ".." element.
bool IsPlainRoot(std::string_view root);

// Cleans path lexically ("." and ".." resolved) and keeps its trailing slash.
// With collapse_slashes, runs of slashes become one; without, they survive
// ("//a//b/" stays as it is) while ".." still removes the element before it,
// empty ones included. Bytes that are not UTF-8 become U+FFFD.
std::string CleanPath(std::string_view path, bool collapse_slashes);

}  // namespace ferni::fernihttp
