#include "core/openssh_config.h"

#include <algorithm>
#include <utility>

namespace tw::core {

namespace {

constexpr std::string_view beginMarker = "# begin tarnwick host ";
constexpr std::string_view endMarker = "# end tarnwick host ";

// A run of the program's file: one alias's block with its markers, or
// (alias empty) text outside every block, kept as it is.
struct piece {
  std::string alias;
  std::string_view text;
};

// Whether the piece is a block of the alias; text outside the blocks is nobody's.
bool ofAlias(const piece& run, std::string_view alias) { return !run.alias.empty() && run.alias == alias; }

std::string_view firstLine(std::string_view text) { return text.substr(0, text.find('\n')); }

std::string unpaired(std::size_t lineNumber) {
  return "its marker comments do not pair up at line " + std::to_string(lineNumber) +
         "; mend them or remove the file";
}

// The file in pieces, each whole lines (the last one may lack its newline).
result<std::vector<piece>> piecesOf(std::string_view file) {
  std::vector<piece> pieces;
  std::size_t start = 0;      // where the current piece begins
  std::string open;           // the alias of the block being read, "" outside
  std::size_t lineNumber = 0;
  for (std::size_t at = 0; at < file.size();) {
    ++lineNumber;
    std::size_t end = std::min(file.find('\n', at), file.size());
    std::string_view line = file.substr(at, end - at);
    std::size_t next = std::min(end + 1, file.size());
    if (line.starts_with(beginMarker)) {
      if (!open.empty() || line.size() == beginMarker.size()) return fail(unpaired(lineNumber));
      if (at > start) pieces.push_back({"", file.substr(start, at - start)});
      open = line.substr(beginMarker.size());
      start = at;
    } else if (line.starts_with(endMarker)) {
      if (line.substr(endMarker.size()) != open || open.empty()) return fail(unpaired(lineNumber));
      pieces.push_back({std::exchange(open, std::string()), file.substr(start, next - start)});
      start = next;
    }
    at = next;
  }
  if (!open.empty()) return fail(unpaired(lineNumber));
  if (start < file.size()) pieces.push_back({"", file.substr(start)});
  return pieces;
}

std::string markedBlock(std::string_view alias, std::string_view block) {
  std::string marked = std::string(beginMarker) + std::string(alias) + "\n";
  marked += block;
  if (!marked.ends_with('\n')) marked += '\n';
  marked += std::string(endMarker) + std::string(alias) + "\n";
  return marked;
}

}  // namespace

std::string withIncludeFirst(std::string_view config) {
  if (firstLine(config) == includeLine) return std::string(config);
  return std::string(includeLine) + "\n" + std::string(config);
}

std::string withoutIncludeFirst(std::string_view config) {
  if (firstLine(config) != includeLine) return std::string(config);
  std::size_t end = config.find('\n');
  return end == std::string_view::npos ? std::string() : std::string(config.substr(end + 1));
}

result<std::string> withHostBlock(std::string_view file, std::string_view alias, std::string_view block) {
  auto pieces = piecesOf(file);
  if (!pieces) return fail(pieces.error());
  std::string text;
  bool placed = false;
  for (const auto& run : *pieces) {
    if (!ofAlias(run, alias)) {
      text += run.text;
    } else if (!placed) {
      text += markedBlock(alias, block);
      placed = true;
    }
  }
  if (!placed) {
    if (!text.empty() && !text.ends_with('\n')) text += '\n';
    text += markedBlock(alias, block);
  }
  return text;
}

result<std::string> withoutHostBlock(std::string_view file, std::string_view alias) {
  auto pieces = piecesOf(file);
  if (!pieces) return fail(pieces.error());
  std::string text;
  for (const auto& run : *pieces)
    if (!ofAlias(run, alias)) text += run.text;
  return text;
}

result<std::vector<std::string>> hostBlockAliases(std::string_view file) {
  auto pieces = piecesOf(file);
  if (!pieces) return fail(pieces.error());
  std::vector<std::string> aliases;
  for (const auto& run : *pieces)
    if (!run.alias.empty()) aliases.push_back(run.alias);
  return aliases;
}

}  // namespace tw::core
