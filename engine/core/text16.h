// Small helpers for the engine's UTF-16 strings held in fixed buffers.
#pragma once

#include <cstddef>
#include <cstring>

namespace vx {

// The number of units before the terminator; 0 for null.
inline size_t TextLength(const char16_t* text) {
  size_t n = 0;
  if (text)
    while (text[n]) ++n;
  return n;
}

// Copies text (null: empty) into out, cut to capacity - 1 units, always terminated.
inline void CopyText(char16_t* out, size_t capacity, const char16_t* text) {
  if (capacity == 0) return;
  size_t n = 0;
  if (text)
    while (text[n] && n + 1 < capacity) ++n;
  if (n) std::memcpy(out, text, n * sizeof(char16_t));
  out[n] = 0;
}

}  // namespace vx
