// Where the build tree is, found at run time from the test program's own path (test programs
// are made in BUILD/tests/), so that test objects do not depend on the tree they are built in
// and every tree shares the compiler cache's copy of them.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

namespace vx::testing {

inline const std::string& BinaryDir() {
  static const std::string dir = [] {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return std::string(".");
    self[n] = 0;
    return std::filesystem::path(self).parent_path().parent_path().string();
  }();
  return dir;
}

}  // namespace vx::testing
