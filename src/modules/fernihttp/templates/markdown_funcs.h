// The Markdown functions of the template set: splitFrontMatter and markdown.
#pragma once

#include "lib/template/value.h"

namespace ferni::fernihttp::templates {

void addMarkdownFunctions(lib::tmpl::FuncMap& m);

}  // namespace ferni::fernihttp::templates
