/*
 * Expands the file matcher's placeholder texts without parsing them again for each request. The
 * matchTemplate constructor cuts a text into literal runs and names, noting for each name where
 * its value comes from, or leaves the whole text to the replacer. At request time expand joins the
 * parts, with values from a lookupMemo made for one match. Both routes must give the same text as
 * Replacer::ReplaceAll, down to what replaces an empty value.
 */
#include "modules/fernihttp/fileserver/match_template.h"

#include "lib/http/request.h"
#include "modules/fernihttp/request_state.h"

namespace ferni::fernihttp::fileserver {

namespace {

constexpr std::string_view kVarsPrefix = "http.vars.";
constexpr std::string_view kPathName = "http.request.uri.path";

partSource sourceOf(std::string_view name) {
  if (name.starts_with(kVarsPrefix)) return partSource::kVar;
  if (name == kPathName) return partSource::kPath;
  return partSource::kReplacer;
}

}  // namespace

lookupMemo::lookupMemo(const Replacer& repl, RequestState* state) : repl_(repl) {
  // Only the state's own replacer answers as the state does.
  if (state != nullptr && state->HasReplacer() && &state->replacer() == &repl && state->request != nullptr) {
    state_ = state;
  }
}

// An empty view means the value is known to have no text; nullopt means the caller must build it
// with appendValue. The view points into the request's state, so it must be used before the
// variable or path changes.
std::optional<std::string_view> lookupMemo::directText(std::string_view name, partSource source) const {
  if (state_ == nullptr || source == partSource::kReplacer) return std::nullopt;
  if (source == partSource::kPath) return std::string_view(state_->request->url.path);
  const PlaceholderValue* v = state_->findVar(name.substr(kVarsPrefix.size()));
  if (v == nullptr) return std::string_view();
  if (v->kind() == PlaceholderValue::Kind::kString) return v->text();
  return std::nullopt;
}

void lookupMemo::appendValue(std::string_view name, partSource source, std::string_view empty, std::string& out) {
  if (state_ != nullptr && source != partSource::kReplacer) {
    const std::size_t at = out.size();
    if (source == partSource::kPath) {
      out.append(state_->request->url.path);
    } else if (const PlaceholderValue* v = state_->findVar(name.substr(kVarsPrefix.size()))) {
      AppendToString(out, *v);
    }
    // out may already hold earlier parts, so an empty value shows as an unchanged length, not as
    // an empty out.
    if (out.size() == at) out.append(empty);
    return;
  }
  for (std::size_t i = 0; i < count_; ++i) {
    if (seen_[i].first == name) {
      out.append(seen_[i].second.empty() ? empty : std::string_view(seen_[i].second));
      return;
    }
  }
  std::string text;
  if (std::optional<PlaceholderValue> v = repl_.Get(name)) AppendToString(text, *v);
  out.append(text.empty() ? empty : std::string_view(text));
  // The keys are views into the templates' texts, which must outlive the memo. Once four names are
  // held, further ones are asked of the replacer each time.
  if (count_ < seen_.size()) seen_[count_++] = {name, std::move(text)};
}

matchTemplate::matchTemplate(std::string text) : text_(std::move(text)) {
  const std::string_view t = text_;
  if (t.find('\\') != std::string_view::npos) {
    plain_ = false;
    return;
  }
  std::size_t last = 0;
  for (std::size_t open = t.find('{'); open != std::string_view::npos; open = t.find('{', last)) {
    const std::size_t close = t.find('}', open);
    const std::size_t next_open = t.find('{', open + 1);
    const std::string_view name = close == std::string_view::npos ? std::string_view() : t.substr(open + 1, close - open - 1);
    if (close == std::string_view::npos || next_open < close || name.starts_with("file.")) {
      plain_ = false;
      return;
    }
    // Parts are offsets, not views, so they survive a copy or move of the template.
    // "{a}/index.php" gives the name at 1, length 1, and the literal at 3, length 10.
    if (open > last) parts_.push_back(Part{last, open - last, false});
    parts_.push_back(Part{open + 1, name.size(), true, sourceOf(name)});
    last = close + 1;
  }
  if (parts_.empty()) return;  // no placeholder: the text stands as it is
  if (last < t.size()) parts_.push_back(Part{last, t.size() - last, false});
}

std::string_view matchTemplate::expand(lookupMemo& memo, std::string_view empty, std::string& scratch) const {
  // Comes first because the constructor may have stored some parts before giving up on a text.
  if (!plain_) return memo.replacer().ReplaceAll(text_, empty, scratch);
  if (parts_.empty()) return text_;
  if (parts_.size() == 1 && parts_[0].name) {
    // A lone variable or the path: its text as it stands.
    const Part& p = parts_[0];
    if (std::optional<std::string_view> v = memo.directText(std::string_view(text_).substr(p.at, p.len), p.source)) {
      return v->empty() ? empty : *v;
    }
  }
  scratch.clear();
  const std::string_view t = text_;
  for (const Part& p : parts_) {
    if (p.name) {
      memo.appendValue(t.substr(p.at, p.len), p.source, empty, scratch);
    } else {
      scratch.append(t.substr(p.at, p.len));
    }
  }
  return scratch;
}

}  // namespace ferni::fernihttp::fileserver
