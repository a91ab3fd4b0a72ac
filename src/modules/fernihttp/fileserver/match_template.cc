#include "modules/fernihttp/fileserver/match_template.h"

namespace ferni::fernihttp::fileserver {

void lookupMemo::appendValue(std::string_view name, std::string_view empty, std::string& out) {
  for (std::size_t i = 0; i < count_; ++i) {
    if (seen_[i].first == name) {
      out.append(seen_[i].second.empty() ? empty : std::string_view(seen_[i].second));
      return;
    }
  }
  std::string text;
  if (std::optional<PlaceholderValue> v = repl_.Get(name)) AppendToString(text, *v);
  out.append(text.empty() ? empty : std::string_view(text));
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
    if (open > last) parts_.push_back(Part{last, open - last, false});
    parts_.push_back(Part{open + 1, name.size(), true});
    last = close + 1;
  }
  if (parts_.empty()) return;  // no placeholder: the text stands as it is
  if (last < t.size()) parts_.push_back(Part{last, t.size() - last, false});
}

std::string_view matchTemplate::expand(lookupMemo& memo, std::string_view empty, std::string& scratch) const {
  if (!plain_) return memo.replacer().ReplaceAll(text_, empty, scratch);
  if (parts_.empty()) return text_;
  scratch.clear();
  const std::string_view t = text_;
  for (const Part& p : parts_) {
    if (p.name) {
      memo.appendValue(t.substr(p.at, p.len), empty, scratch);
    } else {
      scratch.append(t.substr(p.at, p.len));
    }
  }
  return scratch;
}

}  // namespace ferni::fernihttp::fileserver
