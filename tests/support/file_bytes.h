// Whole files as bytes for the tests: written at once, read back at once, and the
// little-endian fields the file formats under test are built from.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace vx::testing {

using Bytes = std::vector<uint8_t>;

// Replaces the file's contents; false when it cannot be written whole.
inline bool WriteFileBytes(const std::filesystem::path& path, const void* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  return out.good();
}
inline bool WriteFileBytes(const std::filesystem::path& path, const Bytes& bytes) {
  return WriteFileBytes(path, bytes.data(), bytes.size());
}
inline bool WriteFileBytes(const std::filesystem::path& path, std::string_view text) {
  return WriteFileBytes(path, text.data(), text.size());
}

// The whole file; empty when it is missing or cannot be read.
inline Bytes ReadFileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
inline std::string ReadFileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Little-endian fields appended to a buffer, and one 32-bit field written over bytes at an offset.
inline void PutLe16(Bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
inline void PutLe32(Bytes& b, uint32_t v) {
  PutLe16(b, v & 0xFFFF);
  PutLe16(b, v >> 16);
}
inline void PutLe64(Bytes& b, uint64_t v) {
  PutLe32(b, static_cast<uint32_t>(v));
  PutLe32(b, static_cast<uint32_t>(v >> 32));
}
inline void SetLe32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace vx::testing
