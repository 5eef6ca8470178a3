// UTF-16/UTF-8 conversion by hand, and legacy code pages through iconv.
#include "platform/text.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>

#include <cstring>
#include <mutex>

namespace vx::platform {
namespace {

// Encodes one code point as 1 to 4 UTF-8 bytes without range checks; for example U+00E9 becomes
// 0xC0|3 and 0x80|0x29, which is C3 A9.
void AppendUtf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Only these four code pages go through iconv; a null result makes both callers treat the text as
// UTF-8.
const char* IconvName(unsigned codePage) {
  switch (codePage) {
    case 932: return "CP932";
    case 936: return "CP936";
    case 949: return "CP949";
    case 950: return "CP950";
    default: return nullptr;
  }
}

}  // namespace

std::string Utf16ToUtf8(const char16_t* text, size_t length) {
  std::string out;
  out.reserve(length);
  for (size_t i = 0; i < length; ++i) {
    uint32_t c = text[i];
    // A high surrogate followed by a low one combines; D83D DE00 gives 0x10000 + (0x3D << 10) +
    // 0x200, which is 0x1F600.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < length && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c < 0xE000) {
      c = 0xFFFD;
    }
    AppendUtf8(out, c);
  }
  return out;
}

std::string Utf16ToUtf8(const char16_t* text) {
  if (!text) return {};
  size_t n = 0;
  while (text[n]) ++n;
  return Utf16ToUtf8(text, n);
}

std::u16string Utf8ToUtf16(const char* text) {
  std::u16string out;
  if (!text) return out;
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  while (*s) {
    uint32_t c = *s;
    // The lead byte gives the count of continuation bytes: 110xxxxx gives 1, 1110xxxx gives 2 and
    // 11110xxx gives 3; a stray continuation byte or a lead of F8 or higher gives -1.
    int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
    if (extra < 0) {
      out += u'\uFFFD';
      ++s;
      continue;
    }
    // Keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07 for one, two or three continuation
    // bytes.
    c &= extra == 0 ? 0x7F : (0x3F >> extra);
    ++s;
    bool ok = true;
    for (int k = 0; k < extra; ++k) {
      // A byte that is not a continuation, the terminator included, ends the sequence without
      // being consumed, so it starts the next character.
      if ((*s & 0xC0) != 0x80) { ok = false; break; }
      c = (c << 6) | (*s++ & 0x3F);
    }
    if (!ok || c > 0x10FFFF) {
      out += u'\uFFFD';
      continue;
    }
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

size_t CodePageToUtf16(unsigned codePage, const char* text, size_t length, char16_t* out, size_t capacity) {
  // With no room at all, not even the terminator is written.
  if (capacity == 0) return 0;
  size_t written = 0;
  const char* name = IconvName(codePage);
  if (!name) {
    // The copy into a std::string supplies the terminator Utf8ToUtf16 needs, since text need not
    // be terminated; the output is cut to capacity - 1 units.
    std::u16string wide = Utf8ToUtf16(std::string(text, length).c_str());
    written = std::min(wide.size(), capacity - 1);
    std::memcpy(out, wide.data(), written * sizeof(char16_t));
    out[written] = 0;
    return written;
  }
  iconv_t cd = iconv_open("UTF-16LE", name);
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    out[0] = 0;
    return 0;
  }
  char* in = const_cast<char*>(text);
  size_t inLeft = length;
  // One unit is always kept back for the terminator; iconv counts its output room in bytes.
  while (inLeft > 0 && written + 1 < capacity) {
    char* dst = reinterpret_cast<char*>(out + written);
    size_t outLeft = (capacity - 1 - written) * sizeof(char16_t);
    size_t before = outLeft;
    size_t r = iconv(cd, &in, &inLeft, &dst, &outLeft);
    written += (before - outLeft) / sizeof(char16_t);
    // A full conversion ends the loop, and so does a full output (E2BIG); any other error is bad
    // input, handled below.
    if (r != static_cast<size_t>(-1)) break;
    if (errno == E2BIG) break;
    // An invalid or truncated sequence: show a middle dot and skip one byte.
    if (written + 1 < capacity) out[written++] = u'\u30FB';
    ++in;
    --inLeft;
  }
  iconv_close(cd);
  out[written] = 0;
  return written;
}

bool Utf16ToCodePage(unsigned codePage, const char16_t* text, std::string* out) {
  out->clear();
  size_t n = 0;
  while (text[n]) ++n;
  const char* name = IconvName(codePage);
  if (!name) {
    *out = Utf16ToUtf8(text, n);
    return true;
  }
  iconv_t cd = iconv_open(name, "UTF-16LE");
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  // Four bytes per UTF-16 unit, plus slack, is taken as enough room for any double-byte code page
  // output.
  std::string buffer(n * 4 + 4, '\0');
  char* in = reinterpret_cast<char*>(const_cast<char16_t*>(text));
  size_t inLeft = n * sizeof(char16_t);
  char* dst = buffer.data();
  size_t outLeft = buffer.size();
  size_t r = iconv(cd, &in, &inLeft, &dst, &outLeft);
  iconv_close(cd);
  // out was cleared on entry and is assigned only on success, so every false leaves it empty.
  if (r == static_cast<size_t>(-1) || inLeft != 0) return false;
  buffer.resize(buffer.size() - outLeft);
  *out = std::move(buffer);
  return true;
}

}  // namespace vx::platform
