// Cost of a page the server executes per request: pages are parsed anew on
// every request, so parsing and executing together is what a request pays;
// executing alone shows the executor's share. Markdown rendering of a short
// post with a highlighted code block is measured beside them.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "lib/markdown/markdown.h"
#include "lib/template/template.h"
#include "lib/template_funcs/template_funcs.h"

namespace {

using namespace ferni::lib;
using namespace ferni::lib::tmpl;

// A listing-like page: a table of entries with escaped names, formatted
// sizes and a few conditions, as a directory page or a blog index has.
constexpr std::string_view kPage = R"(<!doctype html><title>{{html .Title}}</title>
{{- define "row"}}<tr class="{{if .Dir}}dir{{else}}file{{end}}"><td><a href="./{{urlquery .Name}}">{{html .Name}}</a></td>
<td>{{if .Dir}}&mdash;{{else}}{{printf "%d" .Size}} B{{end}}</td><td>{{.Tags | join ", " | upper}}</td></tr>
{{end -}}
<table>{{range $i, $e := .Items}}{{if $i}}
{{end}}{{template "row" $e}}{{end}}</table>
<p>{{len .Items}} entries, {{.Dirs}} folders</p>)";

Value pageData(int n) {
  List items;
  for (int i = 0; i < n; ++i) {
    items.emplace_back(Map{{"Name", Value("entry <" + std::to_string(i) + ">.txt")},
                           {"Size", Value(int64_t{1000} * i)},
                           {"Dir", Value(i % 5 == 0)},
                           {"Tags", Value(List{Value("a"), Value("b")})}});
  }
  return Value(Map{{"Title", Value("Folder & files")}, {"Items", Value(std::move(items))}, {"Dirs", Value(n / 5)}});
}

std::shared_ptr<const FuncMap> library() {
  return std::shared_ptr<const FuncMap>(std::shared_ptr<const FuncMap>(), &TextFunctions());
}

void BM_ParseAndExecutePage(benchmark::State& state) {
  const Value data = pageData(static_cast<int>(state.range(0)));
  std::string out;
  for (auto _ : state) {
    Template t("page");
    t.Funcs(library());
    if (t.Parse(kPage)) std::abort();
    out.clear();
    if (t.Execute(out, data)) std::abort();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(out.size()));
}
BENCHMARK(BM_ParseAndExecutePage)->Arg(10)->Arg(100)->Arg(1000);

void BM_ExecutePage(benchmark::State& state) {
  const Value data = pageData(static_cast<int>(state.range(0)));
  Template t("page");
  t.Funcs(library());
  if (t.Parse(kPage)) std::abort();
  std::string out;
  for (auto _ : state) {
    out.clear();
    if (t.Execute(out, data)) std::abort();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(out.size()));
}
BENCHMARK(BM_ExecutePage)->Arg(100);

void BM_RenderMarkdown(benchmark::State& state) {
  std::string doc = "# A post\n\nSome *text* with a [link](https://example.com) and `code`.\n\n";
  for (int i = 0; i < 8; ++i) doc += "## Part " + std::to_string(i) + "\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n- [x] done\n\n";
  doc += "```go\nfunc main() {\n\tfmt.Println(\"hello\", 42) // greet\n}\n```\n";
  for (auto _ : state) {
    Result<std::string> html = markdown::RenderMarkdown(doc);
    if (!html.ok()) std::abort();
    benchmark::DoNotOptimize(html->data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
}
BENCHMARK(BM_RenderMarkdown);

}  // namespace
