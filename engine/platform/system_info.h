// What the machine is: operating system name and version, processor features and names,
// physical memory.
#pragma once

#include <cstdint>
#include <string>

namespace vx::platform {

struct OsInfo {
  std::string name;     // "Linux 6.1.0-18-amd64"
  int build = 0;        // the kernel's build number, 0 when unknown
  std::string details;  // the kernel's version text
};
OsInfo ReadOsInfo();

struct CpuInfo {
  bool hasCpuid = false;
  bool mmx = false, sse = false, sse2 = false;
  bool timeStampCounter = false;  // never offered here: the clocks do not use it
  std::string vendor;
  std::string brand;
};
CpuInfo ReadCpuInfo();
// Whether the processor runs AVX2 instructions (read once; always false off x86).
bool CpuHasAvx2();

// Total and available physical memory in bytes; false when unknown.
bool ReadMemoryStatus(uint64_t* total, uint64_t* available);

}  // namespace vx::platform
