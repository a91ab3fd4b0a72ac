/*
 * Turns source code into HTML in which tokens are wrapped in span elements with short class names
 * and the rest is escaped text. A language name is looked up in a registry built once from
 * constant tables; a Tokenizer then walks the source from left to right and appends to the
 * caller's string. Programming and data languages share one scanner steered by flags and word
 * lists, while markup has its own, which starts a nested Tokenizer for script and style contents.
 * emit and plain write the output and advance the position, so no source text is lost or
 * reordered.
 */
#include "lib/markdown/highlight.h"

#include <cstdint>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "lib/base/strings.h"
#include "lib/base/utf8.h"

namespace ferni::lib::markdown {
namespace {

using Words = std::span<const std::string_view>;

// How one kind of string literal opens, closes and escapes. The character after an escape is
// skipped, so an escaped quote does not end the string. A rule that is not multiline ends at the
// line feed even when the string is unclosed.
struct StringRule {
  std::string_view open;
  std::string_view close;
  char escape = '\\';  // 0: no escape character
  bool multiline = false;
};

// A comment that may span lines. An unclosed one runs to the end of the text.
struct BlockComment {
  std::string_view open;
  std::string_view close;
};

// Switches for syntax that word lists and string rules cannot express. Each is one bit, so that a
// language can combine several of them.
enum Flag : uint32_t {
  kCaseInsensitive = 1u << 0,  // keywords match in any case
  kPreprocessor = 1u << 1,     // '#' first on a line starts a directive
  kHashAtWordStart = 1u << 2,  // '#' starts a comment only where a word may start
  kDollarVars = 1u << 3,       // $name, ${...}, $1 are variables
  kShellVars = 1u << 4,        // also $@, $#, $? and friends
  kRegexLiterals = 1u << 5,    // /.../flags where an operand may start
  kRust = 1u << 6,             // lifetimes, char literals, raw strings, macros, attributes
  kDecorators = 1u << 7,       // '@name' first on a line
  kAnnotations = 1u << 8,      // '@name' anywhere
  kKeyStrings = 1u << 9,       // a string followed by ':' is a key
  kYaml = 1u << 10,            // plain keys, anchors, tags, document markers
  kToml = 1u << 11,            // bare keys before '=', table headers
  kCss = 1u << 12,             // selectors, properties, at-rules, colours
  kCppRawStrings = 1u << 13,   // R"delim(...)delim"
  kDigitQuotes = 1u << 14,     // 1'000'000
  kNestedComments = 1u << 15,  // /* /* */ */
  kPhpTags = 1u << 16,         // <?php ... ?>
  kDates = 1u << 17,           // 1979-05-27T07:32:00Z is one number
  kSignedNumbers = 1u << 18,   // -1 is one number (data files have no operators)
};

// What the scanner needs to know about a language. The spans and views refer to constant arrays,
// so a spec owns nothing. Fields left out of a table entry are empty and match nothing. When
// markup is set, the syntax fields go unread.
struct LangSpec {
  Words names;  // the first is the canonical name
  Words keywords;
  Words types;
  Words literals;
  Words line_comments;
  std::span<const BlockComment> block_comments;
  std::span<const StringRule> strings;  // tried in order: longer openers first
  std::string_view string_prefixes;     // letters that may stand before a string's quote
  std::string_view ident_extra;         // identifier characters besides letters, digits and '_'
  std::string_view operators;
  uint32_t flags = 0;
  bool markup = false;
};

// ---- shared pieces of the language tables --------------------------------

constexpr std::string_view kSlashComments[] = {"//"};
constexpr std::string_view kHashComments[] = {"#"};
constexpr std::string_view kDashComments[] = {"--"};
constexpr std::string_view kPhpComments[] = {"//", "#"};
constexpr BlockComment kCBlock[] = {{"/*", "*/"}};
// A run of these characters becomes a single token, so operators of several characters need no
// list of their own.
constexpr std::string_view kCOperators = "+-*/%=<>!&|^~?:";

// Both rules stop at the line end, so a missing quote spoils the colours of its own line and not
// of the whole text.
constexpr StringRule kCStrings[] = {{"\"", "\""}, {"'", "'"}};
constexpr StringRule kDoubleQuoted[] = {{"\"", "\""}};

// ---- C and C++ -------------------------------------------------------------

constexpr std::string_view kCNames[] = {"c", "h"};
constexpr std::string_view kCKeywords[] = {
    "auto", "break", "case", "const", "continue", "default", "do", "else", "enum", "extern", "for",
    "goto", "if", "inline", "register", "restrict", "return", "sizeof", "static", "struct", "switch",
    "typedef", "union", "volatile", "while", "_Alignas", "_Alignof", "_Atomic", "_Generic",
    "_Noreturn", "_Static_assert", "_Thread_local"};
constexpr std::string_view kCTypes[] = {
    "void", "char", "short", "int", "long", "float", "double", "signed", "unsigned", "bool",
    "_Bool", "_Complex", "size_t", "ssize_t", "ptrdiff_t", "int8_t", "int16_t", "int32_t", "int64_t",
    "uint8_t", "uint16_t", "uint32_t", "uint64_t", "intptr_t", "uintptr_t", "FILE"};
constexpr std::string_view kCLiterals[] = {"NULL", "true", "false"};

constexpr std::string_view kCppNames[] = {"cpp", "c++", "cc", "cxx", "hpp", "hxx", "hh"};
constexpr std::string_view kCppKeywords[] = {
    "alignas", "alignof", "and", "asm", "auto", "break", "case", "catch", "class", "concept",
    "const", "consteval", "constexpr", "constinit", "const_cast", "continue", "co_await",
    "co_return", "co_yield", "decltype", "default", "delete", "do", "dynamic_cast", "else", "enum",
    "explicit", "export", "extern", "final", "for", "friend", "goto", "if", "import", "inline",
    "module", "mutable", "namespace", "new", "noexcept", "not", "operator", "or", "override",
    "private", "protected", "public", "register", "reinterpret_cast", "requires", "return",
    "sizeof", "static", "static_assert", "static_cast", "struct", "switch", "template", "this",
    "thread_local", "throw", "try", "typedef", "typeid", "typename", "union", "using", "virtual",
    "volatile", "while", "xor"};
constexpr std::string_view kCppTypes[] = {
    "void", "char", "char8_t", "char16_t", "char32_t", "wchar_t", "short", "int", "long", "float",
    "double", "signed", "unsigned", "bool", "size_t", "ptrdiff_t", "int8_t", "int16_t", "int32_t",
    "int64_t", "uint8_t", "uint16_t", "uint32_t", "uint64_t", "intptr_t", "uintptr_t", "std"};
constexpr std::string_view kCppLiterals[] = {"true", "false", "nullptr", "NULL"};

// ---- Go ----------------------------------------------------------------------

constexpr std::string_view kGoNames[] = {"go", "golang"};
constexpr std::string_view kGoKeywords[] = {
    "break", "case", "chan", "const", "continue", "default", "defer", "else", "fallthrough", "for",
    "func", "go", "goto", "if", "import", "interface", "map", "package", "range", "return",
    "select", "struct", "switch", "type", "var"};
constexpr std::string_view kGoTypes[] = {
    "any", "bool", "byte", "comparable", "complex64", "complex128", "error", "float32", "float64",
    "int", "int8", "int16", "int32", "int64", "rune", "string", "uint", "uint8", "uint16",
    "uint32", "uint64", "uintptr", "append", "cap", "clear", "close", "complex", "copy", "delete",
    "imag", "len", "make", "max", "min", "new", "panic", "print", "println", "real", "recover"};
constexpr std::string_view kGoLiterals[] = {"true", "false", "nil", "iota"};
// The backquoted form has no escape character, so a backslash before the closing backquote does
// not keep it open.
constexpr StringRule kGoStrings[] = {{"\"", "\""}, {"'", "'"}, {"`", "`", 0, true}};

// ---- Rust --------------------------------------------------------------------

constexpr std::string_view kRustNames[] = {"rust", "rs"};
constexpr std::string_view kRustKeywords[] = {
    "as", "async", "await", "break", "const", "continue", "crate", "dyn", "else", "enum",
    "extern", "fn", "for", "if", "impl", "in", "let", "loop", "match", "mod", "move", "mut", "pub",
    "ref", "return", "self", "Self", "static", "struct", "super", "trait", "type", "union",
    "unsafe", "use", "where", "while", "yield"};
constexpr std::string_view kRustTypes[] = {
    "bool", "char", "str", "u8", "u16", "u32", "u64", "u128", "usize", "i8", "i16", "i32", "i64",
    "i128", "isize", "f32", "f64", "String", "Vec", "Option", "Result", "Box", "Rc", "Arc",
    "HashMap"};
constexpr std::string_view kRustLiterals[] = {"true", "false", "None", "Some", "Ok", "Err"};
// The single quote has no rule here: it may open a character literal or a lifetime, which
// rustQuote tells apart.
constexpr StringRule kRustStrings[] = {{"\"", "\"", '\\', true}};

// ---- Python ------------------------------------------------------------------

constexpr std::string_view kPythonNames[] = {"python", "py", "python3", "py3"};
constexpr std::string_view kPythonKeywords[] = {
    "and", "as", "assert", "async", "await", "break", "case", "class", "continue", "def", "del",
    "elif", "else", "except", "finally", "for", "from", "global", "if", "import", "in", "is",
    "lambda", "match", "nonlocal", "not", "or", "pass", "raise", "return", "try", "while", "with",
    "yield"};
constexpr std::string_view kPythonTypes[] = {
    "bool", "bytes", "dict", "enumerate", "Exception", "filter", "float", "int", "isinstance",
    "KeyError", "len", "list", "map", "object", "open", "print", "range", "self", "cls", "set",
    "sorted", "str", "super", "tuple", "type", "TypeError", "ValueError", "zip"};
constexpr std::string_view kPythonLiterals[] = {"True", "False", "None"};
// The triple quotes must precede the single ones. Otherwise three quotes would be read as an empty
// string followed by a new opener.
constexpr StringRule kPythonStrings[] = {{"\"\"\"", "\"\"\"", '\\', true},
                                         {"'''", "'''", '\\', true},
                                         {"\"", "\""},
                                         {"'", "'"}};

// ---- JavaScript and TypeScript -------------------------------------------------

constexpr std::string_view kJsNames[] = {"javascript", "js", "jsx", "mjs", "cjs", "node"};
// The words are macros so that the TypeScript arrays can include them; one constexpr array cannot
// be spliced into the initialiser of another.
#define FERNI_JS_KEYWORDS                                                                          \
  "async", "await", "break", "case", "catch", "class", "const", "continue", "debugger", "default", \
      "delete", "do", "else", "export", "extends", "finally", "for", "from", "function", "get",    \
      "if", "import", "in", "instanceof", "let", "new", "of", "return", "set", "static", "super",  \
      "switch", "this", "throw", "try", "typeof", "var", "void", "while", "with", "yield"
#define FERNI_JS_TYPES                                                                             \
  "Array", "BigInt", "Boolean", "console", "Date", "document", "Error", "globalThis", "JSON",      \
      "Map", "Math", "Number", "Object", "Promise", "Proxy", "Reflect", "RegExp", "Set", "String", \
      "Symbol", "WeakMap", "WeakSet", "window"
constexpr std::string_view kJsKeywords[] = {FERNI_JS_KEYWORDS};
constexpr std::string_view kJsTypes[] = {FERNI_JS_TYPES};
constexpr std::string_view kJsLiterals[] = {"true", "false", "null", "undefined", "NaN", "Infinity"};
// A template literal is one token up to the next unescaped backquote, so its ${...} parts are
// coloured as string.
constexpr StringRule kJsStrings[] = {{"\"", "\""}, {"'", "'"}, {"`", "`", '\\', true}};

constexpr std::string_view kTsNames[] = {"typescript", "ts", "tsx", "mts", "cts"};
constexpr std::string_view kTsKeywords[] = {
    FERNI_JS_KEYWORDS, "abstract", "as", "asserts", "declare", "enum", "implements", "infer",
    "interface", "is", "keyof", "module", "namespace", "override", "private", "protected",
    "public", "readonly", "satisfies", "type", "unique"};
constexpr std::string_view kTsTypes[] = {FERNI_JS_TYPES, "any",    "bigint",  "boolean", "never",
                                         "number",       "object", "string",  "symbol",  "unknown"};
#undef FERNI_JS_KEYWORDS
#undef FERNI_JS_TYPES

// ---- Java ----------------------------------------------------------------------

constexpr std::string_view kJavaNames[] = {"java"};
constexpr std::string_view kJavaKeywords[] = {
    "abstract", "assert", "break", "case", "catch", "class", "const", "continue", "default", "do",
    "else", "enum", "extends", "final", "finally", "for", "goto", "if", "implements", "import",
    "instanceof", "interface", "native", "new", "package", "permits", "private", "protected",
    "public", "record", "return", "sealed", "static", "strictfp", "super", "switch",
    "synchronized", "this", "throw", "throws", "transient", "try", "var", "volatile", "while",
    "yield"};
constexpr std::string_view kJavaTypes[] = {"boolean", "byte",   "char",   "double", "float",
                                           "int",     "long",   "short",  "void",   "String",
                                           "Object",  "Integer", "Long",  "List",   "Map"};
constexpr std::string_view kJavaLiterals[] = {"true", "false", "null"};
constexpr StringRule kJavaStrings[] = {{"\"\"\"", "\"\"\"", '\\', true}, {"\"", "\""}, {"'", "'"}};

// ---- data formats ----------------------------------------------------------------

constexpr std::string_view kJsonNames[] = {"json", "jsonc"};
constexpr std::string_view kJsonLiterals[] = {"true", "false", "null"};

constexpr std::string_view kYamlNames[] = {"yaml", "yml"};
constexpr std::string_view kYamlLiterals[] = {"true", "false", "null", "True",  "False",
                                              "Null", "TRUE",  "FALSE", "NULL"};
// A quote doubled inside a single-quoted string, as in 'it''s', ends one string and starts
// another; both get the same class, so the result looks like one.
constexpr StringRule kYamlStrings[] = {{"\"", "\"", '\\', true}, {"'", "'", 0, true}};

constexpr std::string_view kTomlNames[] = {"toml"};
constexpr std::string_view kTomlLiterals[] = {"true", "false", "inf", "nan"};
// As in Python, the three-character openers must stand first. The single-quoted forms take a
// backslash literally.
constexpr StringRule kTomlStrings[] = {{"\"\"\"", "\"\"\"", '\\', true},
                                       {"'''", "'''", 0, true},
                                       {"\"", "\""},
                                       {"'", "'", 0, false}};

// ---- shell -------------------------------------------------------------------------

constexpr std::string_view kShNames[] = {"sh", "bash", "shell", "zsh", "ksh", "shellscript"};
constexpr std::string_view kShKeywords[] = {
    "alias", "break", "case", "continue", "declare", "do", "done", "elif", "else", "esac", "eval",
    "exec", "exit", "export", "fi", "for", "function", "if", "in", "local", "readonly", "return",
    "select", "set", "shift", "source", "then", "time", "trap", "typeset", "unset", "until",
    "while"};
constexpr std::string_view kShTypes[] = {"builtin", "cd",     "command", "echo", "getopts",
                                         "kill",    "let",    "mapfile", "popd", "printf",
                                         "pushd",   "pwd",    "read",    "test", "type",
                                         "umask",   "wait"};
constexpr std::string_view kShLiterals[] = {"true", "false"};
constexpr StringRule kShStrings[] = {{"\"", "\"", '\\', true}, {"'", "'", 0, true}};

// ---- SQL ---------------------------------------------------------------------------

constexpr std::string_view kSqlNames[] = {"sql", "mysql", "postgresql", "postgres", "pgsql",
                                          "sqlite", "plsql"};
// The words of a case-insensitive language must be listed in lower case, because the source word
// is lowered before the lookup.
constexpr std::string_view kSqlKeywords[] = {
    "add", "all", "alter", "analyze", "and", "as", "asc", "begin", "between", "by", "cascade",
    "case", "check", "column", "commit", "constraint", "create", "cross", "database", "declare",
    "default", "delete", "desc", "distinct", "drop", "else", "end", "exists", "explain", "foreign",
    "from", "full", "function", "grant", "group", "having", "if", "in", "index", "inner", "insert",
    "into", "is", "join", "key", "left", "like", "limit", "natural", "not", "offset", "on", "or",
    "order", "outer", "over", "partition", "primary", "procedure", "references", "replace",
    "return", "returning", "returns", "revoke", "right", "rollback", "schema", "select", "set",
    "table", "then", "transaction", "trigger", "union", "unique", "update", "using", "vacuum",
    "values", "view", "when", "where", "window", "with"};
constexpr std::string_view kSqlTypes[] = {
    "bigint", "bigserial", "blob", "bool", "boolean", "bytea", "char", "date", "decimal", "double",
    "float", "int", "integer", "interval", "json", "jsonb", "numeric", "precision", "real",
    "serial", "smallint", "text", "time", "timestamp", "timestamptz", "tinyint", "uuid",
    "varchar"};
constexpr std::string_view kSqlLiterals[] = {"null", "true", "false"};
// Backslashes are ordinary characters here, so 'a\' is closed by its second quote.
constexpr StringRule kSqlStrings[] = {
    {"'", "'", 0, true}, {"\"", "\"", 0, true}, {"`", "`", 0, true}};

// ---- CSS ---------------------------------------------------------------------------

constexpr std::string_view kCssNames[] = {"css"};
// cssToken looks these up in lower case, and does so just for words inside a block that are
// neither selectors nor properties.
constexpr std::string_view kCssLiterals[] = {"auto",  "currentcolor", "inherit",     "initial",
                                             "none",  "transparent",  "unset"};

// ---- PHP ---------------------------------------------------------------------------

constexpr std::string_view kPhpNames[] = {"php"};
constexpr std::string_view kPhpKeywords[] = {
    "abstract", "and", "as", "break", "callable", "case", "catch", "class", "clone", "const",
    "continue", "declare", "default", "do", "echo", "else", "elseif", "empty", "enddeclare",
    "endfor", "endforeach", "endif", "endswitch", "endwhile", "enum", "extends", "final",
    "finally", "fn", "for", "foreach", "function", "global", "goto", "if", "implements",
    "include", "include_once", "instanceof", "insteadof", "interface", "isset", "list", "match",
    "namespace", "new", "or", "print", "private", "protected", "public", "readonly", "require",
    "require_once", "return", "static", "switch", "throw", "trait", "try", "unset", "use", "var",
    "while", "xor", "yield"};
constexpr std::string_view kPhpTypes[] = {"array", "bool",   "float",  "int",    "iterable", "mixed",
                                          "object", "parent", "self",  "string", "void"};
constexpr std::string_view kPhpLiterals[] = {"true", "false", "null"};
constexpr StringRule kPhpStrings[] = {{"\"", "\"", '\\', true}, {"'", "'", '\\', true}};

// ---- markup ------------------------------------------------------------------------

constexpr std::string_view kMarkupNames[] = {"html", "htm", "xhtml", "xml", "svg",
                                             "rss",  "atom", "xsl",  "xslt", "markup"};

// Designated initialisers must follow the member order of LangSpec. Names must be in lower case,
// since findLang lowers the name it is given, and unique, since the first entry to claim a name
// keeps it.
constexpr LangSpec kLanguages[] = {
    {.names = kCNames, .keywords = kCKeywords, .types = kCTypes, .literals = kCLiterals,
     .line_comments = kSlashComments, .block_comments = kCBlock, .strings = kCStrings,
     .string_prefixes = "LuU8", .operators = kCOperators, .flags = kPreprocessor},
    {.names = kCppNames, .keywords = kCppKeywords, .types = kCppTypes, .literals = kCppLiterals,
     .line_comments = kSlashComments, .block_comments = kCBlock, .strings = kCStrings,
     .string_prefixes = "LuU8", .operators = kCOperators,
     .flags = kPreprocessor | kCppRawStrings | kDigitQuotes},
    {.names = kGoNames, .keywords = kGoKeywords, .types = kGoTypes, .literals = kGoLiterals,
     .line_comments = kSlashComments, .block_comments = kCBlock, .strings = kGoStrings,
     .operators = kCOperators},
    {.names = kRustNames, .keywords = kRustKeywords, .types = kRustTypes,
     .literals = kRustLiterals, .line_comments = kSlashComments, .block_comments = kCBlock,
     .strings = kRustStrings, .operators = kCOperators, .flags = kRust | kNestedComments},
    {.names = kPythonNames, .keywords = kPythonKeywords, .types = kPythonTypes,
     .literals = kPythonLiterals, .line_comments = kHashComments, .strings = kPythonStrings,
     .string_prefixes = "rbfuRBFU", .operators = "+-*/%=<>!&|^~@:", .flags = kDecorators},
    {.names = kJsNames, .keywords = kJsKeywords, .types = kJsTypes, .literals = kJsLiterals,
     .line_comments = kSlashComments, .block_comments = kCBlock, .strings = kJsStrings,
     .ident_extra = "$", .operators = kCOperators, .flags = kRegexLiterals},
    {.names = kTsNames, .keywords = kTsKeywords, .types = kTsTypes, .literals = kJsLiterals,
     .line_comments = kSlashComments, .block_comments = kCBlock, .strings = kJsStrings,
     .ident_extra = "$", .operators = kCOperators, .flags = kRegexLiterals | kAnnotations},
    {.names = kJavaNames, .keywords = kJavaKeywords, .types = kJavaTypes,
     .literals = kJavaLiterals, .line_comments = kSlashComments, .block_comments = kCBlock,
     .strings = kJavaStrings, .operators = kCOperators, .flags = kAnnotations},
    {.names = kJsonNames, .literals = kJsonLiterals, .line_comments = kSlashComments,
     .block_comments = kCBlock, .strings = kDoubleQuoted, .operators = ":",
     .flags = kKeyStrings | kSignedNumbers},
    {.names = kYamlNames, .literals = kYamlLiterals, .line_comments = kHashComments,
     .strings = kYamlStrings, .ident_extra = "-", .operators = ":|>-?",
     .flags = kHashAtWordStart | kKeyStrings | kYaml | kDates | kSignedNumbers},
    {.names = kTomlNames, .literals = kTomlLiterals, .line_comments = kHashComments,
     .strings = kTomlStrings, .ident_extra = "-", .operators = "=",
     .flags = kHashAtWordStart | kToml | kDates | kSignedNumbers},
    {.names = kShNames, .keywords = kShKeywords, .types = kShTypes, .literals = kShLiterals,
     .line_comments = kHashComments, .strings = kShStrings, .operators = "|&;<>=!",
     .flags = kHashAtWordStart | kDollarVars | kShellVars},
    {.names = kSqlNames, .keywords = kSqlKeywords, .types = kSqlTypes, .literals = kSqlLiterals,
     .line_comments = kDashComments, .block_comments = kCBlock, .strings = kSqlStrings,
     .operators = "+-*/%=<>!|", .flags = kCaseInsensitive},
    {.names = kCssNames, .literals = kCssLiterals, .block_comments = kCBlock,
     .strings = kCStrings, .ident_extra = "-", .operators = ">+~*", .flags = kCss},
    {.names = kPhpNames, .keywords = kPhpKeywords, .types = kPhpTypes, .literals = kPhpLiterals,
     .line_comments = kPhpComments, .block_comments = kCBlock, .strings = kPhpStrings,
     .operators = kCOperators, .flags = kCaseInsensitive | kDollarVars | kPhpTags},
    {.names = kMarkupNames, .markup = true},
};

// A language with its word lists in hash sets.
struct Lang {
  // Points into kLanguages, which has static storage.
  const LangSpec* spec = nullptr;
  std::unordered_set<std::string_view> keywords, types, literals;
};

// by_name and the two shortcuts point at elements of langs. A Registry may be moved, as a moved
// vector keeps its buffer, but a copy would still point into the original.
struct Registry {
  std::vector<Lang> langs;
  std::unordered_map<std::string_view, const Lang*> by_name;
  const Lang* javascript = nullptr;
  const Lang* css = nullptr;
};

// Built on first use; concurrent first calls wait for the one initialisation. Afterwards it is
// constant, so tokenizers in several threads can share it without a lock.
const Registry& registry() {
  static const Registry r = [] {
    Registry reg;
    reg.langs.reserve(std::size(kLanguages));
    for (const LangSpec& spec : kLanguages) {
      Lang lang;
      lang.spec = &spec;
      lang.keywords.insert(spec.keywords.begin(), spec.keywords.end());
      lang.types.insert(spec.types.begin(), spec.types.end());
      lang.literals.insert(spec.literals.begin(), spec.literals.end());
      reg.langs.push_back(std::move(lang));
    }
    // A separate pass once the vector is full, because a growing vector could move the elements
    // that these pointers refer to.
    for (const Lang& lang : reg.langs)
      for (std::string_view name : lang.spec->names) reg.by_name.emplace(name, &lang);
    // at throws when the name is missing, so the tables must keep these two entries.
    reg.javascript = reg.by_name.at("javascript");
    reg.css = reg.by_name.at("css");
    return reg;
  }();
  return r;
}

// Returns null for an unknown name. The length check comes first, so an overlong name is refused
// without being copied and lowered.
const Lang* findLang(std::string_view name) {
  if (name.empty() || name.size() > 32) return nullptr;
  const Registry& reg = registry();
  auto it = reg.by_name.find(ToLowerASCII(name));
  return it == reg.by_name.end() ? nullptr : it->second;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAlnum(char c) { return isDigit(c) || isAlpha(c); }
// The carriage return counts as blank, so in CRLF text a key's colon or a sequence dash just
// before the line break is still recognised.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }
bool isSpace(char c) { return isBlank(c) || c == '\n'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Bytes of non-ASCII characters count as letters: identifiers may hold them.
bool isIdentStart(char c) { return isAlpha(c) || c == '_' || static_cast<unsigned char>(c) >= 0x80; }

// Walks one source text once. pos_ is the start of the text not yet written; a token is written by
// passing its end to emit or plain, which move pos_ there. The helpers whose names end in End
// compute positions without moving it. State is not reset, so an object serves a single run.
class Tokenizer {
 public:
  // Keeps references and a view, so the language, the source and the output string must outlive
  // the object.
  Tokenizer(const Lang& lang, std::string_view src, std::string& out)
      : lang_(lang), spec_(*lang.spec), s_(src), out_(out) {}

  void run() { spec_.markup ? runMarkup() : runCode(); }

 private:
  // Reading past the end gives a null character, which is no letter, digit or punctuation, so
  // look-ahead needs no bounds checks of its own.
  char at(size_t i) const { return i < s_.size() ? s_[i] : '\0'; }
  // The bound keeps substr from throwing when i lies past the end.
  bool startsAt(size_t i, std::string_view prefix) const {
    return i <= s_.size() && s_.substr(i).starts_with(prefix);
  }
  // The end of i's line (its line feed or the text's end). Remembered: a
  // long line is asked about once per token on it.
  size_t lineEnd(size_t i) {
    // No line feed lies between line_from_ and line_end_, so the answer holds for an i in that
    // range. The initial values 1 and 0 form an empty range and force the first search.
    if (i < line_from_ || i > line_end_) {
      size_t e = s_.find('\n', i);
      line_from_ = i;
      line_end_ = e == std::string_view::npos ? s_.size() : e;
    }
    return line_end_;
  }
  // The first c at or after i on i's line, or npos.
  size_t findInLine(size_t i, char c) { return s_.substr(0, lineEnd(i)).find(c, i); }
  // End of the text closed by `close` starting the search at i; the text's
  // end when it never closes.
  size_t through(size_t i, std::string_view close) const {
    size_t e = s_.find(close, i);
    return e == std::string_view::npos ? s_.size() : e + close.size();
  }
  // Extra characters, such as the hyphen of CSS, extend a word that has begun; identifier is
  // entered only through isIdentStart.
  bool isIdentChar(char c) const {
    return isIdentStart(c) || isDigit(c) || (c != '\0' && spec_.ident_extra.find(c) != std::string_view::npos);
  }
  size_t identEnd(size_t i) const {
    while (i < s_.size() && isIdentChar(s_[i])) ++i;
    return i;
  }
  size_t skipBlanks(size_t i) const {
    while (i < s_.size() && isBlank(s_[i])) ++i;
    return i;
  }

  // Writes the text from pos_ to end as one span. An empty token writes nothing and leaves pos_
  // alone, which runCode notices. end must not lie past the source: the text would be clipped, but
  // pos_ would not.
  void emit(std::string_view cls, size_t end) {
    if (end <= pos_) return;
    out_ += "<span class=\"";
    out_ += cls;
    out_ += "\">";
    AppendEscapedHTML(out_, s_.substr(pos_, end - pos_));
    out_ += "</span>";
    pos_ = end;
  }
  void plain(size_t end) {
    if (end <= pos_) return;
    AppendEscapedHTML(out_, s_.substr(pos_, end - pos_));
    pos_ = end;
  }
  // One whole character, however many bytes it takes.
  void plainRune() {
    // At least one byte is taken whatever the decoder reports, so the position moves on and the
    // loop in runCode ends.
    DecodedRune r = DecodeRune(s_.substr(pos_));
    plain(pos_ + (r.size == 0 ? 1 : r.size));
  }

  // The loop for everything except markup. Line feeds and blanks are handled here, so codeToken
  // starts at a character that is neither.
  void runCode() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == '\n') {
        plain(pos_ + 1);
        line_start_ = true;
        continue;
      }
      // Blanks leave line_start_ set, so the first token of an indented line still counts as
      // first.
      if (isBlank(c)) {
        plain(skipBlanks(pos_));
        continue;
      }
      // Saved and cleared before the call, because yamlLineStart may set line_start_ again for the
      // text after a sequence dash.
      bool first_on_line = line_start_;
      line_start_ = false;
      size_t before = pos_;
      codeToken(c, first_on_line);
      if (pos_ == before) plainRune();  // never stall on a token that matched nothing
    }
  }

