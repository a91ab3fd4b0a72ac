// Shared by the function groups of the library: argument checks and
// conversions with errors that name the function, and the registration of
// each group.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/template/value.h"

namespace ferni::lib::tmpl::funcs {

// Checks that `fn` got between min_args and max_args arguments (max_args
// kAnyCount for no upper bound).
inline constexpr size_t kAnyCount = static_cast<size_t>(-1);
Error checkArgCount(std::string_view fn, Args args, size_t min_args, size_t max_args);

// Text of a scalar: strings as they are, numbers, booleans, times and host
// objects in their printed form, nil as "". Lists, maps and functions are
// refused.
Result<std::string> stringArg(std::string_view fn, const Value& v);
// A whole number: ints, uints within the int range, floats without fraction,
// decimal text, nil as 0.
Result<int64_t> intArg(std::string_view fn, const Value& v);
// A time: a time value, or an integer counting seconds since 1970.
Result<Time> timeArg(std::string_view fn, const Value& v);

// nil, false, zero numbers, "", empty lists and maps, the zero time and
// objects that call themselves false.
bool isEmpty(const Value& v);

// Refuse results beyond kMaxFuncResultBytes bytes / kMaxFuncListLen elements.
Error checkResultBytes(std::string_view fn, size_t size);
Error checkListLen(std::string_view fn, size_t len);

// An error "<fn>: <message>".
Error funcError(std::string_view fn, std::string_view message);

void addStringFuncs(FuncMap& m);
void addCollectionFuncs(FuncMap& m);
void addMathFuncs(FuncMap& m);
void addConversionFuncs(FuncMap& m);
void addTimeFuncs(FuncMap& m);

}  // namespace ferni::lib::tmpl::funcs
