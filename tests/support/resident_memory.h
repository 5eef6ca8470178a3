// This process's resident memory, read from /proc/self/status, for tests that bound what a
// load or a read may hold.
#pragma once

#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

namespace vx::testing {

// A field of /proc/self/status in KiB ("VmRSS:", "VmHWM:"); -1 when it is not there.
inline long StatusKb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, field.size(), field) == 0) return std::atol(line.c_str() + field.size());
  return -1;
}

// Makes the peak resident size (VmHWM) the current resident size; false where the system
// does not allow it.
inline bool ResetPeakResident() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5" << std::flush;
  return static_cast<bool>(clear);
}

// The peak resident size since the last reset, in bytes; -1 when it cannot be read.
inline int64_t PeakResident() {
  const long kb = StatusKb("VmHWM:");
  return kb < 0 ? -1 : int64_t{kb} * 1024;
}

// How far the resident set rose above where it stood when measuring began (the kernel's
// peak, reset at the start, after the heap has given back what it can).
class PeakResidentSet {
 public:
  PeakResidentSet() {
    malloc_trim(0);
    measurable_ = ResetPeakResident();
    base_ = StatusKb("VmRSS:");
  }
  bool measurable() const { return measurable_ && base_ > 0; }
  long GrowthKb() const { return StatusKb("VmHWM:") - base_; }

 private:
  bool measurable_ = false;
  long base_ = 0;
};

}  // namespace vx::testing
