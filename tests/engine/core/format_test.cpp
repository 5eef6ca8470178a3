// The UTF-16 formatter against the C library's rules, one row per conversion.
#include <gtest/gtest.h>

#include <cmath>

#include "platform/text.h"
#include "core/format.h"

namespace {

// Formats into a 256-unit buffer and converts the units written to UTF-8, so expectations are
// plain strings.
std::string Format(const char16_t* format, ...) {
  char16_t buffer[256];
  va_list ap;
  va_start(ap, format);
  size_t n = vx::FormatTextV(buffer, 256, format, ap);
  va_end(ap);
  return vx::platform::Utf16ToUtf8(buffer, n);
}

}  // namespace

TEST(Format, Integers) {
  // A zero-padded negative keeps its sign before the zeros.
  EXPECT_EQ(Format(u"%d|%i|%5d|%-5d|%05d", 42, -7, 42, 42, -42), "42|-7|   42|42   |-0042");
  EXPECT_EQ(Format(u"%+d|% d|%+d", 5, 5, -5), "+5| 5|-5");
  EXPECT_EQ(Format(u"%u|%x|%X|%o|%#x|%#o", 4294967295u, 255u, 255u, 8u, 255u, 8u), "4294967295|ff|FF|10|0xff|010");
  EXPECT_EQ(Format(u"%08x|%02x %02x", 0xbeefu, 0x5u, 0xa5u), "0000beef|05 a5");
  // A precision of 0 prints nothing for 0, and * takes the width or precision from the next
  // argument.
  EXPECT_EQ(Format(u"%.3d|%.0d|%*d|%-*d|%.*d", 7, 0, 4, 1, 4, 2, 3, 9), "007||   1|2   |009");
  // %hd and %hu keep 16 bits: 70000 - 65536 = 4464.
  EXPECT_EQ(Format(u"%ld|%lld|%llu|%hd|%hu", -3L, -9000000000LL, 18446744073709551615ULL, 70000, 70000u),
            "-3|-9000000000|18446744073709551615|4464|4464");
}

TEST(Format, FloatingPoint) {
  EXPECT_EQ(Format(u"%f|%.3f|%10.3f|%-8.1f|", 1.5, 0.0196, 12.3456, -2.25), "1.500000|0.020|    12.346|-2.2    |");
  EXPECT_EQ(Format(u"%lf KHz", 1000000.0), "1000000.000000 KHz");
  EXPECT_EQ(Format(u"%e|%.2E|%g|%g|%G", 12345.678, 0.000123, 0.0001, 1e20, 1e-10), "1.234568e+04|1.23E-04|0.0001|1e+20|1E-10");
  // # keeps the point of %.0f, and zero padding goes after the sign.
  EXPECT_EQ(Format(u"%+.1f|%#.0f|%08.2f", 3.14159, 3.0, -1.5), "+3.1|3.|-0001.50");
  EXPECT_EQ(Format(u"%f|%f", INFINITY, -INFINITY), "inf|-inf");
}

TEST(Format, TextAndCharacters) {
  // %s and %c take UTF-16 text; a precision cuts characters.
  EXPECT_EQ(Format(u"[%s][%8s][%-8s][%.2s]", u"ハンドル", u"abc", u"abc", u"abcdef"), "[ハンドル][     abc][abc     ][ab]");
  EXPECT_EQ(Format(u"%c%c|%3c|%-3c|", u'ア', u'b', u'x', u'y'), "アb|  x|y  |");
  EXPECT_EQ(Format(u"100%% %s", static_cast<const char16_t*>(nullptr)), "100% (null)");
  EXPECT_EQ(Format(u"%q and %"), "%q and %") << "unknown conversions are copied as written";
}

TEST(Format, CutsAtBufferSize) {
  char16_t buffer[8];
  // Eight units hold seven plus the terminator: abcdef-12345 is cut to abcdef- and 7 is returned.
  size_t n = vx::FormatText(buffer, 8, u"%s-%d", u"abcdef", 12345);
  EXPECT_EQ(n, 7u);
  EXPECT_EQ(vx::platform::Utf16ToUtf8(buffer), "abcdef-");
  // A one-unit buffer holds only the terminator.
  EXPECT_EQ(vx::FormatText(buffer, 1, u"xyz"), 0u);
  EXPECT_EQ(buffer[0], 0);
}