  // Tries the token kinds in order of priority. Comments come before regular expressions and
  // operators, whose characters may also open a comment. The line-start rules of YAML and TOML
  // come before strings, numbers and words, which would otherwise claim part of a key.
  void codeToken(char c, bool first_on_line) {
    const uint32_t f = spec_.flags;
    if ((f & kPhpTags) && (startsAt(pos_, "<?php") || startsAt(pos_, "<?=") || startsAt(pos_, "?>"))) {
      // The closing marker has 2 characters, the short echo form 3 and the full opening one 5.
      emit("pp", pos_ + (at(pos_ + 1) == '>' ? 2 : (at(pos_ + 2) == '=' ? 3 : 5)));
      regex_ok_ = true;
      return;
    }
    if ((f & kPreprocessor) && first_on_line && c == '#') return directive();
    // An outer attribute starts with #[ and an inner one with #![; the whole bracketed text
    // becomes one token.
    if ((f & kRust) && c == '#' && (at(pos_ + 1) == '[' || (at(pos_ + 1) == '!' && at(pos_ + 2) == '[')))
      return emit("pp", bracketEnd(s_.find('[', pos_)));
    for (const BlockComment& bc : spec_.block_comments) {
      if (startsAt(pos_, bc.open)) return emit("com", blockCommentEnd(bc));
    }
    for (std::string_view lc : spec_.line_comments) {
      if (!startsAt(pos_, lc)) continue;
      // A # inside a word is passed over here and left to the later rules.
      if (lc == "#" && (f & kHashAtWordStart) && !hashStartsComment()) continue;
      return emit("com", lineEnd(pos_));
    }
    if ((f & kYaml) && first_on_line && yamlLineStart(c)) return;
    if ((f & kToml) && first_on_line && tomlLineStart(c)) return;
    if (c == '@' && isIdentStart(at(pos_ + 1)) &&
        (((f & kDecorators) && first_on_line) || (f & kAnnotations))) {
      // Takes a dotted name whole: in @app.route( the token ends before the parenthesis. A dot
      // that no name follows stays outside.
      size_t e = pos_ + 1;
      do e = identEnd(e + (s_[e] == '.' ? 1 : 0));
      while (at(e) == '.' && isIdentStart(at(e + 1)));
      regex_ok_ = false;
      return emit("pp", e);
    }
    if ((f & kDollarVars) && c == '$' && dollarVariable()) return;
    // An anchor or alias must follow white space, so & and * inside running text are left alone.
    if ((f & kYaml) && (c == '&' || c == '*') && isIdentChar(at(pos_ + 1)) && pos_ > 0 &&
        isSpace(s_[pos_ - 1]))
      return emit("var", identEnd(pos_ + 1));
    // A tag runs to the next white space, which takes in forms such as !!str and !local.
    if ((f & kYaml) && c == '!' && (pos_ == 0 || isSpace(s_[pos_ - 1]))) {
      size_t e = pos_;
      while (e < s_.size() && !isSpace(s_[e])) ++e;
      return emit("ty", e);
    }
    if ((f & kCss) && cssToken(c)) return;
    if ((f & kRust) && c == '\'') return rustQuote();
    for (const StringRule& rule : spec_.strings) {
      if (startsAt(pos_, rule.open)) return stringToken(pos_, rule);
    }
    // After an operand, as in a / b, regex_ok_ is false and the slash falls through to the
    // operators. The same happens when the literal does not close on its line.
    if ((f & kRegexLiterals) && c == '/' && regex_ok_ && regexLiteral()) return;
    // (".5" is a number, the "..10" of a range is not)
    if (isDigit(c) || (c == '.' && isDigit(at(pos_ + 1)) && (pos_ == 0 || s_[pos_ - 1] != '.'))) {
      regex_ok_ = false;
      return emit("num", numberEnd());
    }
    if ((f & kSignedNumbers) && (c == '-' || c == '+') && isDigit(at(pos_ + 1))) {
      // numberEnd reads from pos_, so pos_ is stepped past the sign for the call and then put
      // back. That makes the sign part of the token.
      size_t sign = pos_++;
      size_t e = numberEnd();
      pos_ = sign;
      return emit("num", e);
    }
    if (isIdentStart(c)) return identifier();
    // A run of operator characters becomes one token. An operand is expected next, so a slash
    // after it may open a regular expression.
    if (spec_.operators.find(c) != std::string_view::npos) {
      size_t e = pos_;
      while (e < s_.size() && spec_.operators.find(s_[e]) != std::string_view::npos) ++e;
      regex_ok_ = true;
      return emit("op", e);
    }
    // After a closing bracket a slash divides; after an opening bracket, a comma or a semicolon it
    // may open a regular expression.
    regex_ok_ = !(c == ')' || c == ']' || c == '}');
    plainRune();
  }

