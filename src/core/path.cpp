#include "core/path.h"

#include <algorithm>
#include <vector>

namespace tw::core {

std::string_view withoutTrailingSlashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  path = withoutTrailingSlashes(path);
  if (path == "/") return "/";
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string cleanPath(std::string_view path) {
  bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    auto part = path.substr(start, end - start);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!rooted)
        parts.push_back(part);
    } else {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string folderOf(std::string_view path) {
  path = withoutTrailingSlashes(path);
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  auto folder = withoutTrailingSlashes(path.substr(0, slash));
  return folder.empty() ? "/" : std::string(folder);
}

std::string entryIn(std::string_view folder, std::string_view name) {
  std::string path(folder);
  if (!path.empty() && path.back() != '/') path += '/';
  path += name;
  return path;
}

std::string joinPath(std::string_view first, std::string_view second) {
  if (first.empty()) return cleanPath(second);
  std::string joined(first);
  joined += '/';
  joined += second;
  return cleanPath(joined);
}

std::string withForwardSlashes(std::string_view path) {
  std::string slashed(path);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  return slashed;
}

std::string withBackslashes(std::string_view path) {
  std::string turned(path);
  std::replace(turned.begin(), turned.end(), '/', '\\');
  return turned;
}

bool isAbsoluteWindowsPath(std::string_view path) {
  auto slash = [](char ch) { return ch == '/' || ch == '\\'; };
  auto letter = [](char ch) { return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z'); };
  if (path.size() >= 3 && letter(path[0]) && path[1] == ':' && slash(path[2])) return true;
  return path.size() >= 2 && slash(path[0]) && slash(path[1]);
}

}  // namespace tw::core
