// Text encoding conversions: UTF-16 <-> UTF-8 for the operating system boundary and
// the legacy double-byte code pages (932, 936, 949, 950) to UTF-16 for narrow engine text.
#pragma once
#include <cstddef>
#include <string>

namespace vx::platform {

std::string Utf16ToUtf8(const char16_t* text);
std::string Utf16ToUtf8(const char16_t* text, size_t length);
std::u16string Utf8ToUtf16(const char* text);

// Converts narrow text in the given code page (932, 936, 949, 950; 0 or 65001 is UTF-8)
// into out (capacity units, always terminated). Invalid bytes become U+30FB.
// Returns the number of units written, without the terminator.
size_t CodePageToUtf16(unsigned codePage, const char* text, size_t length, char16_t* out, size_t capacity);
// The reverse, for tools that write archive names: false when a character has no
// representation in the code page.
bool Utf16ToCodePage(unsigned codePage, const char16_t* text, std::string* out);

}  // namespace vx::platform