  // A preprocessor line, continued by a backslash at its end.
  void directive() {
    size_t e = lineEnd(pos_);
    // The end of the next line is taken for each line that ends in a backslash. The second test
    // finds the backslash before the carriage return of CRLF text.
    while (e < s_.size() && e > pos_ && (s_[e - 1] == '\\' || (s_[e - 1] == '\r' && e > 1 && s_[e - 2] == '\\')))
      e = lineEnd(e + 1);
    emit("pp", e);
  }

  // End of the bracketed text opened at i (nesting counted).
  size_t bracketEnd(size_t i) const {
    // i is the position of the first bracket, which brings depth to 1. Without a matching one the
    // token takes the rest of the text.
    int depth = 0;
    for (; i < s_.size(); ++i) {
      if (s_[i] == '[') ++depth;
      if (s_[i] == ']' && --depth == 0) return i + 1;
    }
    return s_.size();
  }

  // The search starts after the opener, so that its characters cannot serve as part of the closer.
  // With nesting, an inner comment raises depth to 2 and the next closer brings it back to 1;
  // without nesting, the first closer ends the comment.
  size_t blockCommentEnd(const BlockComment& bc) const {
    size_t i = pos_ + bc.open.size();
    int depth = 1;
    while (i < s_.size()) {
      if ((spec_.flags & kNestedComments) && startsAt(i, bc.open)) {
        ++depth;
        i += bc.open.size();
      } else if (startsAt(i, bc.close)) {
        i += bc.close.size();
        if (--depth == 0) return i;
      } else {
        ++i;
      }
    }
    return s_.size();
  }

