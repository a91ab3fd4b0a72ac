// The general-purpose function library of text templates: strings, lists and
// maps, integer arithmetic, JSON, Base64, regular expressions, time and
// UUIDs. A function's subject comes last, so that it reads well at the end of
// a pipeline ({{.Name | trimPrefix "x-" | upper}}).
#pragma once

#include <cstddef>

#include "lib/template/value.h"

namespace ferni::lib::tmpl {

// Bounds on what one call may build, so that a template cannot exhaust
// memory with a few short actions (repeat 1000000000 "x").
inline constexpr size_t kMaxFuncResultBytes = 16 << 20;  // text made by repeat, indent, replace, join, ...
inline constexpr size_t kMaxFuncListLen = 100'000;       // elements of lists and maps made by list, dict, split, ...

// The library, built on first use and read-only afterwards.
const FuncMap& TextFunctions();

}  // namespace ferni::lib::tmpl
