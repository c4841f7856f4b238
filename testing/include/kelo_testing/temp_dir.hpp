// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes. Tests use it as HOME and as socket
// directory so that no run sees another's files.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kelo_testing {

class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The whole of a file as it is now; empty when it cannot be read.
[[nodiscard]] std::string read_file(const std::filesystem::path& path);

// The names in a directory, sorted.
[[nodiscard]] std::vector<std::string> directory_entries(const std::filesystem::path& dir);

}  // namespace kelo_testing
