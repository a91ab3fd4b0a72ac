// The PowerShell script registers a native argument completer holding a
// table of the tree: per command path its subcommands, valid arguments and
// flags. The words before the cursor select the path; a flag that takes a
// value awaiting it gets file names (for path flags) or nothing.
#include <string>
#include <vector>

#include "lib/cli/command.h"
#include "lib/cli/completion.h"
#include "lib/cli/completion_internal.h"

namespace ferni::lib::cli {

namespace {

// A single-quoted PowerShell string has one escape, the doubled quote: it's becomes 'it''s'.
std::string psQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  return out + "'";
}

// @{ N = 'name'; D = 'description' } (a hashtable, which a one-element array
// does not flatten); the description falls back to the name, since a
// completion's tooltip may not be empty.
std::string entry(std::string_view name, std::string_view description, bool descriptions) {
  std::string_view d = descriptions ? completion_internal::FirstLine(description) : std::string_view();
  return "@{ N = " + psQuote(name) + "; D = " + psQuote(d.empty() ? name : d) + " }";
}

}  // namespace

Error GenPowerShellCompletion(Command& root, std::ostream& out, bool descriptions) {
  root.initDefaults();
  const std::vector<const Command*> commands = completion_internal::Commands(root);
  std::string s = "# powershell completion for " + root.name() + "\n\n";
  // With -Native the script block receives the word, the syntax tree of the command and the cursor
  // position, in that order, which the param line has to follow.
  s += "Register-ArgumentCompleter -Native -CommandName " + psQuote(root.name()) + " -ScriptBlock {\n";
  s += "    param($WordToComplete, $CommandAst, $CursorPosition)\n\n";
  s += "    $tree = @{\n";
  for (const Command* cmd : commands) {
    s += "        " + psQuote(cmd->commandPath()) + " = @{\n";
    s += "            Words = @(";
    // Shared by the two loops below, so the comma between the last subcommand and the first valid
    // argument comes out right when either list is empty.
    bool first = true;
    for (const Command* sub : completion_internal::Subcommands(*cmd)) {
      s += (first ? "" : ", ") + entry(sub->name(), sub->short_text, descriptions);
      first = false;
    }
    for (const std::string& a : cmd->valid_args) {
      s += (first ? "" : ", ") + entry(a, "", descriptions);
      first = false;
    }
    s += ")\n            Flags = @(";
    // Flags is a new list, so the separator starts over.
    first = true;
    for (const auto& f : cmd->flags().flags()) {
      s += (first ? "" : ", ") + entry("--" + f->name(), f->usage(), descriptions);
      first = false;
      // The long form was written just before, so a comma is due here in every case.
      if (f->shorthand()) s += ", " + entry("-" + std::string(1, f->shorthand()), f->usage(), descriptions);
    }
    // The dollar sign and the word form the PowerShell literals $true and $false.
    s += ")\n            Files = $" + std::string(cmd->args_are_paths ? "true" : "false") + "\n";
    s += "        }\n";
  }
  s += "    }\n";
  s += "    $valueFlags = @{\n";
  for (const Command* cmd : commands) {
    for (const auto& f : cmd->flags().flags()) {
      if (!f->takesValue()) continue;
      // The script copies this text into $awaiting: 'path' leads to file names, 'value' to no
      // offers. Both are non-empty strings and so count as true in its "if ($awaiting)" tests.
      std::string kind = f->pathValue() ? "'path'" : "'value'";
      s += "        " + psQuote(cmd->commandPath() + " --" + f->name()) + " = " + kind + "\n";
      if (f->shorthand())
        s += "        " + psQuote(cmd->commandPath() + " -" + std::string(1, f->shorthand())) + " = " + kind + "\n";
    }
  }
  s += "    }\n\n";
  // Collects the elements that end at or before the cursor and drops the last one when it is the
  // word being completed, so "prog run --c" leaves prog and run. The loop then consumes an awaited
  // value before it looks at dashes or command names. A flag written with "=" carries its own
  // value and leaves nothing awaited. Words that extend no known path are passed over, so $path
  // stays a key of $tree. The raw string is interrupted once, to splice in the quoted root path as
  // the starting point.
  s += R"(    $words = @($CommandAst.CommandElements | Where-Object { $_.Extent.EndOffset -le $CursorPosition } |
        ForEach-Object { $_.Extent.Text })
    if ($WordToComplete -ne '' -and $words.Count -gt 0) {
        $words = @($words | Select-Object -First ($words.Count - 1))
    }
    $path = )" + psQuote(root.commandPath()) + R"(
    $awaiting = $null
    for ($i = 1; $i -lt $words.Count; $i++) {
        $w = $words[$i]
        if ($awaiting) { $awaiting = $null; continue }
        if ($w -eq '--') { break }
        if ($w.StartsWith('-')) {
            if (-not $w.Contains('=') -and $valueFlags.ContainsKey("$path $w")) { $awaiting = $valueFlags["$path $w"] }
            continue
        }
        if ($tree.ContainsKey("$path $w")) { $path = "$path $w" }
    }
    if ($awaiting -eq 'path') {
        return [System.Management.Automation.CompletionCompleters]::CompleteFilename($WordToComplete)
    }
    if ($awaiting) { return }
    $node = $tree[$path]
    if ($WordToComplete.StartsWith('-')) {
        $candidates = $node.Flags
        $type = 'ParameterName'
    } else {
        $candidates = $node.Words
        $type = 'ParameterValue'
    }
    foreach ($c in $candidates) {
        if ($c.N.StartsWith($WordToComplete)) {
            [System.Management.Automation.CompletionResult]::new($c.N, $c.N, $type, $c.D)
        }
    }
    if ($node.Files -and -not $WordToComplete.StartsWith('-')) {
        [System.Management.Automation.CompletionCompleters]::CompleteFilename($WordToComplete)
    }
}
)";
  return completion_internal::Write(out, s);
}

}  // namespace ferni::lib::cli
