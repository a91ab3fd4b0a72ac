// The built-in directory listing page: a template that directory browsing
// renders when no template file is configured, and that the file-server
// command exports as a starting point for one.
#pragma once

#include <string_view>

namespace ferni::fernihttp::fileserver {

// The template's name when it is parsed.
inline constexpr std::string_view kDefaultListingName = "default_listing";

// The template text, exactly as exported.
std::string_view DefaultListingTemplate();

}  // namespace ferni::fernihttp::fileserver
