/*
 * Adds two functions to a template's function map: one splits a text into metadata and body, the
 * other renders Markdown to HTML. Both turn their single argument into text first and return
 * failures as template errors. The split result is an object, so a template can pass its Body on
 * to the renderer.
 */
#include "modules/fernihttp/templates/markdown_funcs.h"

#include <memory>
#include <optional>
#include <string>

#include "lib/markdown/front_matter.h"
#include "lib/markdown/markdown.h"
#include "lib/template_funcs/json_values.h"

namespace ferni::fernihttp::templates {

namespace tmpl = lib::tmpl;

namespace {

// What splitFrontMatter gives: .Meta (nil without front matter) and .Body.
class ParsedMarkdownDoc final : public tmpl::Object {
 public:
  ParsedMarkdownDoc(tmpl::Value meta, std::string body) : meta_(std::move(meta)), body_(std::move(body)) {}
  std::string_view TypeName() const override { return "templates.parsedMarkdownDoc"; }
  std::optional<lib::Result<tmpl::Value>> Member(std::string_view name, tmpl::Args args) const override {
    // An unknown name gives nullopt, which is not the same as an error: errors are kept for known
    // members used wrongly.
    if (name != "Meta" && name != "Body") return std::nullopt;
    if (!args.empty()) return lib::Result<tmpl::Value>(lib::Errorf("%s takes no arguments", name));
    return lib::Result<tmpl::Value>(name == "Meta" ? meta_ : tmpl::Value(body_));
  }
  void Format(std::string& out, const lib::FmtSpec&) const override {
    out += "{";
    out += meta_.ToString();
    out += " ";
    out += body_;
    out += "}";
  }

 private:
  tmpl::Value meta_;
  std::string body_;
};

lib::Error wantOneArg(std::string_view fn, tmpl::Args args) {
  if (args.size() == 1) return {};
  return lib::Errorf("wrong number of args for %s: want 1 got %d", fn, args.size());
}

}  // namespace

void addMarkdownFunctions(tmpl::FuncMap& m) {
  m["splitFrontMatter"] = [](tmpl::Args args) -> lib::Result<tmpl::Value> {
    if (lib::Error err = wantOneArg("splitFrontMatter", args)) return err;
    // ToString accepts values that are not strings, so piped results of other functions work too.
    lib::Result<lib::markdown::FrontMatter> fm = lib::markdown::ExtractFrontMatter(args[0].ToString());
    if (!fm) return fm.error();
    tmpl::Value meta = fm->meta ? tmpl::ValueFromJSON(*fm->meta) : tmpl::Value();
    // The body is moved out of fm, so fm must not be read after this.
    return tmpl::Value(std::make_shared<const ParsedMarkdownDoc>(std::move(meta), std::move(fm->body)));
  };
  m["markdown"] = [](tmpl::Args args) -> lib::Result<tmpl::Value> {
    if (lib::Error err = wantOneArg("markdown", args)) return err;
    // A number works as well: 42 renders as a paragraph holding 42.
    lib::Result<std::string> html = lib::markdown::RenderMarkdown(args[0].ToString());
    if (!html) return html.error();
    return tmpl::Value(std::move(*html));
  };
}

}  // namespace ferni::fernihttp::templates
