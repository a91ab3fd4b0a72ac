// The file_server and try_files directives:
//
//   file_server [<matcher>] [browse] {
//       fs            <filesystem>
//       root          <path>
//       hide          <files...>
//       index         <files...>
//       browse        [<template_file>] {
//           sort              [name|namedirfirst|size|time] [asc|desc]
//           file_limit        <n>
//           reveal_symlinks
//           plain_time_format <layout>
//       }
//       precompressed [<formats...>]
//       status        <status>
//       etag_file_extensions <suffixes...>
//       pass_thru
//       disable_canonical_uris
//   }
//
//   try_files <files...> {
//       policy first_exist|first_exist_fallback|largest_size|smallest_size|most_recently_modified
//   }
#include <memory>
#include <string>
#include <vector>

#include "ferniconfig/httpfernifile/directives.h"
#include "lib/base/files.h"
#include "lib/base/format.h"
#include "lib/base/strconv.h"
#include "lib/base/strings.h"
#include "lib/json/record.h"
#include "modules/fernihttp/fileserver/file_server.h"
#include "modules/fernihttp/fileserver/match_file.h"
#include "modules/fernihttp/rewrite/rewrite.h"

namespace ferni::fernihttp::fileserver {

namespace {

using ferniconfig::httpfernifile::ConfigValue;
using ferniconfig::httpfernifile::Helper;
using ferniconfig::voviridod::Dispenser;

// Turns the tokens of the two directives into configuration; no request is handled here. For
// file_server, parseFileServer fills a FileServer from the block through UnmarshalVoviridod, with
// unmarshalBrowse reading the nested browse block, and then lets FinalizeUnmarshalVoviridod extend
// the hide list with the configuration files. That order matters, because the last step checks the
// files against the hide entries the block gave. For try_files, parseTryFiles builds complete
// routes, pairing a file matcher with a rewrite to the file it found. Parsing stops at the first
// error, which is returned to the caller.
constexpr std::string_view kPrecompressedNamespace = "http.precompressed.";

// Expects the cursor on the browse line, past its optional template argument. The nesting depth
// taken at the start bounds the loop to this block, so the caller's loop resumes with the
// subdirective after it. Without a block the loop body does not run and b stays as it was.
lib::Error unmarshalBrowse(Dispenser& d, Browse& b) {
  for (int nesting = d.Nesting(); d.NextBlock(nesting);) {
    const std::string word = d.Val();
    if (word == "sort") {
      for (const std::string& opt : d.RemainingArgs()) {
        if (opt != "name" && opt != "namedirfirst" && opt != "size" && opt != "time" && opt != "asc" &&
            opt != "desc")
          return d.Errf("unknown sort option '%s'", opt);
        // Options gather in the order written, over repeated sort lines too; their number and
        // combination are not checked here.
        b.sort.push_back(opt);
      }
    } else if (word == "file_limit") {
      const std::vector<std::string> args = d.RemainingArgs();
      if (args.size() != 1) return d.Err("file_limit should have an integer value");
      // Parsed as a decimal number of at most 32 bits, so the cast to int below keeps the value.
      lib::Result<int64_t> n = lib::ParseInt(args[0], 10, 32);
      if (!n) return d.Err("file_limit should have an integer value");
      // Zero doubles as the unset value, so a repeat is recognised by a stored number other than
      // zero.
      if (b.file_limit != 0) return d.Err("file_limit is already enabled");
      b.file_limit = static_cast<int>(*n);
    } else if (word == "reveal_symlinks") {
      if (b.reveal_symlinks) return d.Err("Symlinks path reveal is already enabled");
      b.reveal_symlinks = true;
    } else if (word == "plain_time_format") {
      const std::vector<std::string> args = d.RemainingArgs();
      if (args.empty()) return d.Err("plain_time_format is missing a time layout argument");
      if (args.size() > 1) {
        return d.Err(
            "plain_time_format accepts exactly one time layout argument; enclose layouts containing spaces in quotes");
      }
      // An empty layout must be refused, since the repeat check on the next line takes an empty
      // string to mean not set yet.
      if (args[0].empty()) return d.Err("plain_time_format requires a non-empty time layout argument");
      if (!b.plain_time_format.empty()) return d.Err("plain_time_format is already set");
      b.plain_time_format = args[0];
    } else {
      return d.Errf("unknown subdirective '%s'", word);
    }
  }
  return {};
}

// The routes of try_files: one per run of plain patterns, and one of its own
// for each pattern that carries a query.
lib::Result<std::vector<ConfigValue>> parseTryFiles(Helper& h) {
  h.Next();  // the directive's name
  const std::vector<std::string> patterns = h.RemainingArgs();
  if (patterns.empty()) return h.ArgErr();

  // Stays empty without a policy line. The block has to be read before any route is built, because
  // makeRoute copies this value into every matcher.
  std::string policy;
  for (int nesting = h.Nesting(); h.NextBlock(nesting);) {
    const std::string word = h.Val();
    if (word == "policy") {
      if (!policy.empty()) return h.Err("try policy already configured");
      if (!h.NextArg()) return h.ArgErr();
      if (!validTryPolicy(h.Val())) return h.Errf("unrecognized try policy: %s", h.Val());
      policy = h.Val();
    } else {
      // A misspelt policy line must not be ignored silently.
      return h.Errf("unrecognized subdirective: %s", word);
    }
  }

  std::vector<ConfigValue> routes;
  // Appends the route for one group of candidates. The rewrite target is a placeholder for the
  // path the matcher found, followed by the query text, which is empty or starts with its question
  // mark.
  const auto makeRoute = [&](std::vector<std::string> candidates, std::string_view query) {
    MatchFile m;
    m.try_files = std::move(candidates);
    m.try_policy = policy;
    rewrite::Rewrite rw;
    rw.uri = "{http.matchers.file.relative}" + std::string(query);
    RawMatcherSet set{{"file", h.JSON(m)}};
    for (ConfigValue& v : h.NewRoute(set, rw)) routes.push_back(std::move(v));
  };
  // Plain patterns wait here until a pattern with a query, or the end of the list, closes the run.
  // For "a.html?x b.html c.html?y" that gives three routes: a.html with ?x, b.html with no query,
  // c.html with ?y.
  std::vector<std::string> pending;
  for (const std::string& pattern : patterns) {
    const size_t q = pattern.find('?');
    if (q == std::string::npos) {
      pending.push_back(pattern);
      continue;
    }
    // The waiting run is flushed first, so that the routes keep the order in which the patterns
    // were written. The exchange also leaves pending empty for the next run.
    if (!pending.empty()) makeRoute(std::exchange(pending, {}), "");
    makeRoute({pattern.substr(0, q)}, std::string_view(pattern).substr(q));
  }
  if (!pending.empty()) makeRoute(std::move(pending), "");
  h.GroupRoutes(routes);
  return routes;
}

// Parses the block before finalizing, so that a configuration file the user already hides is not
// listed a second time.
lib::Result<std::shared_ptr<MiddlewareHandler>> parseFileServer(Helper& h) {
  auto fsrv = std::make_shared<FileServer>();
  if (lib::Error err = fsrv->UnmarshalVoviridod(h)) return err;
  fsrv->FinalizeUnmarshalVoviridod(h.Voviridods());
  return std::shared_ptr<MiddlewareHandler>(std::move(fsrv));
}

}  // namespace

FERNI_REGISTER(ferniconfig::httpfernifile::RegisterHandlerDirective("file_server", parseFileServer));
FERNI_REGISTER_DIRECTIVE("try_files", parseTryFiles);

lib::Error FileServer::UnmarshalVoviridod(Dispenser& d) {
  d.Next();  // the directive's name
  const std::vector<std::string> args = d.RemainingArgs();
  // The one argument allowed on the directive's line is the word browse, which turns listings on
  // with default settings. A browse block inside the braces then counts as a repeat.
  if (args.size() > 1 || (args.size() == 1 && args[0] != "browse")) return d.ArgErr();
  if (args.size() == 1) browse = Browse{};

  for (int nesting = d.Nesting(); d.NextBlock(nesting);) {
    const std::string word = d.Val();
    if (word == "fs") {
      if (!d.NextArg()) return d.ArgErr();
      if (!fs.empty()) return d.Err("file system already specified");
      fs = d.Val();
    } else if (word == "root") {
      if (!d.NextArg()) return d.ArgErr();
      // Only one token is consumed, so in "root /a /b" the loop meets /b next and reports it as an
      // unknown subdirective. A repeated root line replaces the earlier value.
      root = d.Val();
    } else if (word == "hide") {
      std::vector<std::string> names = d.RemainingArgs();
      if (names.empty()) return d.ArgErr();
      // Hide lines add up, whereas a later index line replaces the names of an earlier one.
      hide.insert(hide.end(), names.begin(), names.end());
    } else if (word == "index") {
      std::vector<std::string> names = d.RemainingArgs();
      if (names.empty()) return d.ArgErr();
      index_names = std::move(names);
    } else if (word == "browse") {
      if (browse) return d.Err("browsing is already configured");
      Browse b;
      if (d.NextArg()) {
        b.template_file = d.Val();
        if (d.NextArg()) return d.ArgErr();
      }
      // Filled in a local object and stored only once the whole block has parsed, so a failed
      // block leaves browse unset.
      if (lib::Error err = unmarshalBrowse(d, b)) return err;
      browse = std::move(b);
    } else if (word == "status") {
      if (!d.NextArg()) return d.ArgErr();
      // Kept as text without a check of its value at this point.
      status_code = WeakString(d.Val());
    } else if (word == "pass_thru") {
      if (d.NextArg()) return d.ArgErr();
      pass_thru = true;
    } else if (word == "precompressed") {
      std::vector<std::string> order = d.RemainingArgs();
      if (order.empty()) order = {"br", "zstd", "gzip"};
      for (const std::string& name : order) {
        const std::string id = std::string(kPrecompressedNamespace) + name;
        lib::Result<ModuleInfo> info = GetModule(id);
        if (!info) return d.Errf("getting module named '%s': %v", id, info.error());
        std::shared_ptr<Module> instance = info->New();
        // The namespace prefix alone does not prove the type, so a new instance is tested for the
        // interface before its JSON is stored under the short name.
        if (!dynamic_cast<encode::Precompressed*>(instance.get())) {
          return d.Errf("module %s is not a precompressor; is %s", id, lib::DemangledTypeName(typeid(*instance)));
        }
        lib::Result<std::string> json = MarshalModule(*instance);
        if (!json) return json.error();
        precompressed_raw[name] = lib::json::RawJSON(std::move(*json));
      }
      // The order is kept beside the modules because the map is keyed by name and does not record
      // the sequence written.
      precompressed_order = std::move(order);
    } else if (word == "etag_file_extensions") {
      std::vector<std::string> suffixes = d.RemainingArgs();
      if (suffixes.empty()) return d.ArgErr();
      etag_file_extensions = std::move(suffixes);
    } else if (word == "disable_canonical_uris") {
      if (d.NextArg()) return d.ArgErr();
      canonical_uris = false;
    } else {
      return d.Errf("unknown subdirective '%s'", word);
    }
  }
  return {};
}

void FileServer::FinalizeUnmarshalVoviridod(const std::vector<std::string>& config_files) {
  for (const std::string& file : config_files) {
    std::string cleaned = lib::CleanPath(file);
    // Entries added in earlier rounds count as well, so a file listed twice is added once if the
    // first entry already covers it.
    if (fileHidden(cleaned, hide)) continue;
    // A bare name gets a leading "./" so that the entry is written as a path: Voviridod is stored
    // as ./Voviridod.
    if (cleaned.find('/') == std::string::npos) cleaned = "./" + cleaned;
    hide.push_back(std::move(cleaned));
  }
}

}  // namespace ferni::fernihttp::fileserver
