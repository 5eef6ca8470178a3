// Small image files made at test time: BMP, TGA, DDS and raw "BGRA" bytes written by
// hand, PNG and JPEG written through libpng and libjpeg. Shared by the tests, the
// benchmarks and the fuzz seed writer, so everything here is inline.
#pragma once

#include <png.h>
#include <cstdio>
#include <jpeglib.h>
#include <zlib.h>

#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/file_bytes.h"

namespace image_test {

using Bytes = std::vector<uint8_t>;

using vx::testing::PutLe16;
using vx::testing::PutLe32;
inline void PutBytes(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

// A deterministic test colour for pixel (x, y): 0xAARRGGBB.
inline uint32_t TestColor(int x, int y) {
  return (static_cast<uint32_t>((x * 37 + y * 11) & 0xFF) << 24) |
         (static_cast<uint32_t>((x * 16 + 3) & 0xFF) << 16) |
         (static_cast<uint32_t>((y * 16 + 5) & 0xFF) << 8) |
         static_cast<uint32_t>((x * 7 + y * 13) & 0xFF);
}

// ---- BMP ----

struct BmpSpec {
  int32_t width = 0, height = 0;  // negative height: top-down rows
  uint16_t bitCount = 24;
  uint32_t compression = 0;
  Bytes palette;                  // 4 bytes per entry, as stored
  uint32_t colorsUsed = 0;
  uint32_t masks[3] = {0, 0, 0};  // written after the header with compression 3
  Bytes data;                     // pixel data as stored
};

inline Bytes BmpBytes(const BmpSpec& s) {
  Bytes b;
  const uint32_t infoSize = 40;
  const uint32_t masksSize = s.compression == 3 ? 12 : 0;
  const uint32_t offset = 14 + infoSize + masksSize + static_cast<uint32_t>(s.palette.size());
  b.push_back('B');
  b.push_back('M');
  PutLe32(b, offset + static_cast<uint32_t>(s.data.size()));
  PutLe32(b, 0);
  PutLe32(b, offset);
  PutLe32(b, infoSize);
  PutLe32(b, static_cast<uint32_t>(s.width));
  PutLe32(b, static_cast<uint32_t>(s.height));
  PutLe16(b, 1);
  PutLe16(b, s.bitCount);
  PutLe32(b, s.compression);
  PutLe32(b, static_cast<uint32_t>(s.data.size()));
  PutLe32(b, 2835);
  PutLe32(b, 2835);
  PutLe32(b, s.colorsUsed);
  PutLe32(b, 0);
  if (s.compression == 3) {
    for (uint32_t m : s.masks) PutLe32(b, m);
  }
  PutBytes(b, s.palette);
  PutBytes(b, s.data);
  return b;
}

// Palette entries (blue, green, red, 0) from 0xRRGGBB colours.
inline Bytes PaletteBytes(const std::vector<uint32_t>& colors) {
  Bytes b;
  for (uint32_t c : colors) {
    b.push_back(static_cast<uint8_t>(c));
    b.push_back(static_cast<uint8_t>(c >> 8));
    b.push_back(static_cast<uint8_t>(c >> 16));
    b.push_back(0);
  }
  return b;
}

// ---- TGA ----

struct TgaSpec {
  uint8_t type = 2;
  uint16_t width = 0, height = 0;
  uint8_t pixelBits = 24;
  uint8_t descriptor = 0;  // bit 5 top-down, bit 4 right-to-left
  uint16_t mapFirst = 0;
  uint8_t mapEntryBits = 0;
  Bytes map;   // colour map entries as stored
  Bytes data;  // pixel data as stored (raw or run-length packets)
  bool footer = false;
};

inline Bytes TgaBytes(const TgaSpec& s) {
  Bytes b;
  b.push_back(0);                        // id length
  b.push_back(s.map.empty() ? 0 : 1);    // colour map type
  b.push_back(s.type);
  PutLe16(b, s.mapFirst);
  PutLe16(b, s.map.empty() ? 0 : static_cast<uint32_t>(s.map.size() / ((s.mapEntryBits + 7) / 8)));
  b.push_back(s.mapEntryBits);
  PutLe16(b, 0);
  PutLe16(b, 0);
  PutLe16(b, s.width);
  PutLe16(b, s.height);
  b.push_back(s.pixelBits);
  b.push_back(s.descriptor);
  PutBytes(b, s.map);
  PutBytes(b, s.data);
  if (s.footer) {
    PutLe32(b, 0);
    PutLe32(b, 0);
    const char sig[] = "TRUEVISION-XFILE.";
    b.insert(b.end(), sig, sig + 18);
  }
  return b;
}

// ---- DDS ----

struct DdsSpec {
  uint32_t width = 0, height = 0;
  uint32_t mipCount = 0;        // written with the mip-count flag when > 0
  uint32_t pfFlags = 0x4;       // 0x4 FourCC, 0x40 RGB, 0x1 alpha pixels
  uint32_t fourCc = 0;
  uint32_t rgbBits = 0;
  uint32_t masks[4] = {0, 0, 0, 0};
  Bytes data;
};

constexpr uint32_t MakeFourCc(const char (&s)[5]) {
  return static_cast<uint32_t>(s[0]) | (static_cast<uint32_t>(s[1]) << 8) |
         (static_cast<uint32_t>(s[2]) << 16) | (static_cast<uint32_t>(s[3]) << 24);
}

inline Bytes DdsBytes(const DdsSpec& s) {
  Bytes b = {'D', 'D', 'S', ' '};
  PutLe32(b, 124);
  PutLe32(b, 0x1007 | (s.mipCount > 0 ? 0x20000 : 0));
  PutLe32(b, s.height);
  PutLe32(b, s.width);
  PutLe32(b, 0);
  PutLe32(b, 0);
  PutLe32(b, s.mipCount);
  for (int i = 0; i < 11; ++i) PutLe32(b, 0);
  PutLe32(b, 32);
  PutLe32(b, s.pfFlags);
  PutLe32(b, s.fourCc);
  PutLe32(b, s.rgbBits);
  for (uint32_t m : s.masks) PutLe32(b, m);
  for (int i = 0; i < 5; ++i) PutLe32(b, 0);
  PutBytes(b, s.data);
  return b;
}

// ---- raw BGRA ----

inline Bytes RawBgraBytes(uint32_t depthCode, int32_t width, int32_t height, const Bytes& data) {
  Bytes b = {'B', 'G', 'R', 'A'};
  PutLe32(b, depthCode);
  PutLe32(b, static_cast<uint32_t>(width));
  PutLe32(b, static_cast<uint32_t>(height));
  PutBytes(b, data);
  return b;
}

// ---- PNG ----

struct PngSpec {
  int width = 0, height = 0;
  int colorType = PNG_COLOR_TYPE_RGB;
  int bitDepth = 8;
  std::vector<uint32_t> palette;  // 0xRRGGBB entries for palette images
  Bytes trns;                     // tRNS chunk bytes (palette alphas, or a gray/RGB key)
  Bytes rows;                     // packed rows as libpng takes them (big-endian 16-bit)
  bool interlaced = false;
};

inline void PngWriteToVector(png_structp png, png_bytep data, png_size_t size) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + size);
}

