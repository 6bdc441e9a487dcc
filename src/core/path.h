// Slash-separated paths, taken apart and put together by their text alone:
// nothing here asks the file system.
#pragma once

#include <string>
#include <string_view>

namespace tw::core {

// `path` without its trailing slashes; a path of slashes only keeps one ("/").
std::string_view withoutTrailingSlashes(std::string_view path);

// Base name and join of slash-separated paths, cleaned lexically.
std::string baseName(std::string_view path);
std::string joinPath(std::string_view first, std::string_view second);
std::string cleanPath(std::string_view path);
// The folder that holds `path`: all but its last element, "." when it has none.
std::string folderOf(std::string_view path);
// `name` inside `folder`, joined as written: nothing is cleaned, so the kernel
// resolves the folder part exactly as the user set it.
std::string entryIn(std::string_view folder, std::string_view name);

// Windows paths, which the program keeps with slashes where Windows writes
// backslashes (its calls take either): `path` with each backslash a slash.
std::string withForwardSlashes(std::string_view path);
// And back: `path` with each slash a backslash, for readers that want Windows' own form.
std::string withBackslashes(std::string_view path);
// Whether `path` is absolute by Windows' rules: a drive letter, a colon and a
// slash, or two slashes at the start (a network path); backslashes count as slashes.
bool isAbsoluteWindowsPath(std::string_view path);

}  // namespace tw::core
