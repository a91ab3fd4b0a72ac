/*
 * Tests the expression language from source text to result: tables of expressions for evaluation,
 * then parser and checker messages, result types, unknowns, embedder extensions and native value
 * conversion. The table tests pair an expression with its expected text and run against the shared
 * full env, where a text starting with "compile:" or "error:" stands for a failure in that stage.
 * Some expected texts give just the start of a message. The embedder test also evaluates one
 * planned program from several threads and counts how often its data is prepared.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "lib/cel/cel_test_util.h"
#include "lib/cel/env.h"
#include "lib/cel/program.h"

namespace ferni::lib::cel {
namespace {

using namespace celtest;

// A leading zero does not mean octal, so 010 is ten. The lowest int is accepted with its minus
// sign although 9223372036854775808 alone is out of range for an int. A double that is too large
// is refused, while one too small for the type, such as 1e-400, becomes 0.
TEST(CelEval, LiteralsAndEscapes) {
  runTable(
      {
          {"1", "1"},
          {"-9223372036854775808", "-9223372036854775808"},
          {"9223372036854775807", "9223372036854775807"},
          {"0x1F", "31"},
          {"010 + 0x10u", "compile: "},
          {"010", "10"},
          {"0x10u", "16u"},
          {"-0x10", "-16"},
          {"18446744073709551615u", "18446744073709551615u"},
          {"1.5e3", "1500"},
          {".5", "0.5"},
          {"-2.5", "-2.5"},
          {"1e999", "compile: 1:1: invalid double literal: out of range"},
          {"-1e999", "compile: "},
          {"1e-400", "0"},
          {"true", "true"},
          {"null", "null"},
          {"'a\\tb'", "\"a\\tb\""},
          {"\"\\x41\\u00e9\\U0001F600\\101\"", "\"Aé😀A\""},
          {"r'a\\nb'", "\"a\\\\nb\""},
          {"R\"\\d+\"", "\"\\\\d+\""},
          {"'''multi\nline'''", "\"multi\\nline\""},
          {"\"\"\"it's \"quoted\" ok\"\"\"", "\"it's \\\"quoted\\\" ok\""},
          {"b'\\xff\\x00'", "b\"\\xff\\x00\""},
          {"b'\\377'", "b\"\\xff\""},
          {"size(b'\\u00e9')", "2"},
          {"size('\\u00e9')", "1"},
          {"'\\a\\b\\f\\v\\\\\\'\\\"\\`\\?' == '\\x07\\x08\\x0c\\x0b\\x5c\\x27\\x22\\x60\\x3f'", "true"},
          {"[1, 'a', [true]]", "[1, \"a\", [true]]"},
          {"{'a': 1, 2: 'b'}", "{\"a\": 1, 2: \"b\"}"},
          {"[]", "[]"},
          {"{}", "{}"},
          {"[1,2,]", "[1, 2]"},
          {"// comment\n 1 + // more\n 2", "3"},
      },
      fullEnv());
}

// Integer division truncates toward zero and the remainder takes the sign of the dividend: -7 / 2
// is -3 and -7 % 3 is -1. Overflow is an error and does not wrap. 4611686018427387904 is 2^62, so
// doubling it passes the largest int by one.
TEST(CelEval, Arithmetic) {
  // The lowest int has no positive counterpart, so negating it, dividing it by -1 and taking it %
  // -1 are all errors. Division by zero fails for int and uint, but a double gives +Inf. An int
  // and a uint do not add without a conversion, and the checker already refuses that.
  runTable(
      {
          {"1 + 2 * 3", "7"},
          {"(1 + 2) * 3", "9"},
          {"7 / 2", "3"},
          {"-7 / 2", "-3"},
          {"-7 % 3", "-1"},
          {"7u % 3u", "1u"},
          {"1 / 0", "error: division by zero"},
          {"1 % 0", "error: modulus by zero"},
          {"1u / 0u", "error: division by zero"},
          {"1.0 / 0.0", "+Inf"},
          {"9223372036854775807 + 1", "error: integer overflow"},
          {"-9223372036854775808 - 1", "error: integer overflow"},
          {"-9223372036854775808 / -1", "error: integer overflow"},
          {"-9223372036854775808 % -1", "error: integer overflow"},
          {"-(-9223372036854775808)", "error: integer overflow"},
          {"4611686018427387904 * 2", "error: integer overflow"},
          {"1u - 2u", "error: integer overflow"},
          {"18446744073709551615u + 1u", "error: integer overflow"},
          {"4294967296u * 4294967296u", "error: integer overflow"},
          {"2.5 * 2.0", "5"},
          {"0.1 + 0.2", "0.30000000000000004"},
          {"'ab' + 'cd'", "\"abcd\""},
          {"b'a' + b'b'", "b\"ab\""},
          {"[1] + [2, 3]", "[1, 2, 3]"},
          {"i * 2 + int(u)", "17"},
          {"--5", "5"},
          {"!!true", "true"},
          {"1 + 1u", "compile: 1:3: found no matching overload for '+' applied to '(int, uint)'"},
      },
      fullEnv());
}

// Numbers of different types are equal when their values are, but the checker refuses 1 == 1.0, so
// these cases hide one side behind dyn(). Ordering needs no such help: 1 < 1.5 compiles. dyn(-1)
// and 18446744073709551615u share the same 64 bits, so a comparison by cast would wrongly find
// them equal.
TEST(CelEval, ComparisonAndEquality) {
  // Map lookup follows the same numeric equality, so key 1 is found by 1u and by 1.0. Entry order
  // does not matter for map equality, but element order does for lists. 0.0/0.0 is NaN, which does
  // not equal itself.
  runTable(
      {
          {"[1,2] == [1,2]", "true"},
          {"[1,2] == [2,1]", "false"},
          {"{'a': 1} == {'a': 1}", "true"},
          {"{'a': 1, 'b': 2} == {'b': 2, 'a': 1}", "true"},
          {"dyn(1) == 1.0", "true"},
          {"dyn(1) == 1u", "true"},
          {"dyn(-1) == 18446744073709551615u", "false"},
          {"dyn(1) == '1'", "false"},
          {"dyn(null) == null", "true"},
          {"dyn([1]) == [1.0]", "true"},
          {"{1: 'a'}[dyn(1u)]", "\"a\""},
          {"{1: 'a'}[dyn(1.0)]", "\"a\""},
          {"1 == 1.0", "compile: "},
          {"1 < 1.5", "true"},
          {"2u > 1", "true"},
          {"-1 < 0u", "true"},
          {"'a' < 'b'", "true"},
          {"b'a' <= b'a'", "true"},
          {"false < true", "true"},
          {"0.0/0.0 == 0.0/0.0", "false"},
          {"0.0/0.0 < 1.0", "false"},
          {"timestamp('2020-01-01T00:00:00Z') < timestamp('2021-01-01T00:00:00Z')", "true"},
          {"duration('1s') > duration('999ms')", "true"},
          {"1 != 2", "true"},
          {"type(1) == int", "true"},
          {"type('a') == string", "true"},
          {"type([]) == list", "true"},
          {"type({}) == map", "true"},
          {"type(null) == null_type", "true"},
          {"type(int) == type", "true"},
          {"type(dyn(1u)) == uint", "true"},
      },
      fullEnv());
}

// An operand that decides the result wins from either side: (1/0 == 1) && false is false although
// its left operand fails. When no operand decides, as in (1/0 == 1) || false, the error is the
// result. A conditional has no such mercy for its condition, but an error in the branch not taken
// does not surface.
TEST(CelEval, LogicAndErrorAbsorption) {
  // missing passes the checker, unlike an undeclared name, and fails when its value is looked up.
  // That error is absorbed by || true like a division by zero.
  runTable(
      {
          {"false && (1/0 == 1)", "false"},
          {"(1/0 == 1) && false", "false"},
          {"true || (1/0 == 1)", "true"},
          {"(1/0 == 1) || true", "true"},
          {"(1/0 == 1) || false", "error: division by zero"},
          {"true && (1/0 == 1)", "error: division by zero"},
          {"(1/0 == 1) || (2/0 == 1)", "error: division by zero"},
          {"true ? 1 : 1/0", "1"},
          {"false ? 1/0 : 2", "2"},
          {"(1/0 == 1) ? 1 : 2", "error: division by zero"},
          {"missing == 1 || true", "true"},
          {"missing == 1", "error: no such attribute: missing"},
          {"!true", "false"},
          {"true ? 1 : 'a'", "compile: "},
      },
      fullEnv());
}

// Valid indexes run from 0 to size - 1, so both 3 and -1 fail on a list of three. has() turns an
// absent map key into false, but selecting from an int stays an error. The size sum is 3 + 2 + 5 +
// 2 = 12, since a string counts characters and not bytes.
TEST(CelEval, Collections) {
  // A repeated key in a map literal is found at evaluation, while a key of list type is refused by
  // the checker.
  runTable(
      {
          {"[1,2,3][1]", "2"},
          {"[1,2,3][3]", "error: index out of range: 3"},
          {"[1,2,3][-1]", "error: index out of range: -1"},
          {"{'a':1}['b']", "error: no such key: b"},
          {"{'a':1}['a']", "1"},
          {"m.a + m.b", "3"},
          {"m.z", "error: no such key: z"},
          {"has(m.a)", "true"},
          {"has(m.z)", "false"},
          {"has(d.x)", "error: type 'int' does not support field selection"},
          {"2 in [1,2]", "true"},
          {"3 in l", "true"},
          {"'a' in m", "true"},
          {"'z' in m", "false"},
          {"size(l) + size(m) + size('héllo') + size(b'ab')", "12"},
          {"l.size()", "3"},
          {"{'a': 1, 'a': 2}", "error: map literal has a repeated key"},
          {"{[1]: 2}", "compile: 1:2: unsupported map key type 'list(int)'"},
          {"a.b.c", "\"dotted\""},
          {".a.b.c", "\"dotted\""},
          {"[1,2][dyn('x')]", "error: no such overload"},
          {"dyn(m)[1]", "error: no such key: 1"},
      },
      fullEnv());
}

// l holds [3, 1, 2] and results keep that order, so doubling gives [6, 2, 4]. exists_one needs
// exactly one match: x > 1 holds for 3 and 2 and gives false, x > 2 holds for 3 alone and gives
// true. The three-argument map filters before it transforms, which leaves [30, 20].
TEST(CelEval, Macros) {
  // Errors in a loop body are absorbed as by || and &&: [0, 1].exists(x, 1 / x == 1) is true
  // because the second element decides, but [0].all(...) has nothing to decide it and keeps the
  // division error. A loop variable may hide an outer name, as in l.exists(l, l == 3). In the
  // nested bind x is 'ab' and y is 'abab', so y + x is 'ababab'.
  runTable(
      {
          {"l.all(x, x > 0)", "true"},
          {"l.all(x, x > 1)", "false"},
          {"l.exists(x, x == 2)", "true"},
          {"l.exists_one(x, x > 1)", "false"},
          {"l.exists_one(x, x > 2)", "true"},
          {"l.map(x, x * 2)", "[6, 2, 4]"},
          {"l.map(x, x > 1, x * 10)", "[30, 20]"},
          {"l.filter(x, x != 1)", "[3, 2]"},
          {"m.map(k, k)", "[\"a\", \"b\"]"},
          {"m.all(k, m[k] > 0)", "true"},
          {"[[1,2],[3]].map(x, x.map(y, y + 1))", "[[2, 3], [4]]"},
          {"[1, 0].exists(x, 1 / x == 1)", "true"},
          {"[0, 1].exists(x, 1 / x == 1)", "true"},
          {"[0].all(x, 1 / x == 1)", "error: division by zero"},
          {"[0, 1].all(x, 1 / x == 5)", "false"},
          {"[1, 2].map(x, [x, x]).map(y, size(y))", "[2, 2]"},
          {"l.map(x, x).map(x, x)", "[3, 1, 2]"},
          {"has(m.a) && l.exists(l, l == 3)", "true"},
          {"l.all(1, true)", "compile: 1:7: argument must be a simple name"},
          {"has(m)", "compile: 1:5: invalid argument to has() macro"},
          {"cel.bind(x, 2, x * x)", "4"},
          {"cel.bind(x, 'ab', cel.bind(y, x + x, y + x))", "\"ababab\""},
          {"cel.bind(x, [1,2], x.map(y, y + size(x)))", "[3, 4]"},
      },
      fullEnv());
}

// Doubles are cut toward zero, so 2.9 gives 2 and -2.9 gives -2. NaN and values outside the
// target's range are overflow errors. Text has to be a number as a whole, which is why '1x' fails.
TEST(CelEval, Conversions) {
  // A timestamp converts to seconds since 1970, so one minute past the epoch is 60. A duration
  // prints in seconds: 1h1m1.5s is 3600 + 60 + 1.5 = 3661.5s. Trailing zeros of a fraction are
  // dropped, so .120 becomes .12. dyn('a') + 2 passes the checker and fails at evaluation, where
  // the real types are known.
  runTable(
      {
          {"int('42')", "42"},
          {"int('-9223372036854775808')", "-9223372036854775808"},
          {"int('9223372036854775808')", "error: cannot convert"},
          {"int('1x')", "error: cannot convert \"1x\" to int"},
          {"int(2.9)", "2"},
          {"int(-2.9)", "-2"},
          {"int(1e19)", "error: integer overflow"},
          {"int(0.0/0.0)", "error: integer overflow"},
          {"int(18446744073709551615u)", "error: integer overflow"},
          {"int(timestamp('1970-01-01T00:01:00Z'))", "60"},
          {"uint(-1)", "error: integer overflow"},
          {"uint('18446744073709551615')", "18446744073709551615u"},
          {"uint(3.7)", "3u"},
          {"double('2.5')", "2.5"},
          {"double('x')", "error: cannot convert"},
          {"double(3)", "3"},
          {"string(1.5)", "\"1.5\""},
          {"string(1e21)", "\"1e+21\""},
          {"string(100000.0)", "\"100000\""},
          {"string(-0.0)", "\"-0\""},
          {"string(12u)", "\"12\""},
          {"string(true)", "\"true\""},
          {"string(type(1u))", "\"uint\""},
          {"string(int)", "\"int\""},
          {"string([1])", "error: cannot convert [1] to string"},
          {"string(b'abc')", "\"abc\""},
          {"string(b'\\xff')", "error: invalid UTF-8"},
          {"bytes('é')", "b\"\\xc3\\xa9\""},
          {"bool('true') && !bool('f')", "true"},
          {"bool('yes')", "error: cannot convert"},
          {"dyn(1) + 2", "3"},
          {"dyn('a') + 2", "error: no such overload: _+_"},
          {"string(timestamp('2023-01-02T03:04:05.120Z'))", "\"2023-01-02T03:04:05.12Z\""},
          {"string(duration('1h1m1.5s'))", "\"3661.5s\""},
          {"string(duration('-1.5s'))", "\"-1.5s\""},
      },
      fullEnv());
}

// Positions count characters and not bytes. s is héllo, so charAt(1) is é and substring(1, 3) is
// él. The position just past the end is allowed in charAt and gives an empty string, while 6 is
// out of range.
TEST(CelEval, StringFunctions) {
  // Replacing an empty text inserts at every gap and at both ends, so 'ab' becomes -a-b-. A split
  // limit caps the number of pieces: 2 leaves 'b,c' whole and 0 gives an empty list. The second
  // argument of lastIndexOf is the last position where a match may start, so 2 finds the first l
  // and not the one at 3.
  runTable(
      {
          {"'hello'.contains('ell')", "true"},
          {"'hello'.startsWith('he') && 'hello'.endsWith('lo')", "true"},
          {"'abc123'.matches('^[a-z]+[0-9]+$')", "true"},
          {"matches('abc', 'b')", "true"},
          {"'abc'.matches('(' + s)", "error: error parsing regexp"},
          {"s.matches('h.llo')", "true"},
          {"s.charAt(1)", "\"é\""},
          {"s.charAt(5)", "\"\""},
          {"s.charAt(6)", "error: index out of range: 6"},
          {"s.indexOf('l')", "2"},
          {"s.indexOf('l', 3)", "3"},
          {"s.indexOf('z')", "-1"},
          {"s.indexOf('')", "0"},
          {"s.indexOf('l', 9)", "error: index out of range"},
          {"s.lastIndexOf('l')", "3"},
          {"s.lastIndexOf('l', 2)", "2"},
          {"'TacoCat'.lowerAscii() + 'TacoCÉt'.upperAscii()", "\"tacocatTACOCÉT\""},
          {"'a.b.c'.replace('.', '/')", "\"a/b/c\""},
          {"'a.b.c'.replace('.', '/', 1)", "\"a/b.c\""},
          {"'ab'.replace('', '-')", "\"-a-b-\""},
          {"'a,b,,c'.split(',')", "[\"a\", \"b\", \"\", \"c\"]"},
          {"'a,b,c'.split(',', 2)", "[\"a\", \"b,c\"]"},
          {"'a,b'.split(',', 0)", "[]"},
          {"'hé'.split('')", "[\"h\", \"é\"]"},
          {"s.substring(1)", "\"éllo\""},
          {"s.substring(1, 3)", "\"él\""},
          {"s.substring(3, 1)", "error: invalid substring range"},
          {"s.substring(9)", "error: index out of range"},
          {"'  \\t hi \\n'.trim()", "\"hi\""},
          {"['a','b'].join()", "\"ab\""},
          {"['a','b'].join(', ')", "\"a, b\""},
          {"strings.quote('a\"b\\n')", "\"\\\"a\\\\\\\"b\\\\n\\\"\""},
      },
      fullEnv());
}

// slice takes a half-open range: (1, 3) picks indexes 1 and 2, and (2, 2) on a list of two is
// empty rather than an error. flatten opens one level unless told otherwise. math.greatest()
// without arguments is refused at compile time, but an empty list is noticed at evaluation.
TEST(CelEval, ListAndMathFunctions) {
  // The rounding sum is 2 + 1 + 3 - 1 = 5, so round(2.5) goes up to 3. The bit sum is 2 + 5 + 2 =
  // 9. A right shift fills with zeros instead of copying the sign: -1024 is 2^64 - 1024 as
  // unsigned bits, and shifted by 3 that is 2^61 - 128.
  runTable(
      {
          {"[1,2,3,4].slice(1, 3)", "[2, 3]"},
          {"[1,2].slice(2, 2)", "[]"},
          {"[1,2].slice(1, 3)", "error: cannot slice(1, 3), list is length 2"},
          {"[1,2].slice(2, 1)", "error: cannot slice(2, 1), start index"},
          {"[1,[2,[3]]].flatten()", "[1, 2, [3]]"},
          {"[1,[2,[3]]].flatten(2)", "[1, 2, 3]"},
          {"[1].flatten(-1)", "error: level must be non-negative"},
          {"math.greatest(1, 5, 3)", "5"},
          {"math.greatest([1.5, -2.0])", "1.5"},
          {"math.least(3u, 1u)", "1u"},
          {"math.least(1, 2.5, -1u)", "compile: "},
          {"math.greatest(1, 2.5)", "2.5"},
          {"math.greatest([])", "error: math.greatest() requires at least one argument"},
          {"math.greatest()", "compile: 1:14: math.greatest() requires at least one argument"},
          {"math.greatest('a', 1)", "compile: 1:15: math.greatest() arguments must be numeric"},
          {"math.ceil(1.2) + math.floor(1.8) + math.round(2.5) + math.trunc(-1.7)", "5"},
          {"math.abs(-5) + math.sign(-3)", "4"},
          {"math.abs(-9223372036854775808)", "error: integer overflow"},
          {"math.sign(-2.5)", "-1"},
          {"math.isNaN(0.0/0.0) && math.isInf(1.0/0.0) && math.isFinite(1.0)", "true"},
          {"math.bitAnd(6, 3) + math.bitOr(4, 1) + math.bitXor(3, 1)", "9"},
          {"math.bitNot(0)", "-1"},
          {"math.bitShiftLeft(1, 3)", "8"},
          {"math.bitShiftRight(-1024, 3)", "2305843009213693824"},
          {"math.bitShiftLeft(1, -1)", "error: math.bitShiftLeft() negative offset"},
      },
      fullEnv());
}

// getMonth, getDayOfMonth and getDayOfYear count from zero, getDate counts from one, and Sunday is
// day 0 of the week. 5 March 2023 is a Sunday and the 64th day of its year, so these give 2, 4,
// 63, 5 and 0.
TEST(CelEval, TimeFunctions) {
  const char* t = "timestamp('2023-03-05T23:30:15.250Z')";
  auto with = [&](const std::string& suffix) { return std::string(t) + suffix; };
  // Entries pair up with want by index, so a new expression needs its result at the same place
  // there.
  std::vector<std::string> exprs = {
      with(".getFullYear()"),         with(".getMonth()"),           with(".getDate()"),
      with(".getDayOfMonth()"),       with(".getDayOfWeek()"),       with(".getDayOfYear()"),
      with(".getHours()"),            with(".getMinutes()"),         with(".getSeconds()"),
      with(".getMilliseconds()"),     with(".getHours('+01:00')"),   with(".getDate('+01:00')"),
      with(".getHours('-0530')"),     with(".getHours('UTC')"),      with(".getHours('Europe/Paris')"),
      with(".getHours('Mars/Base')"), with(" + duration('30m')"),    with(" - timestamp('2023-03-05T00:00:00Z')"),
  };
  // A zone can move the date as well as the hour: 23:30 UTC is 00:30 on the 6th at +01:00, hence
  // hour 0 and date 6. At -0530 it is 18:00. The difference from midnight is 23 * 3600 + 30 * 60 +
  // 15.25 = 84615.25 seconds.
  std::vector<std::string> want = {
      "2023", "2", "5", "4", "0", "63", "23", "30", "15", "250", "0", "6", "18", "23", "0",
      "error: invalid time zone \"Mars/Base\"", "timestamp(\"2023-03-06T00:00:15.25Z\")", "duration(\"84615.25s\")",
  };
  std::vector<Case> cases;
  // The index runs to the size of exprs and reads both vectors, so they must have the same length.
  for (size_t i = 0; i < exprs.size(); ++i) cases.push_back({exprs[i].c_str(), want[i].c_str()});
  runTable(cases, fullEnv());
  // Getters on a duration give the whole length in their unit, so 1h30m has 90 minutes and not 30.
  // Timestamps stay within years 1 to 9999, and a step past either end is an error. 31 December
  // 2024 is day 365 counted from zero because the year is a leap year. Etc/GMT+5 lies five hours
  // behind UTC despite its plus sign, so noon becomes 7.
  runTable(
      {
          {"duration('1h30m').getHours()", "1"},
          {"duration('1h30m').getMinutes()", "90"},
          {"duration('1.5s').getMilliseconds()", "1500"},
          {"duration('-1.5s') + duration('1s')", "duration(\"-0.5s\")"},
          {"timestamp('9999-12-31T23:59:59Z') + duration('1s')", "error: timestamp overflow"},
          {"timestamp('0001-01-01T00:00:00Z') - duration('1ns')", "error: timestamp overflow"},
          {"timestamp('2020-02-30T00:00:00Z')", "error: invalid timestamp"},
          {"timestamp('2020-01-01T00:00:00+01:00') == timestamp('2019-12-31T23:00:00Z')", "true"},
          {"timestamp('2020-01-01 00:00:00Z')", "error: invalid timestamp"},
          {"timestamp(0) == timestamp('1970-01-01T00:00:00Z')", "true"},
          {"duration('1x')", "error: invalid duration"},
          {"duration('99999999999999h')", "error: invalid duration"},
          {"duration('1.5h') == duration('90m')", "true"},
          {"timestamp('1970-01-01T00:00:00Z').getDayOfWeek()", "4"},
          {"timestamp('2024-12-31T12:00:00Z').getDayOfYear()", "365"},
          // Past the last transition listed in a zone file, the file's rule
          // decides: daylight time in both hemispheres, to the second.
          {"['2040-03-25T00:59:59Z', '2040-03-25T01:00:00Z', '2040-07-01T12:00:00Z', '2040-10-28T00:59:59Z', "
           "'2040-10-28T01:00:00Z'].map(t, timestamp(t).getHours('Europe/Paris'))",
           "[1, 3, 14, 2, 2]"},
          {"['2050-01-15T12:00:00Z', '2050-04-02T15:59:59Z', '2050-04-02T16:00:00Z', '2050-07-01T12:00:00Z'].map(t, "
           "timestamp(t).getHours('Australia/Sydney'))",
           "[23, 2, 2, 22]"},
          {"timestamp('2050-07-01T12:00:00Z').getHours('America/New_York')", "8"},
          {"timestamp('2050-07-01T12:00:00Z').getHours('Etc/GMT+5')", "7"},
      },
      fullEnv());
}

// Lines and columns start at 1, and the end of the text lies one past its last character, so "1 +"
// fails at 1:4. "a.1" is refused at the dot because .1 reads as a number.
TEST(CelParse, Errors) {
  auto env = fullEnv();
  const std::vector<Case> cases = {
      {"1 +", "1:4: unexpected end of expression"},
      {"(1", "1:3: expected ')'"},
      {"a.1", "1:2: unexpected '.1'"},
      {"a.(b)", "1:3: expected a field or method name"},
      {"1 = 2", "1:3: unexpected character '='"},
      {"'abc", "1:1: unterminated string literal"},
      {"'a\nb'", "1:1: unterminated string literal"},
      {"'\\q'", "1:2: invalid escape sequence"},
      {"'\\uD800'", "1:2: invalid unicode code point"},
      {"9223372036854775808", "1:1: invalid int literal"},
      {"18446744073709551616u", "1:1: invalid uint literal"},
      {"if", "1:1: reserved identifier: if"},
      {"while(1)", "1:1: reserved identifier: while"},
      {"x ? y", "1:6: expected ':'"},
      {"1 # 2", "1:3: unexpected character '#'"},
      {"1\n + $", "2:4: unexpected character '$'"},
  };
  // Calls parse alone, so these failures need no declarations. starts_with leaves the rest of the
  // message, such as the quoted source line, unchecked.
  for (const auto& c : cases) {
    auto ast = env->parse(c.expr);
    ASSERT_FALSE(ast.ok()) << c.expr;
    EXPECT_TRUE(ast.error().message().starts_with(c.want)) << c.expr << " gave " << ast.error().message();
  }
  // The message carries the line and a caret.
  auto ast = env->parse("size(x) +\n  )");
  ASSERT_FALSE(ast.ok());
  // The two spaces before the parenthesis put it in column 3 and appear as two dots in front of
  // the caret.
  EXPECT_EQ(ast.error().message(), "2:3: unexpected ')'\n |   )\n | ..^");
}

// The parser builds a struct node with its name and entries, and the refusal comes from the
// checker. That is why parse succeeds here while compile, which does both, fails.
TEST(CelParse, MessageConstructionIsParsedThenRefused) {
  auto env = fullEnv();
  auto parsed = env->parse("a.B{f: 1, g: 'x'}");
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  EXPECT_EQ(parsed->root->kind, ExprKind::kStruct);
  EXPECT_EQ(parsed->root->name, "a.B");
  EXPECT_EQ(parsed->root->entries.size(), 2u);
  auto checked = env->compile("a.B{f: 1}");
  ASSERT_FALSE(checked.ok());
  EXPECT_NE(checked.error().message().find("message construction is not supported: a.B"), std::string::npos);
}


// Element types that differ join to dyn, so [1, 'a'] is list(dyn). An empty list takes its element
// type from its surroundings: alone it is list(dyn), but in true ? [1] : [] it becomes list(int).
// A type name used as a value, such as int, has the type type(int).
TEST(CelCheck, ResultTypes) {
  auto env = fullEnv();
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"1 + 2", "int"},
      {"i < 3 && s.startsWith('a')", "bool"},
      {"[1, 2]", "list(int)"},
      {"[1, 'a']", "list(dyn)"},
      {"[]", "list(dyn)"},
      {"{'a': 1}", "map(string, int)"},
      {"m", "map(string, int)"},
      {"m['a']", "int"},
      {"l.map(x, string(x))", "list(string)"},
      {"l.filter(x, x > 1)", "list(int)"},
      {"l.exists(x, x > 1)", "bool"},
      {"d", "dyn"},
      {"d.foo", "dyn"},
      {"d + 1", "int"},
      {"size(d)", "int"},
      {"type(1)", "type(int)"},
      {"int", "type(int)"},
      {"timestamp('2020-01-01T00:00:00Z') - timestamp('2020-01-01T00:00:00Z')", "google.protobuf.Duration"},
      {"cel.bind(x, 'a', x + 'b')", "string"},
      {"true ? [1] : []", "list(int)"},
      {"math.greatest(1, 2)", "int"},
      {"'a,b'.split(',')", "list(string)"},
  };
  for (const auto& [expr, want] : cases) {
    auto ast = env->compile(expr);
    ASSERT_TRUE(ast.ok()) << expr << ": " << ast.error().message();
    EXPECT_EQ(ast->resultType().name(), want) << expr;
  }
  // Compares the type itself as well, since the table above looks just at printed names.
  EXPECT_TRUE(env->compile("i > 1")->resultType() == Type::Bool());
}

// Opaque types with parameters (an embedder's optional(T), say) flow
// through type parameters of the functions that take and return them.
struct Optional final : ObjectValue {
  // Keeps a Value of its own, because the argument span it is built from belongs to the call.
  Value held;
  explicit Optional(Value v) : held(std::move(v)) {}
  std::string_view typeName() const override { return "optional"; }
};

// The parameter A ties the argument to the result. optional.of('a') binds it to string, so value()
// gives a string back and adding 1 is refused. With [1] it is list(int), so indexing gives an int
// that can be added to.
TEST(CelCheck, OpaqueTypesWithParameters) {
  Type optA = Type::Object("optional", {Type::Param("A")});
  FunctionDecl of{"optional.of",
                  {OverloadDecl::Global("optional_of", {Type::Param("A")}, optA,
                                        [](std::span<const Value> a, EvalContext&) {
                                          return Value::Object(new Optional(a[0]));
                                        })},
                  {}};
  FunctionDecl value{"value",
                     {OverloadDecl::Member("optional_value", {optA}, Type::Param("A"),
                                           [](std::span<const Value> a, EvalContext&) {
                                             // The pointer is used without a null test: the
                                             // declared parameter type keeps values of other known
                                             // types from reaching this binding in checked
                                             // expressions.
                                             return a[0].objectAs<Optional>()->held;
                                           })},
                     {}};
  auto env = Env::New({Function(of), Function(value), ObjectType({"optional", true, false})});
  ASSERT_TRUE(env.ok()) << env.error().message();
  auto ast = (*env)->compile("optional.of('a')");
  ASSERT_TRUE(ast.ok()) << ast.error().message();
  EXPECT_EQ(ast->resultType().name(), "optional(string)");
  ast = (*env)->compile("optional.of([1]).value()[0] + 1");
  ASSERT_TRUE(ast.ok()) << ast.error().message();
  EXPECT_EQ(ast->resultType().name(), "int");
  auto bad = (*env)->compile("optional.of('a').value() + 1");
  ASSERT_FALSE(bad.ok());
  // Column 26 is the plus sign: 16 characters for optional.of('a'), 8 for .value() and a space
  // come before it.
  EXPECT_TRUE(bad.error().message().starts_with("1:26: found no matching overload for '+' applied to '(string, int)'"))
      << bad.error().message();
  // optional(int) and int are different types, so the checker refuses the comparison instead of
  // letting it be false.
  EXPECT_FALSE((*env)->compile("optional.of(1) == 1").ok());
  EXPECT_EQ(run(*env, "optional.of(2).value() * 3", MapActivation()), "6");
}

// The position names the operator, dot or opening parenthesis that failed, not the start of the
// expression: column 3 for the plus in i + 'a', column 13 for the parenthesis in s.startsWith(1).
// The l.all(x, x) case expects no position, because its && comes from the macro expansion and is
// not written in the source.
TEST(CelCheck, Errors) {
  auto env = fullEnv();
  const std::vector<Case> cases = {
      {"x", "1:1: undeclared reference to 'x'"},
      {"foo(1)", "1:1: undeclared reference to 'foo'"},
      {"i + 'a'", "1:3: found no matching overload for '+' applied to '(int, string)'"},
      {"s.startsWith(1)", "1:13: found no matching overload for 'startsWith' applied to 'string.(int)'"},
      {"i.foo", "1:2: type 'int' does not support field selection"},
      {"1.map(x, x)", "1:1: expression of type 'int' cannot be the range of a comprehension"},
      {"l.all(x, x)", "found no matching overload for '&&' applied to '(bool, int)'"},
      {"!1", "1:1: found no matching overload for '!' applied to '(int)'"},
      {"size(1)", "1:1: found no matching overload for 'size'"},
      {"l.map(x, y)", "1:10: undeclared reference to 'y'"},
      {"[1][0] + 'a'", "1:8: found no matching overload for '+' applied to '(int, string)'"},
  };
  for (const auto& c : cases) {
    auto ast = env->compile(c.expr);
    ASSERT_FALSE(ast.ok()) << c.expr;
    EXPECT_TRUE(ast.error().message().starts_with(c.want)) << c.expr << " gave " << ast.error().message();
  }
  // Every problem is reported, not only the first.
  auto two = env->compile("x + y");
  ASSERT_FALSE(two.ok());
  EXPECT_NE(two.error().message().find("'x'"), std::string::npos);
  EXPECT_NE(two.error().message().find("'y'"), std::string::npos);
}


// An unknown is absorbed by a deciding operand just as an error is: true for ||, false for &&.
// Without one the whole result is unknown.
TEST(CelEval, UnknownsAndResolverValues) {
  auto env = fullEnv();
  // A copy of the shared variables, so the overrides below stay within this test.
  MapActivation act = vars();
  act.set("d", Value::Unknown({42}));
  EXPECT_EQ(run(env, "d == 1 || true", act), "true");
  EXPECT_EQ(run(env, "d == 1 && false", act), "false");
  EXPECT_EQ(run(env, "d == 1", act), "unknown");
  EXPECT_EQ(run(env, "d == 1 || 1/0 == 1", act), "unknown");  // unknown wins over error
  // A resolver may hand out errors and borrowed text.
  static const std::string kLong = "a long text that lives outside the value";
  // The value refers to kLong without owning it, so the string must outlive act; as a static it
  // does. It has 40 characters, which the size check relies on.
  act.set("s", Value::BorrowedString(kLong));
  EXPECT_EQ(run(env, "s.endsWith('value') && size(s) == 40", act), "true");
  act.set("d", Value::ErrorText("backend down"));
  EXPECT_EQ(run(env, "d == 1", act), "error: backend down");
}

// An embedder object type, a global macro that rewrites a call into one
// that takes the object and a list, and a plan-time decorator that prepares
// the work once when the list is constant.
struct Request final : ObjectValue {
  // Read by the C++ matcher and by ph. Expressions cannot select it, as the req.host case at the
  // end of the embedder test shows.
  std::string host;
  explicit Request(std::string h) : host(std::move(h)) {}
  std::string_view typeName() const override { return "test.Request"; }
  // Equality is identity, so two requests with the same host still differ. Comparing with a value
  // that is not a Request gives an error instead of false.
  Value equal(const Value& other) const override {
    if (const auto* r = other.objectAs<Request>()) return Value::Bool(r == this);
    return Value::ErrorText(other.debugString() + " is not comparable type");
  }
};

// Holds prepared host names and compares them exactly, case included. An empty list matches no
// request.
struct HostMatcher {
  std::vector<std::string> hosts;
  bool match(const Request& r) const {
    for (const auto& h : hosts)
      if (h == r.host) return true;
    return false;
  }
};

// Shared by the call binding and the decorator, so the counter tells whether data was prepared at
// evaluation or at planning. It goes up before the elements are looked at, so a failed attempt
// counts too. The first element that is empty or not a string ends the build.
Result<HostMatcher> buildMatcher(const Value& data, std::atomic<int>& builds) {
  ++builds;
  HostMatcher m;
  for (const Value& v : data.list()) {
    if (!v.isString()) return Error("host must be a string");
    if (v.str().empty()) return Error("empty host");
    // Copies the text, so the matcher does not depend on data staying alive.
    m.hosts.emplace_back(v.str());
  }
  return m;
}

// Accepts a string literal, a ph call, or a + whose two sides pass the same test. ph(req, 'host')
// + '' passes, while 'a' + 1 fails on its right side. The arguments of ph itself are left to the
// checker.
bool isStringExpr(const Expr& e) {
  if (e.isStringLiteral() || e.isCall("ph")) return true;
  return e.isCall("_+_") && !e.target && isStringExpr(*e.args[0]) && isStringExpr(*e.args[1]);
}

// The build counter is never reset, so the steps depend on their order: it reads 1 after optimized
// planning, 2 after the plain evaluation and 3 after the one with a placeholder.
TEST(CelEmbedder, ObjectMacroAndDecorator) {
  // The binding and the decorator capture this by reference. Declared first, it is destroyed last
  // and outlives the env and the programs that use them.
  std::atomic<int> builds{0};
  Type reqType = Type::Object("test.Request");
  FunctionDecl hostFn;
  hostFn.name = "host_match";
  hostFn.overloads.push_back(OverloadDecl::Global("host_match", {reqType, Type::List(Type::String())}, Type::Bool()));
  // Takes over when the list was not constant at planning. It builds a matcher on each call and
  // turns a failed build into an error value, so bad data shows up at evaluation.
  hostFn.binding = [&builds](std::span<const Value> a, EvalContext&) -> Value {
    auto m = buildMatcher(a[1], builds);
    if (!m.ok()) return Value::Error(m.error());
    return Value::Bool(m->match(*a[0].objectAs<Request>()));
  };
  FunctionDecl ph;
  ph.name = "ph";
  // The result is declared as any because its type depends on the name asked for.
  ph.overloads.push_back(OverloadDecl::Global("ph_req_string", {reqType, Type::String()}, Type::Any(),
                                              [](std::span<const Value> a, EvalContext& ctx) -> Value {
                                                if (a[1].str() == "host")
                                                  return ctx.adapt(std::string(a[0].objectAs<Request>()->host));
                                                // An empty std::any becomes null, which the ph(req,
                                                // 'nothing') == null case relies on.
                                                return ctx.adapt(std::any());
                                              }));
  Macro hostMacro = Macro::GlobalVarArg("host", [](MacroHelper& h, ExprPtr&, std::vector<ExprPtr>& args) -> ExprPtr {
    if (args.empty()) return h.error(-1, "matcher requires at least one argument");
    // Checks the arguments before they are moved into the list below. The error takes the position
    // of the offending argument, so host('a', 1) is reported at column 11.
    for (const auto& a : args)
      if (!isStringExpr(*a)) return h.error(a->pos, "matcher arguments must be string constants");
    std::vector<ExprPtr> call;
    // Adds a variable that the expression does not mention, so an env using this macro has to
    // declare req.
    call.push_back(h.newIdent("req"));
    call.push_back(h.newList(std::move(args)));
    return h.newCall("host_match", std::move(call));
  });
  // Returning the node leaves the plan as it was, and returning an Error makes planning fail. The
  // tests run from general to specific, and each cast comes after the kind test that permits it.
  Decorator dec = [&builds](NodePtr node) -> Result<NodePtr> {
    if (node->kind() != Node::Kind::kCall) return node;
    auto* call = static_cast<CallNode*>(node.get());
    if (call->overloadId() != "host_match") return node;
    if (call->args()[0]->kind() != Node::Kind::kIdent || static_cast<const IdentNode&>(*call->args()[0]).name() != "req")
      return Error("missing 'req' argument");
    // The list becomes a constant node when Optimize folds it. Otherwise the call stays as it is
    // and its binding builds the matcher.
    if (call->args()[1]->kind() != Node::Kind::kConst) return node;
    // The build has to come before releaseArgs and pop_back, since the node dropped there holds
    // the list.
    auto m = buildMatcher(static_cast<const ConstNode&>(*call->args()[1]).value(), builds);
    if (!m.ok()) return m.error();
    // Copies of the callable share this one matcher. match just reads it, so evaluations on
    // several threads need no lock.
    auto shared = std::make_shared<HostMatcher>(std::move(*m));
    int64_t id = call->id();
    std::vector<NodePtr> args = call->releaseArgs();
    args.pop_back();
    // Keeps the old node's id but gets a new overload id, so the test for host_match above does
    // not pick the replacement up again. The request is now its one argument.
    return NodePtr(CallNode::Make(id, "host_match", "host_match_opt", std::move(args),
                                  [shared](std::span<const Value> a, EvalContext&) -> Value {
                                    return Value::Bool(shared->match(*a[0].objectAs<Request>()));
                                  }));
  };
  Library lib{{GlobalMacro(hostMacro), Function(hostFn)}, {CustomDecorator(dec)}};
  auto envr = Env::New({Function(ph), Variable("req", reqType), ObjectType({"test.Request", true, false}),
                        UseLibrary(lib), Strings()});
  ASSERT_TRUE(envr.ok()) << envr.error().message();
  auto env = *envr;

  // The activations borrow these objects, so both must live until the last evaluation.
  Request a("a.example"), b("b.example");
  VarActivation actA("req", Value::BorrowedObject(&a)), actB("req", Value::BorrowedObject(&b));

  // Constant data: the matcher is built once, at planning.
  auto ast = env->compile("host('a.example', 'c.example')");
  ASSERT_TRUE(ast.ok()) << ast.error().message();
  EXPECT_TRUE(ast->resultType() == Type::Bool());
  auto prg = env->program(*ast, {Optimize()});
  ASSERT_TRUE(prg.ok()) << prg.error().message();
  EXPECT_EQ(builds.load(), 1);
  // Four threads evaluate the same program 1000 times for each request. a.example is in the list,
  // which makes 4000 matches, and b.example is not, which makes none. The counter still at 1 shows
  // that no evaluation built a matcher again.
  std::vector<std::thread> threads;
  std::atomic<int> matchedA{0}, matchedB{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int k = 0; k < 1000; ++k) {
        if (prg->eval(actA).boolValue()) ++matchedA;
        if (prg->eval(actB).boolValue()) ++matchedB;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(matchedA.load(), 4000);
  EXPECT_EQ(matchedB.load(), 0);
  EXPECT_EQ(builds.load(), 1);

  // Without optimize the list stays a literal: built at every evaluation.
  auto plain = env->program(*ast);
  ASSERT_TRUE(plain.ok());
  EXPECT_TRUE(plain->eval(actA).boolValue());
  EXPECT_EQ(builds.load(), 2);

  // Data with a placeholder call is not constant: built per evaluation.
  auto dyn = env->program(*env->compile("host(ph(req, 'host') + '')"), {Optimize()});
  ASSERT_TRUE(dyn.ok()) << dyn.error().message();
  // The list holds the request's own host, so b matches here although the constant list above
  // refused it.
  EXPECT_TRUE(dyn->eval(actB).boolValue());
  EXPECT_EQ(builds.load(), 3);

  // Bad constant data stops planning; macro argument errors stop compiling.
  auto bad = env->program(*env->compile("host('')"), {Optimize()});
  // The macro accepts '' because it is a string literal, and the checker sees a valid list of
  // strings. The refusal comes from buildMatcher inside the decorator, so it surfaces as a
  // planning error.
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "empty host");
  auto noArgs = env->compile("host()");
  ASSERT_FALSE(noArgs.ok());
  // Compared in full: the macro reports this error with position -1, and the message has no line
  // and column in front. The next one uses a real position and has them.
  EXPECT_EQ(noArgs.error().message(), "matcher requires at least one argument");
  auto notString = env->compile("host('a', 1)");
  ASSERT_FALSE(notString.ok());
  EXPECT_TRUE(notString.error().message().starts_with("1:11: matcher arguments must be string constants"));
  // A receiver call of the same name is not the macro.
  EXPECT_FALSE(env->compile("req.host('a')").ok());

  // The object's equality and type; ph's result type is any, not bool.
  EXPECT_EQ(run(env, "req == req", actA), "true");
  EXPECT_EQ(run(env, "ph(req, 'host') == 'a.example'", actA), "true");
  EXPECT_EQ(run(env, "ph(req, 'nothing') == null", actA), "true");
  EXPECT_EQ(run(env, "req == dyn(1)", actA), "error: 1 is not comparable type");
  EXPECT_EQ(run(env, "type(req) == test.Request", actA), "true");
  EXPECT_EQ(env->compile("ph(req, 'host')")->resultType().name(), "any");
  // The object passes the checker as an argument of string() and the conversion fails at
  // evaluation, whereas selecting req.host below does not compile at all.
  EXPECT_EQ(run(env, "string(req)", actA), "error: type conversion error from 'test.Request' to 'string'");
  EXPECT_EQ(run(env, "req.host", actA).substr(0, 8), "compile:");
}

// What an embedder walking the tree (to list its placeholder calls, say)
// sees, and in which order: each node before its children, a receiver
// before the arguments, macros already expanded.
TEST(CelEmbedder, VisitExprOrder) {
  auto env = fullEnv({Function(FunctionDecl{
      "ph", {OverloadDecl::Global("ph_string", {Type::String()}, Type::Dyn(), CEL_FN_IDENTITY)}, {}})});
  auto ast = env->compile("ph('a').startsWith(ph('b')) && [ph('c')].exists(x, x == ph('d' + s)) && {ph('e'): ph('f')}.size() > 0");
  ASSERT_TRUE(ast.ok()) << ast.error().message();
  std::vector<std::string> names;
  // Records the name when the argument is a literal and an empty text otherwise, so ph('d' + s)
  // still keeps its place in the order.
  VisitExpr(*ast->root, [&](const Expr& e) {
    if (!e.isCall("ph")) return;
    names.push_back(e.args.size() == 1 && e.args[0]->isStringLiteral() ? std::string(e.args[0]->constant.str()) : "");
  });
  // "c" comes from the range of exists and is visited before the loop body. In the map literal the
  // key "e" comes before its value "f".
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "", "e", "f"}));
}

// The same function overload or variable declared twice makes Env::New fail, even when both
// declarations are identical.
TEST(CelEmbedder, DuplicateDeclarationsAreRefused) {
  FunctionDecl f;
  f.name = "f";
  f.overloads.push_back(OverloadDecl::Global("f_int", {Type::Int()}, Type::Int()));
  EXPECT_FALSE(Env::New({Function(f), Function(f)}).ok());
  EXPECT_FALSE(Env::New({Variable("x", Type::Int()), Variable("x", Type::Int())}).ok());
  // A declared overload without implementation fails at evaluation, not before.
  auto env = Env::New({Function(f)});
  ASSERT_TRUE(env.ok());
  auto prg = (*env)->program(*(*env)->compile("f(1)"));
  ASSERT_TRUE(prg.ok());
  EXPECT_TRUE(prg->eval(MapActivation()).isError());
}

// An empty std::any becomes null, and a type without a conversion becomes an error value instead
// of stopping the program. An adapter can supply the missing conversion, as it does for Opaque
// here.
TEST(CelValue, NativeConversion) {
  EXPECT_TRUE(NativeToValue(std::any()).isNull());
  EXPECT_EQ(NativeToValue(std::any(std::string("x"))).str(), "x");
  EXPECT_EQ(NativeToValue(std::any(uint64_t{3})).debugString(), "3u");
  std::map<std::string, std::vector<std::string>> m{{"a", {"1", "2"}}};
  EXPECT_EQ(NativeToValue(std::any(m)).debugString(), "{\"a\": [\"1\", \"2\"]}");
  EXPECT_TRUE(NativeToValue(std::any(Error("boom"))).isError());
  struct Opaque {};
  EXPECT_TRUE(NativeToValue(std::any(Opaque{})).isError());
  TypeAdapter adapter = [](const std::any& v) -> std::optional<Value> {
    if (v.type() == typeid(Opaque)) return Value::String("opaque");
    return std::nullopt;
  };
  EXPECT_EQ(NativeToValue(std::any(Opaque{}), adapter).str(), "opaque");
  // Points in time and durations.
  using namespace std::chrono;
  // Needs a system_clock that counts nanoseconds, since a coarser one does not accept this sum
  // without a cast.
  auto at = system_clock::time_point(seconds(1700000000) + nanoseconds(5));
  EXPECT_EQ(NativeToValue(std::any(at)).debugString(), "timestamp(\"2023-11-14T22:13:20.000000005Z\")");
  // One nanosecond before the epoch has to round down to the previous second, which leaves a
  // fraction of .999999999 and not a negative one.
  auto before = system_clock::time_point(nanoseconds(-1));
  EXPECT_EQ(NativeToValue(std::any(before)).debugString(), "timestamp(\"1969-12-31T23:59:59.999999999Z\")");
  EXPECT_EQ(NativeToValue(std::any(milliseconds(-1500))).debugString(), "duration(\"-1.5s\")");
  EXPECT_EQ(NativeToValue(std::any(nanoseconds(2500))).debugString(), "duration(\"0.0000025s\")");
  EXPECT_EQ(NativeToValue(std::any(seconds(90))).debugString(), "duration(\"90s\")");
  // This many seconds does not fit into 64 bits of nanoseconds, so the conversion must report an
  // error and not wrap.
  EXPECT_TRUE(NativeToValue(std::any(seconds(INT64_MAX / 2))).isError());
}

// 101 entries go in and 100 remain, because key 5 appears twice. Which of its two values is kept
// is not checked here.
TEST(CelValue, LargeMapsAndSharing) {
  std::vector<std::pair<Value, Value>> entries;
  for (int k = 0; k < 100; ++k) entries.emplace_back(Value::Int(k), Value::String("v" + std::to_string(k)));
  entries.emplace_back(Value::Int(5), Value::String("dup"));
  Value m = Value::Map(std::move(entries));
  EXPECT_EQ(m.map().entries.size(), 100u);
  // find returns the position of the entry or -1. Keys went in as 0 to 99, so position and key
  // agree. Numbers match by value across types, so 99u and 42.0 are found, while 42.5 and the text
  // "5" are not.
  EXPECT_EQ(m.map().find(Value::Uint(99)), 99);
  EXPECT_EQ(m.map().find(Value::Double(42.0)), 42);
  EXPECT_EQ(m.map().find(Value::Double(42.5)), -1);
  EXPECT_EQ(m.map().find(Value::String("5")), -1);
  // Copies share; changing a shared list copies it first.
  Value l = Value::List({Value::Int(1)});
  Value copy = l;
  copy.mutableList().push_back(Value::Int(2));
  EXPECT_EQ(l.list().size(), 1u);
  EXPECT_EQ(copy.list().size(), 2u);
  Value longText = Value::String(std::string(100, 'x'));
  Value other = longText;
  // Equal data pointers show that the copy shares the text instead of duplicating its 100
  // characters.
  EXPECT_EQ(other.str().data(), longText.str().data());
}

}  // namespace
}  // namespace ferni::lib::cel
