// Writes the Unicode property tables that src/core/unicode.cpp searches:
//   unicode_table <UnicodeData.txt> <PropList.txt> <out.inc>
// printableRanges holds the code points of general categories L, M, N, P and S,
// whiteSpaceRanges those with the White_Space property; both as sorted,
// disjoint, inclusive ranges with adjacent ranges merged.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using codeRange = std::pair<unsigned long, unsigned long>;

struct inputError {
  std::string message;
};

std::string trim(const std::string& s) {
  auto first = s.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  auto last = s.find_last_not_of(" \t\r");
  return s.substr(first, last - first + 1);
}

std::vector<std::string> splitFields(const std::string& line) {
  std::vector<std::string> fields;
  std::stringstream in(line);
  std::string field;
  while (std::getline(in, field, ';')) fields.push_back(trim(field));
  return fields;
}

unsigned long parseCode(const std::string& text, const std::string& where) {
  std::size_t used = 0;
  unsigned long code = 0;
  try {
    code = std::stoul(text, &used, 16);
  } catch (const std::exception&) {
    used = 0;
  }
  if (text.empty() || used != text.size() || code > 0x10FFFF) throw inputError{where + ": bad code point \"" + text + "\""};
  return code;
}

bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::ifstream openInput(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw inputError{path + ": cannot open"};
  return in;
}

// UnicodeData.txt: "code;name;category;...", one line a code point, except that a
// block of like code points is one "<Name, First>" line and one "<Name, Last>" line.
std::vector<codeRange> printableRanges(const std::string& path) {
  std::ifstream in = openInput(path);
  std::vector<codeRange> ranges;
  bool inBlock = false;
  unsigned long blockStart = 0;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (trim(line).empty()) continue;
    std::string where = path + ":" + std::to_string(number);
    auto fields = splitFields(line);
    if (fields.size() < 3 || fields[2].empty()) throw inputError{where + ": too few fields"};
    unsigned long code = parseCode(fields[0], where);
    const std::string& name = fields[1];
    if (endsWith(name, ", First>")) {
      if (inBlock) throw inputError{where + ": a block opens inside another"};
      inBlock = true;
      blockStart = code;
      continue;
    }
    unsigned long first = code;
    if (endsWith(name, ", Last>")) {
      if (!inBlock || blockStart > code) throw inputError{where + ": a block closes that was not opened"};
      first = blockStart;
      inBlock = false;
    } else if (inBlock) {
      throw inputError{where + ": a block was left open"};
    }
    if (std::string("LMNPS").find(fields[2][0]) != std::string::npos) ranges.emplace_back(first, code);
  }
  if (inBlock) throw inputError{path + ": a block was left open at the end"};
  return ranges;
}

// PropList.txt: "first..last ; Property # comment" or "code ; Property # comment".
std::vector<codeRange> propertyRanges(const std::string& path, const std::string& property) {
  std::ifstream in = openInput(path);
  std::vector<codeRange> ranges;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    line = trim(line.substr(0, line.find('#')));
    if (line.empty()) continue;
    std::string where = path + ":" + std::to_string(number);
    auto fields = splitFields(line);
    if (fields.size() != 2) throw inputError{where + ": expected two fields"};
    if (fields[1] != property) continue;
    auto dots = fields[0].find("..");
    if (dots == std::string::npos) {
      unsigned long code = parseCode(fields[0], where);
      ranges.emplace_back(code, code);
    } else {
      ranges.emplace_back(parseCode(fields[0].substr(0, dots), where), parseCode(fields[0].substr(dots + 2), where));
    }
  }
  return ranges;
}

std::vector<codeRange> merged(std::vector<codeRange> ranges) {
  std::sort(ranges.begin(), ranges.end());
  std::vector<codeRange> out;
  for (const codeRange& r : ranges) {
    if (!out.empty() && r.first <= out.back().second + 1) {
      out.back().second = std::max(out.back().second, r.second);
    } else {
      out.push_back(r);
    }
  }
  return out;
}

void writeTable(std::ostream& out, const char* name, const std::vector<codeRange>& ranges) {
  out << "constexpr codeRange " << name << "[] = {";
  char cell[32];
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    std::snprintf(cell, sizeof cell, "{0x%lx, 0x%lx},", ranges[i].first, ranges[i].second);
    out << (i % 6 == 0 ? "\n    " : " ") << cell;
  }
  out << "\n};\n";
}

// Written beside the target and renamed into place, so that a failed run never
// leaves a half-written table that the build would take as up to date.
void writeOutput(const std::string& path, const std::vector<codeRange>& printable,
                 const std::vector<codeRange>& whiteSpace) {
  std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << "// Generated by tools/unicode_table from UnicodeData.txt and PropList.txt; do not edit.\n"
        << "// Sorted, disjoint, inclusive code point ranges.\n\n"
        << "// General categories L, M, N, P and S.\n";
    writeTable(out, "printableRanges", printable);
    out << "\n// The White_Space property.\n";
    writeTable(out, "whiteSpaceRanges", whiteSpace);
    out.close();
    if (!out) {
      std::filesystem::remove(temporary);
      throw inputError{temporary + ": cannot write"};
    }
  }
  std::error_code ec;
  std::filesystem::rename(temporary, path, ec);
  if (ec) {
    std::filesystem::remove(temporary);
    throw inputError{path + ": " + ec.message()};
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: unicode_table <UnicodeData.txt> <PropList.txt> <out.inc>\n";
    return 2;
  }
  try {
    auto printable = merged(printableRanges(argv[1]));
    auto whiteSpace = merged(propertyRanges(argv[2], "White_Space"));
    if (printable.empty() || whiteSpace.empty()) throw inputError{"no code points found: are these the Unicode data files?"};
    writeOutput(argv[3], printable, whiteSpace);
  } catch (const inputError& e) {
    std::cerr << "unicode_table: " << e.message << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "unicode_table: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
