// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes. Tests use it as HOME and as socket
// directory so that no run sees another's files.
#pragma once

#include <filesystem>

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

}  // namespace kelo_testing
