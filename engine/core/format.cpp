// The UTF-16 formatter. Numbers are rendered by the C library's narrow snprintf with
// the same conversion directive, so their digits, padding and rounding are exactly C's;
// text arguments are UTF-16 and are padded and cut here.
#include "core/format.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace vx {
namespace {

// Collects output units in the caller's buffer while keeping one unit free for the terminator, so
// a longer result is cut rather than overrunning the buffer.
class Writer {
 public:
  Writer(char16_t* out, size_t capacity) : out_(out), capacity_(capacity) {}
  void Put(char16_t c) {
    // With capacity 4, at most three units are stored (length_ 0, 1 and 2), and out_[3] is left
    // for Finish.
    if (length_ + 1 < capacity_) out_[length_++] = c;
  }
  void PutRepeat(char16_t c, int count) {
    for (int i = 0; i < count; ++i) Put(c);
  }
  void PutNarrow(const char* s, size_t n) {
    for (size_t i = 0; i < n; ++i) Put(static_cast<unsigned char>(s[i]));
  }
  size_t Finish() {
    // Put keeps length_ below capacity_, so the terminator always fits; with capacity 0 nothing is
    // written and 0 is returned.
    if (capacity_ > 0) out_[length_] = 0;
    return length_;
  }

 private:
  char16_t* out_;
  size_t capacity_;
  size_t length_ = 0;
};

size_t Length(const char16_t* s, int limit) {
  size_t n = 0;
  while ((limit < 0 || n < static_cast<size_t>(limit)) && s[n]) ++n;
  return n;
}

}  // namespace

