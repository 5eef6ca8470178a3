// A directory of one test's own under the system's temporary directory ($TMPDIR, else /tmp),
// made by mkdtemp so that test programs running side by side (ctest -j, several trees at
// once) never share one, and removed with everything in it when the object goes.
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace vx::testing {

class TempDir {
 public:
  // The directory's name starts with the prefix, so that one left behind by a killed test
  // says whose it is.
  explicit TempDir(const std::string& prefix = "vexil-test") {
    std::error_code error;
    std::filesystem::path base = std::filesystem::temp_directory_path(error);
    if (error) base = "/tmp";
    std::string pattern = (base / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr)
      throw std::runtime_error("cannot make a temporary directory " + pattern + ": " + std::strerror(errno));
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code error;  // a destructor must not throw
    std::filesystem::remove_all(path_, error);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of an entry in the directory (nothing is made).
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace vx::testing
