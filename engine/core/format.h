// printf-style formatting over UTF-16, with the C library's rules: flags "-0+ #",
// width and precision (also "*"), sizes h, l, ll, and conversions d i u x X o c s f e g
// (E G as well) and %%. %s and %c take UTF-16 text. The log writers and text drawing use it.
#pragma once

#include <cstdarg>
#include <cstddef>

namespace vx {

// Formats into out (capacity units including the terminator); a longer result is cut.
// Returns the number of units written, without the terminator.
size_t FormatTextV(char16_t* out, size_t capacity, const char16_t* format, va_list args);
size_t FormatText(char16_t* out, size_t capacity, const char16_t* format, ...);

}  // namespace vx
