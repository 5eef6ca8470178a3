// Reads an engine log file back for comparison: the UTF-16LE text after its byte-order
// mark as UTF-8, with every "<milliseconds>:" line prefix replaced by "T:".
#pragma once

#include <cstring>
#include <fstream>
#include <regex>
#include <string>

#include "platform/text.h"
#include "support/file_bytes.h"

// An empty string for a missing or empty file; "<no byte-order mark>" when the mark is absent.
inline std::string ReadLogText(const std::string& path) {
  const std::string raw = vx::testing::ReadFileText(path);
  if (raw.size() < 2) return "";
  if (static_cast<unsigned char>(raw[0]) != 0xFF || static_cast<unsigned char>(raw[1]) != 0xFE)
    return "<no byte-order mark>";
  std::u16string wide((raw.size() - 2) / 2, u'\0');
  std::memcpy(wide.data(), raw.data() + 2, wide.size() * 2);
  std::string utf8 = vx::platform::Utf16ToUtf8(wide.data(), wide.size());
  return std::regex_replace(utf8, std::regex("(^|\n)[0-9]+:"), "$1T:");
}
