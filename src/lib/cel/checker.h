// The gradual type checker: resolves names against the env, picks the
// overloads a call may use, and records a type for every node.
#pragma once

#include "lib/base/error.h"
#include "lib/cel/ast.h"

namespace ferni::lib::cel {

class Env;

// Annotates ast (types, references) and sets ast.checked; an error lists
// every problem found, one per line block, each with its position.
Error Check(const Env& env, Ast& ast);

}  // namespace ferni::lib::cel
