// A fresh folder under the system's temporary folder for one test, removed
// with everything in it at the end, and small helpers to fill it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace tw::testing {

class scratchFolder {
 public:
  // Private to its owner, as mkdtemp makes it (where the system has modes).
  scratchFolder() {
    std::random_device random;
    for (int tries = 0; tries < 100 && path_.empty(); ++tries) {
      auto candidate = std::filesystem::temp_directory_path() / ("tw-test-" + std::to_string(random()));
      std::error_code failed;
      if (std::filesystem::create_directory(candidate, failed)) path_ = candidate;
    }
    if (path_.empty()) {
      ADD_FAILURE() << "no scratch folder could be made";
      return;
    }
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
  }
  ~scratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  scratchFolder(const scratchFolder&) = delete;
  scratchFolder& operator=(const scratchFolder&) = delete;

  // Paths with forward slashes on every system, as the tests join and
  // compare them (Windows takes either).
  std::string path() const { return path_.generic_string(); }
  std::string operator/(std::string_view name) const { return (path_ / name).generic_string(); }

  // A file of `size` bytes, private to its owner; large ones stay sparse,
  // so they cost no disk.
  std::string file(std::string_view name, std::uintmax_t size = 5) const {
    std::string at = *this / name;
    EXPECT_TRUE(std::ofstream(at, std::ios::binary | std::ios::trunc)) << at;
    std::error_code failed;
    std::filesystem::permissions(at, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace, failed);
    EXPECT_FALSE(failed) << at << ": " << failed.message();
    std::filesystem::resize_file(at, size, failed);
    EXPECT_FALSE(failed) << at << ": " << failed.message();
    return at;
  }
  std::string fileWith(std::string_view name, std::string_view content) const {
    std::string at = *this / name;
    std::ofstream(at, std::ios::binary) << content;
    return at;
  }
  std::string folder(std::string_view name) const {
    std::filesystem::create_directories(*this / name);
    return *this / name;
  }
  std::string link(std::string_view name, const std::string& target) const {
    std::filesystem::create_symlink(target, *this / name);
    return *this / name;
  }

 private:
  std::filesystem::path path_;
};

// The whole content of a file, "" when it cannot be read.
inline std::string contentsOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The names in a folder, sorted.
inline std::vector<std::string> entriesOf(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace tw::testing