// Each directive is parsed into flags, width, precision and size, then rebuilt as a narrow spec
// for snprintf. The caller's list is walked through a va_copy.
size_t FormatTextV(char16_t* out, size_t capacity, const char16_t* format, va_list args) {
  Writer w(out, capacity);
  // A null format gives an empty string.
  if (!format) return w.Finish();
  va_list ap;
  va_copy(ap, args);
  const char16_t* p = format;
  while (*p) {
    if (*p != u'%') {
      w.Put(*p++);
      continue;
    }
    const char16_t* start = p++;
    // Flags.
    char flags[8];
    int flagCount = 0;
    bool leftAlign = false;
    while (*p == u'-' || *p == u'0' || *p == u'+' || *p == u' ' || *p == u'#') {
      if (*p == u'-') leftAlign = true;
      // At most seven flags are kept, so the array always has room for its terminator; any further
      // flags are still skipped.
      if (flagCount < 7) flags[flagCount++] = static_cast<char>(*p);
      ++p;
    }
    flags[flagCount] = 0;
    // Width.
    int width = -1;
    if (*p == u'*') {
      width = va_arg(ap, int);
      // As in C, a negative * width means left alignment. The '-' is added to the narrow flags
      // too, so -5 gives "%-5" and snprintf pads on the right.
      if (width < 0) {
        leftAlign = true;
        width = -width;
        if (flagCount < 7) { flags[flagCount++] = '-'; flags[flagCount] = 0; }
      }
      ++p;
    } else if (*p >= u'0' && *p <= u'9') {
      width = 0;
      while (*p >= u'0' && *p <= u'9') width = width * 10 + (*p++ - u'0');
    }
    // Precision.
    int precision = -1;
    if (*p == u'.') {
      ++p;
      precision = 0;
      if (*p == u'*') {
        precision = va_arg(ap, int);
        // A negative * precision counts as no precision given.
        if (precision < 0) precision = -1;
        ++p;
      } else {
        while (*p >= u'0' && *p <= u'9') precision = precision * 10 + (*p++ - u'0');
      }
    }
    // Size.
    int size = 0;  // -1 h, 1 l, 2 ll
    if (*p == u'h') {
      size = -1;
      ++p;
    } else if (*p == u'l') {
      size = 1;
      ++p;
      if (*p == u'l') { size = 2; ++p; }
    } else if (*p == u'I' && p[1] == u'6' && p[2] == u'4') {
      size = 2;
      p += 3;
    }
    char16_t conv = *p;
    if (!conv) {
      // A lone '%' (or an unfinished directive) at the end is copied as written.
      while (start < p) w.Put(*start++);
      break;
    }
    ++p;

    // One '%', seven flags, the width and precision digits, "ll" and the conversion letter fit in
    // 32 bytes.
    char spec[32];
    // Flags "-", width 6, precision 2 and conversion 'f' give "%-6.2f".
    auto makeSpec = [&](const char* length, char c) {
      int n = std::snprintf(spec, sizeof spec, "%%%s", flags);
      if (width >= 0) n += std::snprintf(spec + n, sizeof spec - n, "%d", width);
      if (precision >= 0) n += std::snprintf(spec + n, sizeof spec - n, ".%d", precision);
      std::snprintf(spec + n, sizeof spec - n, "%s%c", length, c);
    };
    char number[512];
    int n = 0;
    switch (conv) {
      case u'd':
      case u'i': {
        // The argument is read at the type its size names, and the value is always passed as long
        // long with an "ll" spec. With h, the int is narrowed first: %hd of 70000 prints 4464.
        long long v = size == 2 ? va_arg(ap, long long) : size == 1 ? va_arg(ap, long) : va_arg(ap, int);
        if (size == -1) v = static_cast<short>(v);
        makeSpec("ll", 'd');
        n = std::snprintf(number, sizeof number, spec, v);
        break;
      }
      case u'u':
      case u'x':
      case u'X':
      case u'o': {
        unsigned long long v = size == 2 ? va_arg(ap, unsigned long long)
                               : size == 1 ? va_arg(ap, unsigned long)
                                           : va_arg(ap, unsigned int);
        if (size == -1) v = static_cast<unsigned short>(v);
        makeSpec("ll", static_cast<char>(conv));
        n = std::snprintf(number, sizeof number, spec, v);
        break;
      }
      case u'f':
      case u'F':
      case u'e':
      case u'E':
      case u'g':
      case u'G': {
        double v = va_arg(ap, double);
        if (precision > 300) precision = 300;
        makeSpec("", static_cast<char>(conv));
        n = std::snprintf(number, sizeof number, spec, v);
        break;
      }
      case u'c': {
        char16_t c = static_cast<char16_t>(va_arg(ap, int));
        // %c pads with spaces only. For example, width 3 gives two spaces and then the unit.
        int pad = width > 1 ? width - 1 : 0;
        if (!leftAlign) w.PutRepeat(u' ', pad);
        w.Put(c);
        if (leftAlign) w.PutRepeat(u' ', pad);
        continue;
      }
      case u's': {
        const char16_t* s = va_arg(ap, const char16_t*);
        if (!s) s = u"(null)";
        size_t len = Length(s, precision);
        // Width 5 with "abc" gives two spaces of padding, placed after the text when it is
        // left-aligned.
        int pad = width > static_cast<int>(len) ? width - static_cast<int>(len) : 0;
        if (!leftAlign) w.PutRepeat(u' ', pad);
        for (size_t i = 0; i < len; ++i) w.Put(s[i]);
        if (leftAlign) w.PutRepeat(u' ', pad);
        continue;
      }
      // Any flags or width parsed before the second '%' are dropped.
      case u'%':
        w.Put(u'%');
        continue;
      default:
        // Unknown conversion: copy the directive unchanged.
        while (start < p) w.Put(*start++);
        continue;
    }
    // snprintf returns the length it would have produced, so the count is capped at the 511 bytes
    // actually in number. A negative result adds nothing.
    if (n > 0) w.PutNarrow(number, std::min(static_cast<size_t>(n), sizeof number - 1));
  }
  va_end(ap);
  return w.Finish();
}

// This is the variadic form of FormatTextV.
size_t FormatText(char16_t* out, size_t capacity, const char16_t* format, ...) {
  va_list ap;
  va_start(ap, format);
  size_t n = FormatTextV(out, capacity, format, ap);
  va_end(ap);
  return n;
}

}  // namespace vx
