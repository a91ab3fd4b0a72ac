// The expression language: one include for embedders.
//
//   env.h      declarations, options, parse/check/plan entry points
//   program.h  planned programs, nodes seen by decorators, plan options
//   macros.h   macros (parse-time rewrites) and their helper
//   value.h    runtime values and embedder object values
//   types.h    checker types
//   ast.h      the syntax tree embedders may inspect (placeholders, macro
//              arguments; VisitExpr walks it, each node before its children)
//
// How an embedder's function library maps onto it: a global macro keyed by
// name and argument count rewrites the user's call (GlobalMacro); the call
// it produces is declared with overloads and one binding for all of them
// (Function with FunctionDecl::binding); a plan-time decorator replaces the
// call by a prepared one when its data is constant (CustomDecorator, with
// Optimize() folding constant list and map literals first); Library and
// UseLibrary hand these over together.
//
// Limits: Limits() bounds the text, nesting and node count of expressions;
// CostLimit() the work of one evaluation (and the compiling of constant
// patterns at planning); MaxRegexSize() and MaxRegexProgramSize() the
// regular expressions of matches(). Every limit reached is a clear error.
#pragma once

#include "lib/cel/ast.h"
#include "lib/cel/env.h"
#include "lib/cel/macros.h"
#include "lib/cel/program.h"
#include "lib/cel/types.h"
#include "lib/cel/value.h"
