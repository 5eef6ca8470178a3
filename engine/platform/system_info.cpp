// Machine description from uname, CPUID (x86) or /proc/cpuinfo, and sysinfo.
#include "platform/system_info.h"

#include <sys/sysinfo.h>
#include <sys/utsname.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace vx::platform {

// When uname fails, name becomes "unknown" while details stays empty and build stays 0.
OsInfo ReadOsInfo() {
  OsInfo info;
  utsname u{};
  if (uname(&u) != 0) {
    info.name = "unknown";
    return info;
  }
  info.name = std::string(u.sysname) + " " + u.release;
  info.details = u.version;
  // Kernels number their builds as "#<n> ..." at the start of the version text.
  const char* p = u.version;
  // atoi reads the digits after '#' and stops at the first non-digit, so "#1 SMP ..." gives build
  // 1; text that does not start with '#' leaves build at 0.
  if (*p == '#') info.build = std::atoi(p + 1);
  return info;
}

CpuInfo ReadCpuInfo() {
  CpuInfo info;
#if defined(__x86_64__) || defined(__i386__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  // Leaf 0 returns the highest basic leaf in a and the vendor text across ebx, edx and ecx, in
  // that order, which the three copies lay out as twelve characters.
  if (__get_cpuid(0, &a, &b, &c, &d)) {
    info.hasCpuid = true;
    char vendor[13];
    std::memcpy(vendor, &b, 4);
    std::memcpy(vendor + 4, &d, 4);
    std::memcpy(vendor + 8, &c, 4);
    vendor[12] = 0;
    info.vendor = vendor;
    if (a >= 1 && __get_cpuid(1, &a, &b, &c, &d)) {
      info.mmx = (d >> 23) & 1;
      info.sse = (d >> 25) & 1;
      info.sse2 = (d >> 26) & 1;
    }
    unsigned top = 0;
    // The brand text spans extended leaves 0x80000002 to 0x80000004, 16 bytes each and 48 in all;
    // the zeroed 49th byte keeps it terminated.
    if (__get_cpuid(0x80000000u, &top, &b, &c, &d) && top >= 0x80000004u) {
      char brand[49] = {};
      for (unsigned leaf = 0; leaf < 3; ++leaf) {
        unsigned r[4];
        __get_cpuid(0x80000002u + leaf, &r[0], &r[1], &r[2], &r[3]);
        std::memcpy(brand + leaf * 16, r, 16);
      }
      const char* start = brand;
      while (*start == ' ') ++start;
      info.brand = start;
      while (!info.brand.empty() && info.brand.back() == ' ') info.brand.pop_back();
    }
  }
#endif
  // Runs on builds other than x86, or where cpuid is unavailable; /proc/cpuinfo repeats its fields
  // for each processor, and the empty checks keep the first value seen.
  if (!info.hasCpuid) {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line)) {
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      // The key is the text before the colon with trailing spaces and tabs dropped, so "model
      // name\t: X" gives "model name".
      std::string key = line.substr(0, line.find_last_not_of(" \t", colon - 1) + 1);
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      if (info.vendor.empty() && (key == "vendor_id" || key == "CPU implementer")) info.vendor = value;
      if (info.brand.empty() && (key == "model name" || key == "Model")) info.brand = value;
    }
  }
  return info;
}

bool CpuHasAvx2() {
#if defined(__x86_64__) || defined(__i386__)
  // A static local is initialised once, and thread-safely, so the feature query runs only on the
  // first call.
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
#else
  return false;
#endif
}

bool ReadMemoryStatus(uint64_t* total, uint64_t* available) {
  struct sysinfo s {};
  if (sysinfo(&s) != 0) return false;
  // sysinfo counts memory in units of mem_unit bytes, so each count is widened to 64 bits before
  // the multiply; available is free plus buffer memory.
  if (total) *total = static_cast<uint64_t>(s.totalram) * s.mem_unit;
  if (available) *available = static_cast<uint64_t>(s.freeram + s.bufferram) * s.mem_unit;
  return true;
}

}  // namespace vx::platform
