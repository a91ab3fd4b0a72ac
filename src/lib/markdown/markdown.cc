/*
 * Renders Markdown by editing the cmark-gfm syntax tree between parsing and output. RenderMarkdown
 * parses the text, collects the headings and code blocks, has each heading and each code block
 * with a language replaced by a custom block holding finished HTML, and then renders the whole
 * tree. Parser and tree belong to one call; the state shared between calls is the registration of
 * the extensions, which has to come before they are looked up by name. Failures come back as an
 * Error, and the unique_ptr deleters release the C objects on those paths.
 */
#include "lib/markdown/markdown.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "lib/base/utf8.h"
#include "lib/markdown/highlight.h"

namespace ferni::lib::markdown {
namespace {

// Raw HTML and "javascript:" style links are the author's own content here.
constexpr int kOptions = CMARK_OPT_UNSAFE | CMARK_OPT_FOOTNOTES;
// RenderMarkdown looks these up by name and fails if one is missing, so a name added here must be
// one the library registers.
constexpr const char* kExtensions[] = {"table", "strikethrough", "autolink", "tasklist"};

void ensureExtensionsRegistered() {
  // The library's own guard is a plain flag, not safe against concurrent first calls.
  static std::once_flag once;
  // Callers that arrive during the first call wait until it is done, so none can look up an
  // extension before it is registered.
  std::call_once(once, [] { cmark_gfm_core_extensions_ensure_registered(); });
}

struct ParserFree {
  void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
// Frees the node together with its descendants, so holding the document root is enough to own the
// tree.
struct NodeFree {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};
struct IterFree {
  void operator()(cmark_iter* it) const { cmark_iter_free(it); }
};

// The visible text of a heading: text and code spans of every descendant.
std::string headingText(cmark_node* heading) {
  std::string text;
  std::unique_ptr<cmark_iter, IterFree> it(cmark_iter_new(heading));
  cmark_event_type ev;
  while ((ev = cmark_iter_next(it.get())) != CMARK_EVENT_DONE) {
    // Containers are reported on entry and on exit, and counting both would visit them twice.
    // Emphasis adds nothing itself; its text child follows in the walk, so "Use `go run` *now*"
    // gives "Use go run now".
    if (ev != CMARK_EVENT_ENTER) continue;
    cmark_node* n = cmark_iter_get_node(it.get());
    switch (cmark_node_get_type(n)) {
      case CMARK_NODE_TEXT:
      case CMARK_NODE_CODE:
        if (const char* lit = cmark_node_get_literal(n)) text += lit;
        break;
      case CMARK_NODE_SOFTBREAK:
      case CMARK_NODE_LINEBREAK:
        // A heading underlined with = or - can span lines; the space keeps the words on both sides
        // apart in the identifier.
        text += ' ';
        break;
      default:
        break;
    }
  }
  return text;
}

// Punctuation and symbols beyond ASCII that do not belong in an identifier.
bool isSymbolRune(char32_t r) {
  // The dash U+2014 and the check mark U+2713 fall into these ranges, while é does not. The gaps
  // between the 0xFF00 ranges leave full-width digits and letters usable.
  return (r >= 0x00A0 && r <= 0x00BF) || r == 0x00D7 || r == 0x00F7 || (r >= 0x2000 && r <= 0x206F) ||
         (r >= 0x20A0 && r <= 0x20CF) || (r >= 0x2190 && r <= 0x2BFF) || (r >= 0x3000 && r <= 0x303F) ||
         (r >= 0xFE30 && r <= 0xFE4F) || (r >= 0xFF00 && r <= 0xFF0F) || (r >= 0xFF1A && r <= 0xFF20) ||
         (r >= 0xFF3B && r <= 0xFF40) || (r >= 0xFF5B && r <= 0xFF65) || (r >= 0x1F000 && r <= 0x1FAFF) ||
         r == kRuneError;
}

// Lower-case letters and digits, '-' and '_' kept, runs of white space as
// one '-', other punctuation dropped: "Hello, World!" -> "hello-world".
std::string slugify(std::string_view text) {
  std::string slug;
  bool pending_dash = false;
  for (size_t i = 0; i < text.size();) {
    DecodedRune r = DecodeRune(text.substr(i));
    std::string_view bytes = text.substr(i, r.size);
    i += r.size;
    if (IsSpaceRune(r.rune)) {
      // The dash is only noted here and written before the next kept character, so white space at
      // either end leaves none. A literal '-' is kept as well: "a - b" becomes "a---b".
      pending_dash = !slug.empty();
      continue;
    }
    bool keep = false;
    if (r.rune < 0x80) {
      char c = static_cast<char>(r.rune);
      keep = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
    } else {
      keep = !r.invalid && !isSymbolRune(r.rune) && IsPrintRune(r.rune);
    }
    if (!keep) continue;
    if (pending_dash) slug += '-';
    pending_dash = false;
    if (r.rune < 0x80) {
      // Lower-casing covers ASCII alone; other letters keep the case they were written in.
      slug += ToLowerASCII(bytes[0]);
    } else {
      slug += bytes;
    }
  }
  return slug;
}

// Hands out identifiers that differ from those returned before, including ones that look like a
// suffixed form. For A, A, A-1, A it returns "a", "a-1", "a-1-1" and "a-2": the third finds its
// own base taken, and the fourth resumes at the suffix stored for "a".
class UniqueIDs {
 public:
  std::string next(std::string_view text) {
    std::string base = slugify(text);
    // Headings such as "!!!" or an empty one leave no slug, yet still need an identifier.
    if (base.empty()) base = "heading";
    std::string id = base;
    // Each base remembers its last suffix, so a thousand equal headings cost
    // a thousand tries, not half a million.
    int& n = next_suffix_[base];
    while (used_.contains(id)) id = base + "-" + std::to_string(++n);
    used_.insert(id);
    return id;
  }

