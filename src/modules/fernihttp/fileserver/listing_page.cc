/*
 * Holds a Go-style template as one raw string and hands it out as a view, without parsing or
 * rendering it here. When rendered, it makes a fresh nonce and sets the security policy header
 * before any markup, then defines the icon block that both layouts call for each item. The layout
 * value picks a grid of links or a sortable table. In the browser the script filters entries by
 * name, turns times into local ones and scales the size bars, finding its elements by the ids and
 * classes in the markup, so script, styles and markup must change together.
 */
#include "modules/fernihttp/fileserver/listing_page.h"

namespace ferni::fernihttp::fileserver {

namespace {

// Everything the page needs is inline (styles, script, icons), each style
// and script element carrying the nonce of the policy it sets.
constexpr std::string_view kPage = R"TEMPLATE({{- $cspEnabled := true -}}
{{- $nonce := uuidv4 -}}
{{- $nonceAttribute := print "nonce=" (quote $nonce) -}}
{{- if $cspEnabled -}}
{{- .RespHeader.Set "Content-Security-Policy" (printf "default-src 'none'; img-src 'self'; object-src 'none'; base-uri 'none'; script-src 'nonce-%s'; style-src 'nonce-%s'; frame-ancestors 'self'; form-action 'self';" $nonce $nonce) -}}
{{- end -}}
{{- define "icon" -}}
{{- if .IsDir -}}
{{- if .IsSymlink -}}
<svg class="icon dir" viewBox="0 0 24 24" aria-hidden="true"><path d="M2 5h7l2 2h11v13H2z"/><path class="mark" d="M9 16v-3h4v-2l4 3.5-4 3.5v-2h-2v0z"/></svg>
{{- else -}}
<svg class="icon dir" viewBox="0 0 24 24" aria-hidden="true"><path d="M2 5h7l2 2h11v13H2z"/></svg>
{{- end -}}
{{- else if or (eq .Name "LICENSE") (eq .Name "README") -}}
<svg class="icon doc" viewBox="0 0 24 24" aria-hidden="true"><path d="M5 2h10l4 4v16H5z"/><path class="mark" d="M8 9h8M8 12h8M8 15h8M8 18h5"/></svg>
{{- else if .HasExt ".jpg" ".jpeg" ".png" ".gif" ".webp" ".tiff" ".bmp" ".heif" ".heic" ".svg" ".avif" -}}
{{- if eq .Tpl.Layout "grid" -}}
<img class="thumb" loading="lazy" src="{{html (pathEscape .Name)}}" alt="">
{{- else -}}
<svg class="icon image" viewBox="0 0 24 24" aria-hidden="true"><path d="M3 4h18v16H3z"/><path class="mark" d="M5 17l4-5 3 3 3-4 4 6z"/><circle class="mark" cx="8" cy="8" r="1.5"/></svg>
{{- end -}}
{{- else if .HasExt ".mp4" ".mov" ".m4v" ".mpeg" ".mpg" ".avi" ".ogg" ".webm" ".mkv" ".vob" ".gifv" ".3gp" -}}
<svg class="icon video" viewBox="0 0 24 24" aria-hidden="true"><path d="M3 5h18v14H3z"/><path class="mark" d="M10 9l5 3-5 3z"/></svg>
{{- else if .HasExt ".mp3" ".m4a" ".aac" ".ogg" ".flac" ".wav" ".wma" ".midi" ".cda" -}}
<svg class="icon audio" viewBox="0 0 24 24" aria-hidden="true"><path d="M5 2h10l4 4v16H5z"/><path class="mark" d="M10 17a2 2 0 1 1-0.01 0zM12 17V9l4-1"/></svg>
{{- else if .HasExt ".pdf" -}}
<svg class="icon pdf" viewBox="0 0 24 24" aria-hidden="true"><path d="M5 2h10l4 4v16H5z"/><text x="12" y="17">PDF</text></svg>
{{- else if .HasExt ".csv" ".tsv" -}}
<svg class="icon sheet" viewBox="0 0 24 24" aria-hidden="true"><path d="M5 2h10l4 4v16H5z"/><text x="12" y="17">CSV</text></svg>
{{- else if .HasExt ".txt" ".doc" ".docx" ".odt" ".fodt" ".rtf" -}}
<svg class="icon doc" viewBox="0 0 24 24" aria-hidden="true"><path d="M5 2h10l4 4v16H5z"/><path class="mark" d="M8 10h8M8 13h8M8 16h6"/></svg>
{{- else if .HasExt ".xls" ".xlsx" ".ods" ".fods" -}}
<svg class="icon sheet" viewBox="0 0 24 24" aria-hidden="true"><path d="M5 2h10l4 4v16H5z"/><path class="mark" d="M8 10h8v8H8zM8 14h8M12 10v8"/></svg>
{{- else if .HasExt ".ppt" ".pptx" ".odp" ".fodp" -}}
<svg class="icon slides" viewBox="0 0 24 24" aria-hidden="true"><path d="M5 2h10l4 4v16H5z"/><path class="mark" d="M8 10h8v6H8z"/></svg>
{{- else if .HasExt ".zip" ".gz" ".xz" ".tar" ".7z" ".rar" ".zst" -}}
<svg class="icon archive" viewBox="0 0 24 24" aria-hidden="true"><path d="M5 2h10l4 4v16H5z"/><path class="mark" d="M11 3v2h2v2h-2v2h2v2h-2v3h2v3h-2z"/></svg>
{{- else if .HasExt ".deb" ".dpkg" -}}
<svg class="icon package" viewBox="0 0 24 24" aria-hidden="true"><path d="M12 2l9 5v10l-9 5-9-5V7z"/><text x="12" y="16">DEB</text></svg>
{{- else if .HasExt ".rpm" ".exe" ".flatpak" ".appimage" ".jar" ".msi" ".apk" -}}
<svg class="icon package" viewBox="0 0 24 24" aria-hidden="true"><path d="M12 2l9 5v10l-9 5-9-5V7z"/><path class="mark" d="M12 7v8M8 12l4 4 4-4"/></svg>
{{- else if .HasExt ".ps1" -}}
<svg class="icon code" viewBox="0 0 24 24" aria-hidden="true"><path d="M3 4h18v16H3z"/><text x="12" y="16">PS</text></svg>
{{- else if .HasExt ".py" ".pyc" ".pyo" -}}
<svg class="icon code" viewBox="0 0 24 24" aria-hidden="true"><path d="M5 2h10l4 4v16H5z"/><text x="12" y="17">PY</text></svg>
{{- else if .HasExt ".bash" ".sh" ".com" ".bat" ".dll" ".so" -}}
<svg class="icon code" viewBox="0 0 24 24" aria-hidden="true"><path d="M3 4h18v16H3z"/><path class="mark" d="M6 9l3 3-3 3M11 15h6"/></svg>
{{- else if .HasExt ".dmg" -}}
<svg class="icon disk" viewBox="0 0 24 24" aria-hidden="true"><path d="M4 4h16v16H4z"/><text x="12" y="16">DMG</text></svg>
{{- else if .HasExt ".iso" ".img" -}}
<svg class="icon disk" viewBox="0 0 24 24" aria-hidden="true"><circle cx="12" cy="12" r="9"/><circle class="mark" cx="12" cy="12" r="2.5"/></svg>
{{- else if .HasExt ".md" ".mdown" ".markdown" -}}
<svg class="icon doc" viewBox="0 0 24 24" aria-hidden="true"><path d="M2 6h20v12H2z"/><path class="mark" d="M5 15V9l2.5 3L10 9v6M15 9v5M13 12l2 3 2-3"/></svg>
{{- else if .HasExt ".ttf" ".otf" ".woff" ".woff2" ".eof" -}}
<svg class="icon font" viewBox="0 0 24 24" aria-hidden="true"><path d="M5 2h10l4 4v16H5z"/><text x="12" y="17">Aa</text></svg>
{{- else if .HasExt ".go" -}}
<svg class="icon code" viewBox="0 0 24 24" aria-hidden="true"><path d="M5 2h10l4 4v16H5z"/><text x="12" y="17">GO</text></svg>
{{- else if .HasExt ".html" ".htm" -}}
<svg class="icon code" viewBox="0 0 24 24" aria-hidden="true"><path d="M5 2h10l4 4v16H5z"/><path class="mark" d="M10 10l-3 3 3 3M14 10l3 3-3 3"/></svg>
{{- else if .HasExt ".js" -}}
<svg class="icon code" viewBox="0 0 24 24" aria-hidden="true"><path d="M5 2h10l4 4v16H5z"/><text x="12" y="17">JS</text></svg>
{{- else if .HasExt ".css" -}}
<svg class="icon code" viewBox="0 0 24 24" aria-hidden="true"><path d="M5 2h10l4 4v16H5z"/><text x="12" y="17">CSS</text></svg>
{{- else if .HasExt ".json" ".json5" ".jsonc" -}}
<svg class="icon code" viewBox="0 0 24 24" aria-hidden="true"><path d="M5 2h10l4 4v16H5z"/><text x="12" y="17">{ }</text></svg>
{{- else if .HasExt ".ts" -}}
<svg class="icon code" viewBox="0 0 24 24" aria-hidden="true"><path d="M5 2h10l4 4v16H5z"/><text x="12" y="17">TS</text></svg>
{{- else if .HasExt ".sql" -}}
<svg class="icon data" viewBox="0 0 24 24" aria-hidden="true"><path d="M5 2h10l4 4v16H5z"/><text x="12" y="17">SQL</text></svg>
{{- else if .HasExt ".db" ".sqlite" ".bak" ".mdb" -}}
<svg class="icon data" viewBox="0 0 24 24" aria-hidden="true"><ellipse cx="12" cy="5" rx="8" ry="3"/><path d="M4 5v14c0 1.7 3.6 3 8 3s8-1.3 8-3V5"/><path class="mark" d="M4 10c0 1.7 3.6 3 8 3s8-1.3 8-3M4 15c0 1.7 3.6 3 8 3s8-1.3 8-3"/></svg>
{{- else if .HasExt ".eml" ".email" ".mailbox" ".mbox" ".msg" -}}
<svg class="icon mail" viewBox="0 0 24 24" aria-hidden="true"><path d="M2 5h20v14H2z"/><path class="mark" d="M2 5l10 8 10-8"/></svg>
{{- else if .HasExt ".crt" ".pem" ".x509" ".cer" ".ca-bundle" -}}
<svg class="icon cert" viewBox="0 0 24 24" aria-hidden="true"><path d="M3 4h18v12H3z"/><circle class="mark" cx="16" cy="16" r="3"/><path class="mark" d="M14.5 18.5L14 22l2-1 2 1-.5-3.5M6 8h9M6 11h6"/></svg>
{{- else if .HasExt ".key" ".keystore" ".jks" ".p12" ".pfx" ".pub" -}}
<svg class="icon key" viewBox="0 0 24 24" aria-hidden="true"><circle cx="8" cy="12" r="5"/><path d="M12 11h10v3h-2v3h-3v-3h-5z"/></svg>
{{- else if .IsSymlink -}}
<svg class="icon file" viewBox="0 0 24 24" aria-hidden="true"><path d="M5 2h10l4 4v16H5z"/><path class="mark" d="M8 17v-3h4v-2l4 3.5-4 3.5v-2h-2z"/></svg>
{{- else -}}
<svg class="icon file" viewBox="0 0 24 24" aria-hidden="true"><path d="M5 2h10l4 4v16H5z"/><path class="mark" d="M15 2v4h4"/></svg>
{{- end -}}
{{- end -}}
{{- $limit := "" -}}{{- if .Limit -}}{{- $limit = printf "&amp;limit=%d" .Limit -}}{{- end -}}
{{- $offset := "" -}}{{- if .Offset -}}{{- $offset = printf "&amp;offset=%d" .Offset -}}{{- end -}}
<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>{{html .Name}}</title>
<link rel="canonical" href="{{if ne .Path "/"}}{{html .Path}}{{end}}/">
<meta name="color-scheme" content="light dark">
<meta name="viewport" content="width=device-width, initial-scale=1">
<style {{$nonceAttribute}}>
* { box-sizing: border-box; }
:root {
  --bg: #fafaf8; --fg: #1f2328; --muted: #6a717b; --line: #e3e4e0; --accent: #0b6e6e;
  --hover: #eef4f3; --bar: #d5ebe8; --icon: #7d8791; --dir: #d4a429;
}
@media (prefers-color-scheme: dark) {
  :root {
    --bg: #15181c; --fg: #e3e6e9; --muted: #98a1ab; --line: #2b3036; --accent: #5cc8c0;
    --hover: #1e2429; --bar: #1f3b3a; --icon: #98a1ab; --dir: #e0b84a;
  }
}
body { margin: 0; background: var(--bg); color: var(--fg); font: 15px/1.45 system-ui, -apple-system, "Segoe UI", Roboto, sans-serif; }
a { color: var(--accent); text-decoration: none; }
a:hover { text-decoration: underline; }
.wrap { max-width: 1100px; margin: 0 auto; padding: 0 1.25rem; }
header { border-bottom: 1px solid var(--line); padding: 1.5rem 0 1rem; }
header .label { color: var(--muted); font-size: .8rem; text-transform: uppercase; letter-spacing: .06em; }
h1 { margin: .25rem 0 0; font-size: 1.5rem; font-weight: 600; word-break: break-all; }
h1 a { color: var(--fg); }
h1 .sep { color: var(--muted); padding: 0 .15em; }
.meta { display: flex; flex-wrap: wrap; align-items: center; justify-content: space-between; gap: .75rem; padding: 1rem 0; color: var(--muted); }
.meta .summary span + span::before { content: "\00b7"; padding: 0 .5em; }
.layouts button { font: inherit; color: var(--fg); background: none; border: 1px solid var(--line); padding: .25rem .75rem; cursor: pointer; }
.layouts button:first-child { border-radius: 4px 0 0 4px; }
.layouts button:last-child { border-radius: 0 4px 4px 0; border-left: none; }
.layouts button.current { background: var(--hover); color: var(--accent); font-weight: 600; }
table { width: 100%; border-collapse: collapse; }
th, td { text-align: left; padding: .45rem .5rem; border-bottom: 1px solid var(--line); vertical-align: middle; }
th { font-weight: 600; font-size: .85rem; color: var(--muted); white-space: nowrap; }
th a { color: var(--muted); }
th a.active { color: var(--fg); }
tbody tr:hover { background: var(--hover); }
td.name a { display: inline-flex; align-items: center; gap: .55rem; color: var(--fg); word-break: break-all; }
td.name .target { color: var(--muted); padding-left: .4rem; word-break: break-all; }
td.size { width: 11rem; white-space: nowrap; }
td.time { width: 15rem; white-space: nowrap; color: var(--muted); }
th.hideable, td.hideable { white-space: nowrap; }
.sizebar { position: relative; height: 1.4rem; }
.sizebar-bar { position: absolute; top: 0; bottom: 0; left: 0; width: 0; background: var(--bar); border-radius: 3px; }
.sizebar-text { position: relative; padding: 0 .4rem; line-height: 1.4rem; }
input#filter { font: inherit; color: var(--fg); background: var(--bg); border: 1px solid var(--line); border-radius: 4px; padding: .15rem .5rem; margin-left: .75rem; width: 12rem; max-width: 50vw; }
.icon { width: 1.5rem; height: 1.5rem; flex: none; fill: none; stroke: var(--icon); stroke-width: 1.4; stroke-linejoin: round; }
.icon.dir { fill: var(--dir); stroke: var(--dir); }
.icon .mark { stroke: var(--accent); }
.icon.dir .mark { fill: var(--bg); stroke: var(--bg); }
.icon text { font: bold 6px system-ui, sans-serif; fill: var(--accent); stroke: none; text-anchor: middle; }
.note { color: var(--muted); font-size: .9rem; }
.grid { display: grid; grid-template-columns: repeat(auto-fill, minmax(10rem, 1fr)); gap: 1rem; padding: .5rem 0 1.5rem; }
.grid .entry { display: flex; flex-direction: column; align-items: center; gap: .4rem; padding: .9rem .5rem; border: 1px solid var(--line); border-radius: 6px; color: var(--fg); text-align: center; word-break: break-all; }
.grid .entry:hover { background: var(--hover); text-decoration: none; }
.grid .icon { width: 4rem; height: 4rem; }
.grid .thumb { width: 100%; height: 6rem; object-fit: contain; }
.grid .size { color: var(--muted); font-size: .85rem; }
.sorts { display: flex; gap: 1rem; padding-bottom: .5rem; }
.sorts a.active { font-weight: 600; }
footer { border-top: 1px solid var(--line); padding: 1.25rem 0 2rem; color: var(--muted); font-size: .9rem; display: flex; align-items: center; gap: .5rem; }
footer svg { height: 1.2rem; width: auto; vertical-align: middle; }
footer svg path { fill: var(--accent); }
footer svg text { font: 600 14px system-ui, sans-serif; fill: var(--fg); }
.hidden { display: none; }
@media (max-width: 700px) {
  .hideable { display: none; }
  td.size { width: 7rem; }
}
</style>
{{- if eq .Layout "grid"}}
<style {{$nonceAttribute}}>
.wrap { max-width: 1600px; }
</style>
{{- end}}
</head>
<body>
<header>
<div class="wrap">
<div class="label">Folder Path</div>
<h1>
{{- range $i, $crumb := .Breadcrumbs -}}
<a href="{{html $crumb.Link}}">{{html $crumb.Text}}</a>{{if ne $i 0}}<span class="sep">/</span>{{end}}
{{- end -}}
</h1>
</div>
</header>
<main class="wrap">
<div class="meta">
<div class="summary" id="summary">
<span>{{.NumDirs}} {{if eq .NumDirs 1}}directory{{else}}directories{{end}}</span>
<span>{{.NumFiles}} {{if eq .NumFiles 1}}file{{else}}files{{end}}</span>
<span>{{html .HumanTotalFileSize}} total</span>
{{- if .Limit}}
<span class="note">only {{.Limit}} entries are displayed</span>
{{- end}}
</div>
<div class="layouts">
<button type="button" id="layout-list"{{if ne .Layout "grid"}} class="current" aria-pressed="true"{{end}}>List</button><button type="button" id="layout-grid"{{if eq .Layout "grid"}} class="current" aria-pressed="true"{{end}}>Grid</button>
</div>
</div>
{{- if eq .Layout "grid"}}
<div class="sorts">
<span class="note">Sort by</span>
<a {{if eq .Sort "name"}}class="active" {{end}}href="?sort=name&amp;order={{if and (eq .Sort "name") (eq .Order "asc")}}desc{{else}}asc{{end}}{{$limit}}{{$offset}}&amp;layout=grid">Name</a>
<a {{if eq .Sort "size"}}class="active" {{end}}href="?sort=size&amp;order={{if and (eq .Sort "size") (eq .Order "asc")}}desc{{else}}asc{{end}}{{$limit}}{{$offset}}&amp;layout=grid">Size</a>
<a {{if eq .Sort "time"}}class="active" {{end}}href="?sort=time&amp;order={{if and (eq .Sort "time") (eq .Order "asc")}}desc{{else}}asc{{end}}{{$limit}}{{$offset}}&amp;layout=grid">Modified</a>
</div>
<div class="grid">
{{- range .Items}}
<a class="entry" href="{{html .URL}}" title="{{html (.HumanModTime "January 2, 2006 at 15:04:05")}}">
{{template "icon" .}}
<span class="name entry-name">{{html .Name}}</span>
<span class="size">{{html .HumanSize}}</span>
</a>
{{- end}}
</div>
{{- else}}
<table aria-describedby="summary">
<thead>
<tr>
<th><a {{if eq .Sort "namedirfirst"}}class="active" {{end}}href="?sort=namedirfirst&amp;order={{if and (eq .Sort "namedirfirst") (ne .Order "desc")}}desc{{else}}asc{{end}}{{$limit}}{{$offset}}" title="Folders first">&#x21C5;</a></th>
<th><a {{if eq .Sort "name"}}class="active" {{end}}href="?sort=name&amp;order={{if and (eq .Sort "name") (ne .Order "desc")}}desc{{else}}asc{{end}}{{$limit}}{{$offset}}">Name</a><input type="search" id="filter" placeholder="Search" autocomplete="off" aria-label="Filter by name"></th>
<th><a {{if eq .Sort "size"}}class="active" {{end}}href="?sort=size&amp;order={{if and (eq .Sort "size") (ne .Order "desc")}}desc{{else}}asc{{end}}{{$limit}}{{$offset}}">Size</a></th>
<th class="hideable"><a {{if eq .Sort "time"}}class="active" {{end}}href="?sort=time&amp;order={{if and (eq .Sort "time") (ne .Order "desc")}}desc{{else}}asc{{end}}{{$limit}}{{$offset}}">Modified</a></th>
<th class="hideable"></th>
</tr>
</thead>
<tbody>
{{- if .CanGoUp}}
<tr class="up">
<td></td>
<td class="name"><a href=".."><svg class="icon" viewBox="0 0 24 24" aria-hidden="true"><path d="M12 19V5M6 11l6-6 6 6"/></svg><span>Up</span></a></td>
<td class="size">&mdash;</td>
<td class="time hideable"></td>
<td class="hideable"></td>
</tr>
{{- end}}
{{- range .Items}}
<tr class="entry">
<td></td>
<td class="name"><a href="{{html .URL}}">{{template "icon" .}}<span class="entry-name">{{html .Name}}</span></a>{{if .SymlinkPath}}<span class="target">&#x2192; {{html .SymlinkPath}}</span>{{end}}</td>
{{- if .IsDir}}
<td class="size">&mdash;</td>
{{- else}}
<td class="size"><div class="sizebar" data-size="{{.Size}}"><div class="sizebar-bar"></div><div class="sizebar-text">{{if .IsSymlink}}&#x21A9; {{end}}{{html .HumanSize}}</div></div></td>
{{- end}}
<td class="time hideable"><time datetime="{{html (.HumanModTime "2006-01-02T15:04:05Z")}}">{{html (.HumanModTime "01/02/2006 03:04:05 PM -07:00")}}</time></td>
<td class="hideable"></td>
</tr>
{{- end}}
</tbody>
</table>
{{- end}}
</main>
<footer class="wrap">
Served with
<a href="https://ferni.dev" title="Ferni"><svg viewBox="0 0 90 24" role="img" aria-label="Ferni"><path d="M12 2c5 3 8 8 8 14-3-1-6-3-8-6-2 3-5 5-8 6 0-6 3-11 8-14z"/><text x="26" y="18">Ferni</text></svg></a>
</footer>
<script {{$nonceAttribute}}>
(function () {
  const filterEl = document.getElementById('filter');
  if (filterEl) filterEl.focus({ preventScroll: true });

  function filter() {
    if (!filterEl) return;
    const text = filterEl.value.trim().toLowerCase();
    document.querySelectorAll('tr.entry, .grid .entry').forEach(function (row) {
      const nameEl = row.querySelector('.entry-name');
      const name = nameEl ? nameEl.textContent.trim().toLowerCase() : '';
      row.classList.toggle('hidden', text !== '' && !name.includes(text));
    });
  }

  function setLayout(layout) {
    const url = new URL(window.location.href);
    if (layout === 'grid') url.searchParams.set('layout', 'grid');
    else url.searchParams.delete('layout');
    const query = url.searchParams.toString();
    window.location.href = url.pathname + (query ? '?' + query : '');
  }
  document.getElementById('layout-list').addEventListener('click', function () { setLayout('list'); });
  document.getElementById('layout-grid').addEventListener('click', function () { setLayout('grid'); });

  function localTimes() {
    document.querySelectorAll('time').forEach(function (el) {
      let d = new Date(el.getAttribute('datetime'));
      if (isNaN(d.getTime())) d = new Date(el.textContent);
      if (!isNaN(d.getTime())) el.textContent = d.toLocaleString();
    });
  }

  function sizeBars() {
    const bars = document.querySelectorAll('.sizebar[data-size]');
    let largest = 0;
    bars.forEach(function (el) { largest = Math.max(largest, Number(el.dataset.size) || 0); });
    bars.forEach(function (el) {
      const pct = largest > 0 ? (Number(el.dataset.size) || 0) / largest * 100 : 0;
      el.querySelector('.sizebar-bar').style.width = pct + '%';
    });
  }

  if (filterEl) filterEl.addEventListener('keyup', filter);
  window.addEventListener('load', function () {
    const wanted = new URL(window.location.href).searchParams.get('filter');
    if (filterEl && !filterEl.value && wanted) filterEl.value = wanted;
    filter();
    sizeBars();
  });
  localTimes();
})();
</script>
</body>
</html>
)TEMPLATE";

}  // namespace

// The view points at static storage, so it stays valid for the whole run. When editing the text,
// keep widths and other computed styles in the script: the policy admits style elements by nonce
// but blocks style attributes in the markup. The script sets each size bar relative to the largest
// file listed, so sizes 50 and 200 give 25% and 100%. In the icon block the order of tests
// decides: a directory named "a.zip" gets the folder icon because the directory test comes before
// the extensions. Sort links carry limit and offset along only when they are not zero.
std::string_view DefaultListingTemplate() { return kPage; }

}  // namespace ferni::fernihttp::fileserver
