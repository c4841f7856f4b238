#include <kelo_testing/temp_dir.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace kelo_testing {

// A file that cannot be opened reads as empty.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> directory_entries(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TempDir::TempDir() {
  std::error_code error;
  // mkdtemp replaces the X characters in place, so the finished path is in pattern afterwards.
  std::string pattern = (std::filesystem::temp_directory_path(error) / "kelo_test.XXXXXX").string();
  if (error || ::mkdtemp(pattern.data()) == nullptr) {
    // A test without its own directory would read or clobber someone else's.
    std::perror("kelo_testing: cannot create a temporary directory");
    std::abort();
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace kelo_testing