inline Bytes PngBytes(const PngSpec& s) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(png, &out, PngWriteToVector, nullptr);
  png_set_IHDR(png, info, s.width, s.height, s.bitDepth, s.colorType,
               s.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  std::vector<png_color> plte;
  for (uint32_t c : s.palette) {
    plte.push_back(png_color{static_cast<png_byte>(c >> 16), static_cast<png_byte>(c >> 8),
                             static_cast<png_byte>(c)});
  }
  if (!plte.empty()) png_set_PLTE(png, info, plte.data(), static_cast<int>(plte.size()));
  if (!s.trns.empty()) {
    if (s.colorType == PNG_COLOR_TYPE_PALETTE) {
      png_set_tRNS(png, info, s.trns.data(), static_cast<int>(s.trns.size()), nullptr);
    } else {
      png_color_16 key{};
      key.gray = s.trns[0];
      if (s.trns.size() >= 3) {
        key.red = s.trns[0];
        key.green = s.trns[1];
        key.blue = s.trns[2];
      }
      png_set_tRNS(png, info, nullptr, 0, &key);
    }
  }
  png_write_info(png, info);
  const size_t rowBytes = png_get_rowbytes(png, info);
  std::vector<png_bytep> rows(static_cast<size_t>(s.height));
  for (int y = 0; y < s.height; ++y) {
    rows[static_cast<size_t>(y)] = const_cast<png_bytep>(s.rows.data()) + static_cast<size_t>(y) * rowBytes;
  }
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// ---- JPEG ----

// Writes red, green, blue (3 components) or gray (1 component) rows as a baseline JPEG, or
// as a progressive one with libjpeg's usual scan script.
inline Bytes JpegBytes(int width, int height, int components, const Bytes& samples, int quality = 95,
                       bool progressive = false) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = components;
  cinfo.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  if (progressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(samples.data()) +
                   static_cast<size_t>(cinfo.next_scanline) * width * components;
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  Bytes out(buffer, buffer + size);
  std::free(buffer);
  return out;
}

// A smooth RGB test picture (red, green, blue bytes) that compresses like a photograph.
inline Bytes SmoothRgb(int width, int height) {
  Bytes b(static_cast<size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = &b[(static_cast<size_t>(y) * width + x) * 3];
      p[0] = static_cast<uint8_t>(x * 255 / (width > 1 ? width - 1 : 1));
      p[1] = static_cast<uint8_t>(y * 255 / (height > 1 ? height - 1 : 1));
      p[2] = static_cast<uint8_t>((x + y) * 2);
    }
  }
  return b;
}

