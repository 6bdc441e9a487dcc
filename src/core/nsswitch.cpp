#include "core/nsswitch.h"

namespace tw::core {

std::optional<std::string> builtInHostServices(std::string_view conf) {
  constexpr auto npos = std::string_view::npos;
  std::optional<std::string_view> line;
  while (!conf.empty() && !line) {
    auto end = conf.find('\n');
    auto text = conf.substr(0, end);
    conf = end == npos ? std::string_view() : conf.substr(end + 1);
    text = text.substr(0, text.find('#'));
    auto start = text.find_first_not_of(" \t");
    if (start != npos && text.substr(start).starts_with("hosts:")) line = text.substr(start + 6);
  }
  if (!line) return std::nullopt;

  std::string kept;
  bool other = false;
  bool keeping = false;
  for (std::size_t at = 0; at < line->size();) {
    char c = (*line)[at];
    if (c == ' ' || c == '\t' || c == '\r') {
      ++at;
    } else if (c == '[') {
      auto close = line->find(']', at);
      auto actions = line->substr(at, close == npos ? npos : close - at + 1);
      if (keeping) kept.append(" ").append(actions);
      at = close == npos ? line->size() : close + 1;
    } else {
      auto end = line->find_first_of(" \t\r[", at);
      auto service = line->substr(at, end == npos ? npos : end - at);
      keeping = service == "files" || service == "dns";
      if (keeping) kept.append(kept.empty() ? "" : " ").append(service);
      other = other || !keeping;
      at = end == npos ? line->size() : end;
    }
  }
  if (!other) return std::nullopt;
  return kept.empty() ? std::string("files dns") : kept;
}

}  // namespace tw::core