  // In shell and data files '#' inside a word is part of it ("a#b", "$#").
  bool hashStartsComment() const {
    // A comment may also start right after a shell separator: a;#b holds one, a#b does not.
    if (pos_ == 0) return true;
    char p = s_[pos_ - 1];
    return isSpace(p) || p == ';' || p == '(' || p == '|' || p == '&';
  }

  // Document markers, "- " sequence entries and plain keys of YAML. Returns
  // whether it consumed something.
  bool yamlLineStart(char c) {
    // Markers must stand in the first column and be followed by white space or the end of the
    // text, so ---x is not one.
    if ((startsAt(pos_, "---") || startsAt(pos_, "...")) && (pos_ == 0 || s_[pos_ - 1] == '\n') &&
        (pos_ + 3 == s_.size() || isSpace(s_[pos_ + 3]))) {
      emit("pp", pos_ + 3);
      return true;
    }
    // The dash needs white space after it, so -1 is left to the number rule. In "- - a" the dashes
    // come through here one after the other.
    if (c == '-' && (pos_ + 1 == s_.size() || isSpace(s_[pos_ + 1]))) {
      emit("op", pos_ + 1);
      line_start_ = true;  // a key may follow on the same line
      return true;
    }
    // These characters open flow collections, quoted strings, comments and the like, so no plain
    // key starts here. Excluding # also means that the look at the character before a # below
    // stays within this key's text.
    if (std::string_view("-?:,[]{}#&*!|>'\"%@`").find(c) != std::string_view::npos) return false;
    size_t eol = lineEnd(pos_);
    if (eol == yaml_keyless_line_) return false;  // a later start on it finds no key either
    yaml_keyless_line_ = eol;
    for (size_t i = pos_; i < eol; ++i) {
      if (s_[i] == '#' && isBlank(s_[i - 1])) return false;
      // The colon must be followed by a blank or the line end: 12:30 is no key, while "a b: 1" has
      // the key "a b".
      if (s_[i] == ':' && (i + 1 == eol || isBlank(s_[i + 1]))) {
        // Blanks before the colon stay outside the key, and the colon itself is left for the
        // operator rule.
        size_t e = i;
        while (e > pos_ && isBlank(s_[e - 1])) --e;
        yaml_keyless_line_ = std::string_view::npos;
        emit("key", e);
        return true;
      }
    }
    return false;
  }