 private:
  std::unordered_set<std::string> used_;
  std::unordered_map<std::string, int> next_suffix_;
};

// Replaces node with a leaf custom block that writes html in its place.
bool replaceWithHTML(cmark_node* node, const std::string& html) {
  std::unique_ptr<cmark_node, NodeFree> block(cmark_node_new(CMARK_NODE_CUSTOM_BLOCK));
  if (!block || !cmark_node_set_on_enter(block.get(), html.c_str()) || !cmark_node_set_on_exit(block.get(), ""))
    return false;
  // Puts the block in the tree and detaches the old node without freeing it. From here the tree
  // owns the block, hence release(), and the old node has to be freed by hand.
  if (!cmark_node_replace(node, block.get())) return false;
  block.release();
  cmark_node_free(node);
  return true;
}

// The heading renders as the library writes it, with an id added to its
// opening tag.
Error addHeadingIDs(const std::vector<cmark_node*>& headings, cmark_llist* extensions) {
  // Lives for one document, so numbering starts afresh on each call. The headings arrive in
  // document order, which gives the first of several equal ones the plain identifier.
  UniqueIDs ids;
  for (cmark_node* h : headings) {
    std::string open = Sprintf("<h%d", cmark_node_get_heading_level(h));
    char* rendered = cmark_render_html(h, kOptions, extensions);
    if (rendered == nullptr) return Error("markdown: rendering failed");
    std::string html(rendered);
    cmark_get_default_mem_allocator()->free(rendered);
    // The insertion below relies on a bare opening tag: for level 2, open is "<h2" and the
    // attribute goes in at offset 3, just before ">".
    if (!html.starts_with(open + ">")) return Error("markdown: unexpected heading markup");
    std::string attr = " id=\"";
    AppendEscapedHTML(attr, ids.next(headingText(h)));
    attr += '"';
    html.insert(open.size(), attr);
    if (!replaceWithHTML(h, html)) return Error("markdown: cannot rewrite a heading");
  }
  return {};
}

Error highlightCodeBlocks(const std::vector<cmark_node*>& blocks) {
  for (cmark_node* block : blocks) {
    const char* info = cmark_node_get_fence_info(block);
    std::string_view lang = info ? std::string_view(info) : std::string_view();
    // Keeps the first word: "Python {linenos=true}" gives "Python". Without a delimiter
    // find_first_of returns npos and the whole string stays.
    lang = lang.substr(0, lang.find_first_of(" \t\r\n{,"));
    if (lang.empty()) continue;  // cmark's own <pre><code> fits
    const char* literal = cmark_node_get_literal(block);
    std::string_view code = literal ? std::string_view(literal) : std::string_view();
    std::string html = "<pre><code class=\"language-";
    AppendEscapedHTML(html, lang);
    html += "\">";
    // On false nothing was appended, so html still ends with the opening tag and the escaped
    // source can follow directly.
    if (!HighlightCode(html, lang, code)) AppendEscapedHTML(html, code);
    html += "</code></pre>";
    // lang and code point into the block, which this call frees, so html has to be complete by
    // now.
    if (!replaceWithHTML(block, html)) return Error("markdown: cannot rewrite a code block");
  }
  return {};
}

}  // namespace

Result<std::string> RenderMarkdown(std::string_view text) {
  ensureExtensionsRegistered();
  std::unique_ptr<cmark_parser, ParserFree> parser(cmark_parser_new(kOptions));
  if (!parser) return Error("markdown: cannot create a parser");
  for (const char* name : kExtensions) {
    cmark_syntax_extension* ext = cmark_find_syntax_extension(name);
    if (ext == nullptr || !cmark_parser_attach_syntax_extension(parser.get(), ext))
      return Errorf("markdown: extension %q is not available", name);
  }
  // The length is passed along, so text needs no terminating NUL.
  cmark_parser_feed(parser.get(), text.data(), text.size());
  std::unique_ptr<cmark_node, NodeFree> doc(cmark_parser_finish(parser.get()));
  if (!doc) return Error("markdown: cannot parse the document");

  // Collect first: the tree must not change under the iterator.
  std::vector<cmark_node*> headings, code_blocks;
  {
    std::unique_ptr<cmark_iter, IterFree> it(cmark_iter_new(doc.get()));
    cmark_event_type ev;
    while ((ev = cmark_iter_next(it.get())) != CMARK_EVENT_DONE) {
      if (ev != CMARK_EVENT_ENTER) continue;
      cmark_node* n = cmark_iter_get_node(it.get());
      cmark_node_type type = cmark_node_get_type(n);
      // Headings hold inline content and code blocks are leaves, so no collected node lies inside
      // another. Freeing one during replacement therefore leaves the other pointers valid.
      if (type == CMARK_NODE_HEADING) headings.push_back(n);
      if (type == CMARK_NODE_CODE_BLOCK) code_blocks.push_back(n);
    }
  }
  // The list belongs to the parser, which must stay alive until the last render.
  cmark_llist* extensions = cmark_parser_get_syntax_extensions(parser.get());
  if (Error err = addHeadingIDs(headings, extensions)) return err;
  if (Error err = highlightCodeBlocks(code_blocks)) return err;

  char* html = cmark_render_html(doc.get(), kOptions, extensions);
  if (html == nullptr) return Error("markdown: rendering failed");
  std::string out(html);
  cmark_get_default_mem_allocator()->free(html);
  return out;
}

}  // namespace ferni::lib::markdown
