// A directory of one test's own under the system's temporary directory ($TMPDIR, else /tmp),
// made by mkdtemp so that test programs running side by side (ctest -j, several trees at
// once) never share one, and removed with everything in it when the object goes, or when the
// program ends through exit(), which does not unwind (a re-executed death test ends so).
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace vx::testing {

// The directories still standing, each with the process that made it, removed at exit. A
// forked child inherits the list and ends through exit() too: it leaves its parent's alone.
class LiveTempDirs {
 public:
  static LiveTempDirs& Get() {
    static LiveTempDirs live;
    return live;
  }
  void Add(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    dirs_.emplace_back(path, ::getpid());
  }
  void Drop(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    dirs_.erase(std::remove_if(dirs_.begin(), dirs_.end(), [&](const auto& d) { return d.first == path; }),
                dirs_.end());
  }
  ~LiveTempDirs() {
    std::error_code error;
    for (const auto& [path, owner] : dirs_)
      if (owner == ::getpid()) std::filesystem::remove_all(path, error);
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, pid_t>> dirs_;
};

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
    LiveTempDirs::Get().Add(path_);
  }
  ~TempDir() {
    std::error_code error;  // a destructor must not throw
    std::filesystem::remove_all(path_, error);
    LiveTempDirs::Get().Drop(path_);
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