  // Table headers and bare keys of TOML.
  bool tomlLineStart(char c) {
    size_t eol = lineEnd(pos_);
    // A header ends with as many brackets as it opened with. When they are missing, the rest of
    // the line is taken.
    if (c == '[') {
      std::string_view close = startsAt(pos_, "[[") ? "]]" : "]";
      size_t e = s_.substr(0, eol).find(close, pos_);
      emit("sec", e == std::string_view::npos ? eol : e + close.size());
      return true;
    }
    size_t i = pos_;
    // Steps over bare, dotted and quoted key parts. A quoted part is skipped as a whole, so an
    // equals sign inside it does not end the key: in "a=b" = 1 the key is "a=b".
    while (i < eol) {
      char k = s_[i];
      if (k == '"' || k == '\'') {
        size_t close = findInLine(i + 1, k);
        if (close == std::string_view::npos) return false;
        i = close + 1;
      } else if (isAlnum(k) || k == '_' || k == '-' || k == '.' || isBlank(k)) {
        ++i;
      } else {
        break;
      }
    }
    // Without an equals sign the line is something else, such as an element of an array spread
    // over lines, and the general rules take over.
    if (i == pos_ || at(i) != '=') return false;
    while (i > pos_ && isBlank(s_[i - 1])) --i;
    emit("key", i);
    return true;
  }

