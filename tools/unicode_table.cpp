// Writes the Unicode property tables that src/core/unicode.cpp searches:
//   unicode_table <UnicodeData.txt> <PropList.txt> <EastAsianWidth.txt> <out.inc>
// printableRanges holds the code points of general categories L, M, N, P and S,
// whiteSpaceRanges those with the White_Space property, wideRanges those of
// East Asian width W or F (two terminal columns), zeroWidthRanges the marks
// that combine with the character before them (categories Mn and Me); all as
// sorted, disjoint, inclusive ranges with adjacent ranges merged.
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
// The ranges of the categories that `wanted` accepts.
template <class Wanted>
std::vector<codeRange> categoryRanges(const std::string& path, Wanted wanted) {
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
    if (wanted(fields[2])) ranges.emplace_back(first, code);
  }
  if (inBlock) throw inputError{path + ": a block was left open at the end"};
  return ranges;
}

// PropList.txt: "first..last ; Property # comment" or "code ; Property # comment";
// EastAsianWidth.txt has the same form, with the width as the property.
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
struct tables {
  std::vector<codeRange> printable, whiteSpace, wide, zeroWidth;
};

void writeOutput(const std::string& path, const tables& t) {
  std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << "// Generated by tools/unicode_table from UnicodeData.txt, PropList.txt and EastAsianWidth.txt;\n"
        << "// do not edit. Sorted, disjoint, inclusive code point ranges.\n\n"
        << "// General categories L, M, N, P and S.\n";
    writeTable(out, "printableRanges", t.printable);
    out << "\n// The White_Space property.\n";
    writeTable(out, "whiteSpaceRanges", t.whiteSpace);
    out << "\n// East Asian width W or F.\n";
    writeTable(out, "wideRanges", t.wide);
    out << "\n// General categories Mn and Me.\n";
    writeTable(out, "zeroWidthRanges", t.zeroWidth);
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
  if (argc != 5) {
    std::cerr << "usage: unicode_table <UnicodeData.txt> <PropList.txt> <EastAsianWidth.txt> <out.inc>\n";
    return 2;
  }
  try {
    tables t;
    t.printable = merged(categoryRanges(argv[1], [](const std::string& c) {
      return std::string("LMNPS").find(c[0]) != std::string::npos;
    }));
    t.zeroWidth = merged(categoryRanges(argv[1], [](const std::string& c) { return c == "Mn" || c == "Me"; }));
    t.whiteSpace = merged(propertyRanges(argv[2], "White_Space"));
    auto wide = propertyRanges(argv[3], "W");
    auto full = propertyRanges(argv[3], "F");
    wide.insert(wide.end(), full.begin(), full.end());
    t.wide = merged(wide);
    if (t.printable.empty() || t.whiteSpace.empty() || t.wide.empty() || t.zeroWidth.empty())
      throw inputError{"no code points found: are these the Unicode data files?"};
    writeOutput(argv[4], t);
  } catch (const inputError& e) {
    std::cerr << "unicode_table: " << e.message << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "unicode_table: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