// 8-bit RGBA rows with TestColor pixels (red, green, blue, alpha order for libpng).
inline Bytes RgbaRows(int width, int height) {
  Bytes b;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint32_t c = TestColor(x, y);
      b.push_back(static_cast<uint8_t>(c >> 16));
      b.push_back(static_cast<uint8_t>(c >> 8));
      b.push_back(static_cast<uint8_t>(c));
      b.push_back(static_cast<uint8_t>(c >> 24));
    }
  }
  return b;
}

// ---- hostile files: small files that cost a decoder far more than their size ----

inline void PutBig16(Bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
inline void PutBig32(Bytes& b, uint32_t v) {
  PutBig16(b, v >> 16);
  PutBig16(b, v & 0xFFFF);
}

// A grayscale progressive JPEG of one AC first scan and `refinements` AC refinement scans,
// each covering every block with end-of-band runs of 32767: a dozen bytes per scan, and
// each scan makes the decoder visit every coefficient of every block once more.
inline Bytes JpegScanBomb(int width, int height, int refinements) {
  Bytes b = {0xFF, 0xD8};
  b.insert(b.end(), {0xFF, 0xDB, 0x00, 67, 0x00});  // one quantisation table of ones
  b.insert(b.end(), 64, 1);
  b.insert(b.end(), {0xFF, 0xC2, 0x00, 11, 8});  // progressive frame, one component
  PutBig16(b, static_cast<uint32_t>(height));
  PutBig16(b, static_cast<uint32_t>(width));
  b.insert(b.end(), {1, 1, 0x11, 0});
  // AC table 0 holds one code, "0", for the end-of-band run with 14 extra bits.
  b.insert(b.end(), {0xFF, 0xC4, 0x00, 20, 0x10, 1});
  b.insert(b.end(), 15, 0);
  b.push_back(0xE0);
  const int64_t blocks = static_cast<int64_t>((width + 7) / 8) * ((height + 7) / 8);
  const int64_t runs = (blocks + 32766) / 32767;
  for (int scan = 0; scan <= refinements; ++scan) {
    b.insert(b.end(), {0xFF, 0xDA, 0x00, 8, 1, 1, 0x00, 1, 63});
    b.push_back(scan == 0 ? 0x01 : 0x10);  // first scan at Al 1, then refinements Ah 1 Al 0
    uint32_t bits = 0;
    int count = 0;
    auto flush = [&](bool pad) {
      while (count >= 8 || (pad && count > 0)) {
        if (count < 8) bits = (bits << (8 - count)) | ((1u << (8 - count)) - 1), count = 8;
        const uint8_t byte = static_cast<uint8_t>(bits >> (count - 8));
        b.push_back(byte);
        if (byte == 0xFF) b.push_back(0);
        count -= 8;
        bits &= (1u << count) - 1;
      }
    };
    for (int64_t r = 0; r < runs; ++r) {
      bits = (bits << 15) | 0x3FFF;  // the code "0", then 14 ones: a run of 32767 blocks
      count += 15;
      flush(false);
    }
    flush(true);
  }
  b.insert(b.end(), {0xFF, 0xD9});
  return b;
}

inline void PutPngChunk(Bytes& b, const char* type, const Bytes& data) {
  PutBig32(b, static_cast<uint32_t>(data.size()));
  const size_t start = b.size();
  b.insert(b.end(), type, type + 4);
  PutBytes(b, data);
  PutBig32(b, static_cast<uint32_t>(crc32(0, b.data() + start, static_cast<uInt>(b.size() - start))));
}

inline Bytes Deflated(const Bytes& raw) {
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  Bytes out(size);
  compress2(out.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 9);
  out.resize(size);
  return out;
}

// A 1 x 1 gray PNG whose image data follows `chunks` compressed text chunks (zTXt, or iTXt
// when `international`), each inflating to `inflated` bytes.
inline Bytes PngTextBomb(int chunks, size_t inflated, bool international) {
  const Bytes one = PngBytes({1, 1, PNG_COLOR_TYPE_GRAY, 8, {}, {}, Bytes(1, 0x80)});
  const size_t ihdrEnd = 8 + 25;  // signature, then IHDR: length, type, 13 bytes, CRC
  Bytes b(one.begin(), one.begin() + static_cast<long>(ihdrEnd));
  Bytes text = {'C', 'o', 'm', 'm', 'e', 'n', 't', 0};
  if (international) text.insert(text.end(), {1, 0, 0, 0});  // compressed, method, no language or keyword
  else text.push_back(0);  // compression method
  PutBytes(text, Deflated(Bytes(inflated, 'a')));
  for (int i = 0; i < chunks; ++i) PutPngChunk(b, international ? "iTXt" : "zTXt", text);
  b.insert(b.end(), one.begin() + static_cast<long>(ihdrEnd), one.end());
  return b;
}

// A side x side palette PNG of 1-bit samples, all index 0, with a tRNS chunk: a few bytes
// per million pixels stored, four bytes per pixel once expanded to blue, green, red, alpha.
inline Bytes PngPaletteBomb(int side) {
  Bytes b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes ihdr;
  PutBig32(ihdr, static_cast<uint32_t>(side));
  PutBig32(ihdr, static_cast<uint32_t>(side));
  ihdr.insert(ihdr.end(), {1, PNG_COLOR_TYPE_PALETTE, 0, 0, 0});
  PutPngChunk(b, "IHDR", ihdr);
  PutPngChunk(b, "PLTE", {0x10, 0x20, 0x30, 0xF0, 0xE0, 0xD0});
  PutPngChunk(b, "tRNS", {0x80});
  // Raw rows: a filter byte of 0 and side / 8 zero bytes each, deflated in pieces so that
  // large sides need no whole raw image in memory.
  const size_t rowBytes = static_cast<size_t>(side + 7) / 8 + 1;
  z_stream z{};
  deflateInit(&z, 9);
  Bytes rows(rowBytes * 64, 0), idat, out(1 << 16);
  for (int y = 0; y < side; y += 64) {
    const int n = side - y < 64 ? side - y : 64;
    z.next_in = rows.data();
    z.avail_in = static_cast<uInt>(rowBytes * static_cast<size_t>(n));
    const int flush = y + n >= side ? Z_FINISH : Z_NO_FLUSH;
    do {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      deflate(&z, flush);
      idat.insert(idat.end(), out.begin(), out.end() - z.avail_out);
    } while (z.avail_out == 0 || (flush == Z_FINISH && z.avail_in > 0));
  }
  deflateEnd(&z);
  PutPngChunk(b, "IDAT", idat);
  PutPngChunk(b, "IEND", {});
  return b;
}

}  // namespace image_test