  // Returns false without consuming anything when no variable follows the dollar sign, which
  // leaves it to the later rules.
  bool dollarVariable() {
    char n = at(pos_ + 1);
    if (n == '{') {
      // The search stays on the line, so an unclosed brace colours no more than the rest of it.
      size_t e = findInLine(pos_, '}');
      emit("var", e == std::string_view::npos ? lineEnd(pos_) : e + 1);
    } else if (isIdentStart(n)) {
      emit("var", identEnd(pos_ + 1));
    } else if ((spec_.flags & kShellVars) && n != '\0' &&
               (isDigit(n) || std::string_view("@*#?$!-").find(n) != std::string_view::npos)) {
      // Just one character after the dollar sign is taken: $12 is the variable $1 followed by a 2,
      // as the shell reads it.
      emit("var", pos_ + 2);
    } else {
      return false;
    }
    regex_ok_ = false;
    return true;
  }

  // Colours depend on two facts: whether a block is open, and whether the text ahead leads to
  // another block or to the end of a declaration. Quotes and other characters return false and go
  // back to codeToken.
  bool cssToken(char c) {
    if (c == '{') {
      ++css_depth_;
      plain(pos_ + 1);
      return true;
    }
    if (c == '}') {
      // An unmatched closing brace must not take the depth below zero, or the next block would
      // count as outside.
      if (css_depth_ > 0) --css_depth_;
      plain(pos_ + 1);
      return true;
    }
    char n = at(pos_ + 1);
    if (c == '@' && isIdentStart(n)) {
      emit("kw", identEnd(pos_ + 1));
      return true;
    }
    if (c == '!' && startsAt(pos_ + 1, "important")) {
      // The exclamation mark and the nine letters after it.
      emit("kw", pos_ + 10);
      return true;
    }
    bool block = css_depth_ > 0;
    if (c == '#' && (isAlnum(n) || n == '-' || n == '_')) {
      // Inside a block, #fff is a colour unless the next delimiter is an opening brace, as after
      // the id of a nested rule.
      size_t e = identEnd(pos_ + 1);
      emit(block && !selectorAhead(e) ? "num" : "attr", e);  // colour or id selector
      return true;
    }
    if (c == '.' && (isIdentStart(n) || n == '-') && (!block || selectorAhead(pos_))) {
      emit("attr", identEnd(pos_ + 1));
      return true;
    }
    if (isDigit(c) || (c == '.' && isDigit(n))) {
      // numberEnd takes letters too, so 10px is one token with its unit. The percent sign is no
      // letter and has to be added here.
      size_t e = numberEnd();
      if (at(e) == '%') ++e;
      emit("num", e);
      return true;
    }
    if (isIdentStart(c) || (c == '-' && (isIdentStart(n) || n == '-'))) {
      // Starting one character further on allows a leading hyphen, as in -webkit-box or --main.
      size_t e = identEnd(pos_ + 1);
      // In "color: red;" color is a property because a colon follows it, and red is plain because
      // it has no colon after it and is not in the list. In "a:hover {" both words belong to a
      // selector, and the colon before hover gives it the other class.
      if (!block || selectorAhead(e)) {
        emit(pos_ > 0 && s_[pos_ - 1] == ':' ? "kw" : "tag", e);  // pseudo-class or element
      } else if (at(skipBlanks(e)) == ':') {
        emit("key", e);  // property
      } else if (lang_.literals.contains(ToLowerASCII(s_.substr(pos_, e - pos_)))) {
        emit("lit", e);
      } else {
        plain(e);
      }
      return true;
    }
    return false;
  }
  // Inside a block, "a:hover {" is a nested selector and "color: red;" a
  // declaration: whichever of '{' and ';' or '}' comes first tells them apart.
  bool selectorAhead(size_t i) {
    // Remembered, as i only grows: no delimiter lies between two looks.
    if (!css_delim_known_ || (css_delim_ != std::string_view::npos && i > css_delim_)) {
      // While i has not passed the delimiter found last, that delimiter is still the next one.
      // When none is left, npos is remembered and the text is not searched again.
      css_delim_ = s_.find_first_of(";{}", i);
      css_delim_known_ = true;
    }
    return css_delim_ != std::string_view::npos && s_[css_delim_] == '{';
  }

  void rustQuote() {
    char n = at(pos_ + 1);
    if (n == '\\') {
      size_t e = pos_ + 2;
      size_t eol = lineEnd(pos_);
      while (e < eol && s_[e] != '\'') e += s_[e] == '\\' ? 2 : 1;
      regex_ok_ = false;
      return emit("str", e < eol ? e + 1 : eol);
    }
    // One character followed by a quote is a literal, so 'a' is taken whole, while 'a without the
    // second quote is a lifetime. The character is decoded first, since it may take several bytes.
    DecodedRune r = DecodeRune(s_.substr(pos_ + 1));
    if (r.size > 0 && n != '\n' && at(pos_ + 1 + r.size) == '\'') return emit("str", pos_ + 2 + r.size);
    if (isIdentStart(n)) return emit("var", identEnd(pos_ + 1));  // lifetime or label
    plain(pos_ + 1);
  }

  size_t stringEnd(size_t i, const StringRule& rule) const {
    while (i < s_.size()) {
      if (startsAt(i, rule.close)) return i + rule.close.size();
      if (rule.escape != 0 && s_[i] == rule.escape) {
        // Skips the escaped character unread, be it a quote or a line feed; the latter carries a
        // single-line string on to the next line. The step may pass the end, in which case the
        // size is returned below.
        i += 2;
        continue;
      }
      // The line feed stays outside the token, so runCode still sees it and starts a new line.
      if (s_[i] == '\n' && !rule.multiline) return i;
      ++i;
    }
    return s_.size();
  }

  // A string whose opening quote is at `open` (pos_ may stand earlier, at a prefix).
  void stringToken(size_t open, const StringRule& rule) {
    size_t e = std::min(stringEnd(open + rule.open.size(), rule), s_.size());
    regex_ok_ = false;
    // In JSON a colon after optional blanks makes the string a key. YAML also wants white space or
    // the end of the text after the colon, so "a":b has no key there.
    bool key = (spec_.flags & kKeyStrings) && at(skipBlanks(e)) == ':' &&
               (!(spec_.flags & kYaml) || isSpace(at(skipBlanks(e) + 1)) || skipBlanks(e) + 1 == s_.size());
    emit(key ? "key" : "str", e);
  }

  // Returns false without consuming anything when the literal does not close on its line;
  // codeToken then treats the slash as an operator.
  bool regexLiteral() {
    size_t eol = lineEnd(pos_);
    if (eol == regex_failed_line_) return false;  // rescanning the line would cost n^2
    // A slash inside a character class does not close the literal, as in /[/]/.
    bool in_class = false;
    for (size_t i = pos_ + 1; i < eol; ++i) {
      char k = s_[i];
      if (k == '\\') {
        ++i;
      } else if (k == '[') {
        in_class = true;
      } else if (k == ']') {
        in_class = false;
      } else if (k == '/' && !in_class) {
        if (i == pos_ + 1) return false;
        // Flag letters after the closing slash belong to the token, as in /ab+/gi.
        size_t e = i + 1;
        while (e < s_.size() && isAlpha(s_[e])) ++e;
        regex_ok_ = false;
        emit("str", e);
        return true;
      }
    }
    regex_failed_line_ = eol;
    return false;
  }

  // Finds where the number at pos_ ends and accepts more than a language's grammar does: letters
  // run on, which takes in hexadecimal digits, suffixes and units without a list of them.
  size_t numberEnd() const {
    const uint32_t f = spec_.flags;
    auto two_digits = [&](size_t i) { return isDigit(at(i)) && isDigit(at(i + 1)); };
    auto date_at = [&](size_t i) {
      // Tests the shape alone, as in 1979-05-; months and days are not checked for range.
      return two_digits(i) && two_digits(i + 2) && at(i + 4) == '-' && two_digits(i + 5) && at(i + 7) == '-';
    };
    auto time_at = [&](size_t i) { return two_digits(i) && at(i + 2) == ':' && two_digits(i + 3); };
    size_t i = pos_;
    if ((f & kDates) && (date_at(i) || time_at(i))) {
      while (true) {
        while (i < s_.size() && (isAlnum(s_[i]) || std::string_view(":+-._").find(s_[i]) != std::string_view::npos)) ++i;
        // A single space joins a date to the time after it, so 1979-05-27 07:32:00 is one token.
        if (at(i) == ' ' && time_at(i + 1)) {
          ++i;
          continue;
        }
        return i;
      }
    }
    // In hexadecimal an e is a digit, and the exponent letter is p. So 0xE+1 ends before the plus
    // sign, while 1e+5 runs on over it.
    bool hex = s_[i] == '0' && (at(i + 1) == 'x' || at(i + 1) == 'X');
    bool dot = false;
    while (i < s_.size()) {
      char c = s_[i];
      if (isAlnum(c) || c == '_') {
        ++i;
      } else if (c == '.' && !dot && !hex && isDigit(at(i + 1))) {
        // A second point ends the number, and the first one counts just when a digit follows, so
        // the range 1..10 stops after the 1.
        dot = true;
        ++i;
      } else if ((c == '+' || c == '-') && i > pos_ &&
                 (hex ? (s_[i - 1] == 'p' || s_[i - 1] == 'P') : (s_[i - 1] == 'e' || s_[i - 1] == 'E'))) {
        ++i;
      } else if (c == '\'' && (f & kDigitQuotes) && isHexDigit(at(i + 1))) {
        // Requiring a digit after the quote makes 1'000'000 one number and leaves a trailing quote
        // outside.
        ++i;
      } else {
        break;
      }
    }
    return i;
  }

  // Reads the word at pos_ and decides what it is. Forms in which the word is part of a longer
  // token, such as a string prefix or a macro call, are tested before the word lists.
  void identifier() {
    const uint32_t f = spec_.flags;
    size_t e = identEnd(pos_);
    std::string_view word = s_.substr(pos_, e - pos_);
    char next = at(e);
    // String prefixes: r"..." in Python, u8"..." in C, b"..." and r#"..."# in Rust.
    if ((next == '"' || next == '\'') && word.size() <= 2 && !spec_.string_prefixes.empty() &&
        word.find_first_not_of(spec_.string_prefixes) == std::string_view::npos) {
      // The opener is at e while pos_ stays at the prefix, so u8 and the string after it become
      // one token.
      for (const StringRule& rule : spec_.strings)
        if (startsAt(e, rule.open)) return stringToken(e, rule);
    }
    if ((f & kCppRawStrings) && next == '"' &&
        (word == "R" || word == "LR" || word == "uR" || word == "UR" || word == "u8R")) {
      // e is the quote, so the window leaves room for 16 delimiter characters before the
      // parenthesis. When none is found, the word goes on as an ordinary name.
      size_t paren = s_.substr(0, std::min(s_.size(), e + 18)).find('(', e + 1);  // delimiters are short
      if (paren != std::string_view::npos) {
        // The closer is built from the delimiter found: R"x(a)b)x" ends at )x" and not at its
        // first closing parenthesis.
        std::string close = ")" + std::string(s_.substr(e + 1, paren - e - 1)) + "\"";
        regex_ok_ = false;
        return emit("str", through(paren + 1, close));
      }
    }
    if (f & kRust) {
      // The closer repeats the hashes of the opener, so r##"..."## ends at a quote followed by two
      // hashes. A raw identifier such as r#type has no quote after the hash and goes on as a word.
      if ((word == "r" || word == "br") && (next == '"' || next == '#')) {
        size_t q = e;
        while (at(q) == '#') ++q;
        if (at(q) == '"') {
          std::string close = "\"" + std::string(q - e, '#');
          return emit("str", through(q + 1, close));
        }
      }
      if (word == "b" && next == '\'') {  // byte literal
        size_t close = findInLine(e + 1 + (at(e + 1) == '\\' ? 1 : 0), '\'');
        return emit("str", close == std::string_view::npos ? lineEnd(e) : close + 1);
      }
      // The look at the character after the exclamation mark keeps a!=b a comparison.
      if (next == '!' && at(e + 1) != '=') return emit("pp", e + 1);  // macro call
    }
    // Must live as long as key, which becomes a view of it for case-insensitive languages.
    std::string lowered;
    std::string_view key = word;
    if (f & kCaseInsensitive) {
      lowered = ToLowerASCII(word);
      key = lowered;
    }
    // Keywords win over types and literals. After a keyword a slash may open a regular expression,
    // as in return /x/; after a name or a value it divides.
    if (lang_.keywords.contains(key)) {
      regex_ok_ = true;
      return emit("kw", e);
    }
    regex_ok_ = false;
    if (lang_.types.contains(key)) return emit("ty", e);
    if (lang_.literals.contains(key)) return emit("lit", e);
    plain(e);
  }

  // ---- markup ----

  void runMarkup() {
    // The comment and CDATA openers must be tested before the general declaration form, which
    // would end them at the first closing angle bracket.
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (startsAt(pos_, "<!--")) {
        emit("com", through(pos_ + 4, "-->"));
      } else if (startsAt(pos_, "<![CDATA[")) {
        emit("str", through(pos_ + 9, "]]>"));
      } else if (startsAt(pos_, "<?")) {
        emit("pp", through(pos_ + 2, "?>"));
      } else if (startsAt(pos_, "<!")) {
        emit("pp", through(pos_ + 2, ">"));
      } else if (c == '<' && (isAlpha(at(pos_ + 1)) || (at(pos_ + 1) == '/' && isAlpha(at(pos_ + 2))))) {
        markupTag();
      } else if (c == '&') {
        // A character reference needs a name or number and a semicolon. Any other ampersand is
        // plain text, which is escaped on output.
        size_t e = pos_ + 1;
        while (e < s_.size() && (isAlnum(s_[e]) || s_[e] == '#')) ++e;
        if (e > pos_ + 1 && at(e) == ';') {
          emit("lit", e + 1);
        } else {
          plain(pos_ + 1);
        }
      } else {
        // The search starts one character further on, so a less-than sign that opens no tag is
        // passed as text and the loop keeps moving.
        size_t e = s_.find_first_of("<&", pos_ + 1);
        plain(e == std::string_view::npos ? s_.size() : e);
      }
    }
  }


  // Writes one tag with its attributes and, for an opening script or style tag, the contents too.
  // The closing tag is left to runMarkup.
  void markupTag() {
    bool closing = s_[pos_ + 1] == '/';
    size_t name_start = pos_ + (closing ? 2 : 1);
    size_t e = name_start;
    while (e < s_.size() && (isAlnum(s_[e]) || std::string_view(":_.-").find(s_[e]) != std::string_view::npos)) ++e;
    std::string name = ToLowerASCII(s_.substr(name_start, e - name_start));
    emit("tag", e);
    // Set by an equals sign and kept over white space, so in "width = 5" width is coloured as a
    // name and the unquoted 5 as a value.
    bool after_equals = false;
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (isSpace(c)) {
        size_t b = pos_;
        while (b < s_.size() && isSpace(s_[b])) ++b;
        plain(b);
      } else if (startsAt(pos_, "/>")) {
        // A self-closing tag has no contents, so a script or style element written this way ends
        // here.
        emit("tag", pos_ + 2);
        return;
      } else if (c == '>') {
        emit("tag", pos_ + 1);
        break;
      } else if (c == '=') {
        plain(pos_ + 1);
        after_equals = true;
      } else if (c == '"' || c == '\'') {
        // The closer is the same quote character that opened the value, so the other kind may
        // appear inside it.
        emit("str", through(pos_ + 1, std::string_view(&s_[pos_], 1)));
        after_equals = false;
      } else {
        size_t b = pos_;
        while (b < s_.size() && !isSpace(s_[b]) && s_[b] != '=' && s_[b] != '>' && !startsAt(b, "/>")) ++b;
        if (b == pos_) ++b;
        emit(after_equals ? "str" : "attr", b);
        after_equals = false;
      }
    }
    if (closing || (name != "script" && name != "style")) return;
    // The contents of script and style are code of their own.
    size_t end = pos_;
    // Looks for the closing tag of the same element in any letter case; other closing tags, say in
    // a script's string, are stepped over.
    while ((end = s_.find("</", end)) != std::string_view::npos && !EqualFold(s_.substr(end + 2, name.size()), name))
      end += 2;
    if (end == std::string_view::npos) end = s_.size();
    const Lang& inner = name == "script" ? *registry().javascript : *registry().css;
    // The inner object starts with fresh state but appends to the same output. It writes the whole
    // range itself, so pos_ must then jump over it or the contents would appear twice.
    Tokenizer(inner, s_.substr(pos_, end - pos_), out_).run();
    pos_ = end;
  }

  const Lang& lang_;
  const LangSpec& spec_;
  std::string_view s_;
  std::string& out_;
  size_t pos_ = 0;
  bool line_start_ = true;  // nothing but white space since the line began
  bool regex_ok_ = true;    // an operand may start here, so '/' opens a regular expression
  int css_depth_ = 0;
  size_t line_from_ = 1, line_end_ = 0;  // no line remembered yet
  size_t css_delim_ = 0;  // the next of ';', '{' and '}' at or after the last look
  bool css_delim_known_ = false;
  size_t regex_failed_line_ = std::string_view::npos;  // end of a line where no regex closed
  size_t yaml_keyless_line_ = std::string_view::npos;  // end of a line where no key was found
};

}  // namespace

// Copies the stretches between special characters in one go; start is the first byte not yet
// copied. The single quote is left as it is, so the result suits element text and double-quoted
// attribute values.
void AppendEscapedHTML(std::string& out, std::string_view s) {
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    std::string_view rep;
    switch (s[i]) {
      case '&': rep = "&amp;"; break;
      case '<': rep = "&lt;"; break;
      case '>': rep = "&gt;"; break;
      case '"': rep = "&quot;"; break;
      default: continue;
    }
    out.append(s.substr(start, i - start));
    out.append(rep);
    start = i + 1;
  }
  // The tail after the last replacement, or the whole text when there was none.
  out.append(s.substr(start));
}

// Answers as HighlightCode would, since both ask findLang: aliases count, in any ASCII case.
bool KnownLanguage(std::string_view language) { return findLang(language) != nullptr; }

// Appends to out and keeps what it already holds. For an unknown language it returns false with
// out untouched, so the caller can still write the code in its own way.
bool HighlightCode(std::string& out, std::string_view language, std::string_view code) {
  const Lang* lang = findLang(language);
  if (lang == nullptr) return false;
  Tokenizer(*lang, code, out).run();
  return true;
}

}  // namespace ferni::lib::markdown
