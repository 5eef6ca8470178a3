// The block codec. The decoder finds the escape byte with memchr (which scans many bytes
// per step) and copies literal runs and matches as blocks: 16-byte chunks for distant
// matches, a doubling copy for overlapping ones. Every length and distance is checked
// against the two buffers before it is used. The encoder picks the rarest byte as the
// escape and finds matches with hash chains and one step of lazy evaluation.
#include "files/block_codec.h"
#include "core/bytes.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vx::files {

namespace {

struct Header {
  uint32_t decoded;
  uint32_t compressed;
  unsigned char escape;
};

// Header checks shared by both decoders: 0 when the block can be decoded, 1 for a size
// query answered, -1 when malformed.
int ReadHeader(const void* block, size_t blockSize, const void* output, size_t outputSize, Header* h) {
  if (!block || blockSize < kBlockHeaderSize) return -1;
  const auto* b = static_cast<const unsigned char*>(block);
  h->decoded = Le32(b);
  h->compressed = Le32(b + 4);
  h->escape = b[8];
  if (!output) return 1;
  if (h->compressed < kBlockHeaderSize || h->compressed > blockSize) return -1;
  if (h->decoded > outputSize) return -1;
  return 0;
}

// Copies a match whose source starts distance bytes back; [out, out + length) lies inside
// the output and so does out - distance. limit is the end of the writable output.
inline void CopyMatch(unsigned char* out, size_t distance, size_t length, unsigned char* limit) {
  const unsigned char* src = out - distance;
  if (static_cast<size_t>(limit - out) >= length + 15) {
    // Room to write whole 16-byte chunks past the match's end (later tokens overwrite it).
    if (distance >= 16) {
      unsigned char* end = out + length;
      do {
        std::memcpy(out, src, 16);  // source and destination 16 bytes apart at least
        out += 16;
        src += 16;
      } while (out < end);
      return;
    }
    // A short distance repeats a pattern: lay 16 bytes of it and step by whole periods.
    unsigned char pattern[16];
    for (size_t i = 0, j = 0; i < 16; ++i) {
      pattern[i] = src[j];
      if (++j == distance) j = 0;
    }
    static constexpr unsigned char kStep[16] = {0, 16, 16, 15, 16, 15, 12, 14, 16, 9, 10, 11, 12, 13, 14, 15};
    size_t step = kStep[distance];
    for (size_t done = 0; done < length; done += step) std::memcpy(out + done, pattern, 16);
    return;
  }
  if (distance >= length) {
    std::memcpy(out, src, length);
    return;
  }
  if (distance == 1) {
    std::memset(out, src[0], length);
    return;
  }
  // Overlapping copy in doubling rounds: each round copies what the last ones made.
  size_t step = distance;
  while (length > step) {
    std::memcpy(out, src, step);
    out += step;
    length -= step;
    step *= 2;
  }
  std::memcpy(out, src, length);
}

}  // namespace

int64_t DecodeBlock(const void* block, size_t blockSize, void* output, size_t outputSize) {
  Header h;
  int state = ReadHeader(block, blockSize, output, outputSize, &h);
  if (state != 0) return state == 1 ? int64_t(h.decoded) : -1;
  const unsigned char* in = static_cast<const unsigned char*>(block) + kBlockHeaderSize;
  const unsigned char* inEnd = static_cast<const unsigned char*>(block) + h.compressed;
  unsigned char* const start = static_cast<unsigned char*>(output);
  unsigned char* out = start;
  unsigned char* const limit = start + h.decoded;
  const unsigned char k = h.escape;

  bool longRuns = false;  // the last literal run was long: look for the next escape with memchr
  while (in < inEnd) {
#if defined(__SSE2__)
    if (*in == k) goto escape;  // matches often follow one another
    if (longRuns) goto scan;
    // Literals 16 at a time while both buffers have room for a whole chunk: compare the
    // chunk with the escape byte and copy it all, then step to the first escape in it.
    {
      const __m128i escape = _mm_set1_epi8(static_cast<char>(k));
      bool atEscape = false;
      int clean = 0;  // chunks in a row without an escape byte
      while (inEnd - in >= 16 && limit - out >= 16) {
        __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), chunk);
        unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, escape)));
        if (mask == 0) {
          in += 16;
          out += 16;
          if (++clean < 4) continue;
          // A long literal run (data that does not compress): memchr and memcpy are
          // faster than 16-byte steps once the run is known to be long.
          const unsigned char* esc =
              static_cast<const unsigned char*>(std::memchr(in, k, static_cast<size_t>(inEnd - in)));
          size_t run = static_cast<size_t>((esc ? esc : inEnd) - in);
          if (run >= 64) {
            longRuns = true;
            if (run > static_cast<size_t>(limit - out)) return -1;
            std::memcpy(out, in, run);
            in += run;
            out += run;
            if (!esc) break;
            atEscape = true;
            break;
          }
          clean = 0;
          continue;
        }
        unsigned n = static_cast<unsigned>(__builtin_ctz(mask));
        in += n;
        out += n;
        atEscape = true;
        break;
      }
      if (!atEscape && in >= inEnd) break;
      if (atEscape) goto escape;
    }
  scan:
#endif
    {
    // A run of literals up to the next escape byte.
    const unsigned char* esc = static_cast<const unsigned char*>(std::memchr(in, k, static_cast<size_t>(inEnd - in)));
    size_t run = static_cast<size_t>((esc ? esc : inEnd) - in);
    longRuns = run >= 64;
    if (run) {
      if (run > static_cast<size_t>(limit - out)) return -1;
      std::memcpy(out, in, run);
      out += run;
      in += run;
      if (!esc) break;
    }
    }
#if defined(__SSE2__)
  escape:
#endif
    // in points at an escape byte.
    if (inEnd - in < 2) return -1;
    unsigned char code = in[1];
    in += 2;
    if (code == k) {
      if (out == limit) return -1;
      *out++ = k;
      continue;
    }
    unsigned c = code > k ? code - 1u : code;
    unsigned offsetBytes = (c & 3) + 1;
    if (offsetBytes == 4) return -1;
    size_t length = kBlockMinMatch + (c >> 3);
    size_t need = offsetBytes + ((c & 4) ? 1 : 0);
    if (static_cast<size_t>(inEnd - in) < need) return -1;
    if (c & 4) length += static_cast<size_t>(*in++) << 5;
    size_t offset;
    if (inEnd - in >= 4) {
      // One 4-byte load, masked to the offset's size.
      uint32_t word;
      std::memcpy(&word, in, 4);
      offset = word & (0xFFFFFFu >> (8 * (3 - offsetBytes)));
    } else {
      offset = in[0];
      if (offsetBytes >= 2) offset |= static_cast<size_t>(in[1]) << 8;
      if (offsetBytes == 3) offset |= static_cast<size_t>(in[2]) << 16;
    }
    in += offsetBytes;
    size_t distance = offset + 1;
    if (distance > static_cast<size_t>(out - start) || length > static_cast<size_t>(limit - out)) return -1;
    CopyMatch(out, distance, length, limit);
    out += length;
  }
  if (out != limit) return -1;
  return h.decoded;
}

int64_t CheckBlock(const void* block, size_t blockSize, size_t outputSize) {
  Header h;
  // The header checks of a decode: any non-null output makes them (null asks for the size).
  if (ReadHeader(block, blockSize, block, outputSize, &h) != 0) return -1;
  const unsigned char* in = static_cast<const unsigned char*>(block) + kBlockHeaderSize;
  const unsigned char* const inEnd = static_cast<const unsigned char*>(block) + h.compressed;
  const unsigned char k = h.escape;
  size_t produced = 0;
  while (in < inEnd) {
    const unsigned char* esc = static_cast<const unsigned char*>(std::memchr(in, k, static_cast<size_t>(inEnd - in)));
    const size_t run = static_cast<size_t>((esc ? esc : inEnd) - in);
    if (run > h.decoded - produced) return -1;
    produced += run;
    in += run;
    if (!esc) break;
    if (inEnd - in < 2) return -1;
    const unsigned char code = in[1];
    in += 2;
    if (code == k) {
      if (produced == h.decoded) return -1;
      ++produced;
      continue;
    }
    const unsigned c = code > k ? code - 1u : code;
    const unsigned offsetBytes = (c & 3) + 1;
    if (offsetBytes == 4) return -1;
    size_t length = kBlockMinMatch + (c >> 3);
    if (static_cast<size_t>(inEnd - in) < offsetBytes + ((c & 4) ? 1 : 0)) return -1;
    if (c & 4) length += static_cast<size_t>(*in++) << 5;
    size_t offset = 0;
    for (unsigned i = 0; i < offsetBytes; ++i) offset |= static_cast<size_t>(in[i]) << (8 * i);
    in += offsetBytes;
    if (offset + 1 > produced || length > h.decoded - produced) return -1;
    produced += length;
  }
  return produced == h.decoded ? int64_t(h.decoded) : -1;
}

int64_t DecodeBlockReference(const void* block, size_t blockSize, void* output, size_t outputSize) {
  Header h;
  int state = ReadHeader(block, blockSize, output, outputSize, &h);
  if (state != 0) return state == 1 ? int64_t(h.decoded) : -1;
  const auto* in = static_cast<const unsigned char*>(block);
  auto* out = static_cast<unsigned char*>(output);
  size_t pos = kBlockHeaderSize, end = h.compressed, o = 0;
  while (pos < end) {
    unsigned char b = in[pos++];
    if (b != h.escape) {
      if (o >= h.decoded) return -1;
      out[o++] = b;
      continue;
    }
    if (pos >= end) return -1;
    unsigned char code = in[pos++];
    if (code == h.escape) {
      if (o >= h.decoded) return -1;
      out[o++] = b;
      continue;
    }
    unsigned c = code > h.escape ? code - 1u : code;
    if ((c & 3) == 3) return -1;
    size_t length = 4 + (c >> 3);
    if (c & 4) {
      if (pos >= end) return -1;
      length += static_cast<size_t>(in[pos++]) << 5;
    }
    size_t offset = 0;
    for (unsigned i = 0; i <= (c & 3); ++i) {
      if (pos >= end) return -1;
      offset |= static_cast<size_t>(in[pos++]) << (8 * i);
    }
    size_t distance = offset + 1;
    if (distance > o || length > h.decoded - o) return -1;
    for (size_t i = 0; i < length; ++i, ++o) out[o] = out[o - distance];
  }
  if (o != h.decoded) return -1;
  return h.decoded;
}

// ---- Encoder ----

namespace {

constexpr int kHashBits = 17;

inline uint32_t Hash4(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return (v * 2654435761u) >> (32 - kHashBits);
}

struct Match {
  size_t length = 0;
  size_t distance = 0;
};

// Bytes a match token takes.
inline size_t MatchCost(size_t length, size_t distance) {
  size_t offset = distance - 1;
  size_t offsetBytes = offset < 0x100 ? 1 : offset < 0x10000 ? 2 : 3;
  return 2 + offsetBytes + (length - 4 >= 32 ? 1 : 0);
}

// Whether a match saves bytes over writing its bytes as literals (escape bytes ignored).
inline bool Worthwhile(const Match& m) { return m.length >= 4 && MatchCost(m.length, m.distance) + 1 < m.length; }

// Gain of a match: literal bytes saved.
inline long Gain(const Match& m) {
  return m.length == 0 ? 0 : static_cast<long>(m.length) - static_cast<long>(MatchCost(m.length, m.distance));
}

class Encoder {
 public:
  Encoder(const unsigned char* data, size_t size, int effort)
      : data_(data), size_(size), effort_(effort < 1 ? 1 : effort), head_(size_t(1) << kHashBits, -1), prev_(size) {}

  Match Find(size_t pos) const {
    Match best;
    if (pos + 4 > size_) return best;
    size_t maxLength = std::min<size_t>(kBlockMaxMatch, size_ - pos);
    int64_t candidate = head_[Hash4(data_ + pos)];
    int chain = effort_;
    while (candidate >= 0 && chain-- > 0) {
      size_t distance = pos - static_cast<size_t>(candidate);
      if (distance > kBlockMaxDistance) break;
      const unsigned char* a = data_ + candidate;
      const unsigned char* b = data_ + pos;
      if (best.length < maxLength && a[best.length] == b[best.length]) {
        size_t n = 0;
        while (n + 8 <= maxLength) {
          uint64_t x, y;
          std::memcpy(&x, a + n, 8);
          std::memcpy(&y, b + n, 8);
          if (x != y) {
            n += static_cast<size_t>(__builtin_ctzll(x ^ y) >> 3);
            goto done;
          }
          n += 8;
        }
        while (n < maxLength && a[n] == b[n]) ++n;
      done:
        Match m{n, distance};
        if (n >= 4 && Gain(m) > Gain(best)) {
          best = m;
          if (n == maxLength) break;
        }
      }
      candidate = prev_[static_cast<size_t>(candidate)];
    }
    return best;
  }

  void Insert(size_t pos) {
    if (pos + 4 > size_) return;
    uint32_t h = Hash4(data_ + pos);
    prev_[pos] = head_[h];
    head_[h] = static_cast<int64_t>(pos);
  }

 private:
  const unsigned char* data_;
  size_t size_;
  int effort_;
  std::vector<int64_t> head_;
  std::vector<int64_t> prev_;
};

}  // namespace

std::vector<unsigned char> EncodeBlock(const void* input, size_t size, int effort) {
  const auto* data = static_cast<const unsigned char*>(input);
  size_t counts[256] = {};
  for (size_t i = 0; i < size; ++i) ++counts[data[i]];
  unsigned char k = 0;
  for (int b = 1; b < 256; ++b)
    if (counts[b] < counts[k]) k = static_cast<unsigned char>(b);

  std::vector<unsigned char> out;
  out.reserve(size + size / 64 + 16);
  out.resize(kBlockHeaderSize);
  auto literal = [&](unsigned char b) {
    out.push_back(b);
    if (b == k) out.push_back(k);
  };
  auto match = [&](const Match& m) {
    size_t extra = m.length - 4;
    size_t offset = m.distance - 1;
    unsigned offsetCode = offset < 0x100 ? 0 : offset < 0x10000 ? 1 : 2;
    unsigned c = static_cast<unsigned>((extra & 31) << 3) | (extra >= 32 ? 4u : 0u) | offsetCode;
    out.push_back(k);
    out.push_back(static_cast<unsigned char>(c >= k ? c + 1 : c));
    if (extra >= 32) out.push_back(static_cast<unsigned char>(extra >> 5));
    for (unsigned i = 0; i <= offsetCode; ++i) out.push_back(static_cast<unsigned char>(offset >> (8 * i)));
  };

  Encoder encoder(data, size, effort);
  size_t pos = 0;
  Match pending;  // the match found at pos by the previous step's look-ahead
  bool havePending = false;
  while (pos < size) {
    Match m = havePending ? pending : encoder.Find(pos);
    havePending = false;
    if (!Worthwhile(m)) {
      encoder.Insert(pos);
      literal(data[pos]);
      ++pos;
      continue;
    }
    // Lazy evaluation: a better match one byte later wins over this one.
    encoder.Insert(pos);
    if (m.length < 256 && pos + 1 < size) {
      Match next = encoder.Find(pos + 1);
      if (Worthwhile(next) && Gain(next) > Gain(m) + 1) {
        literal(data[pos]);
        ++pos;
        pending = next;
        havePending = true;
        continue;
      }
    }
    match(m);
    for (size_t i = 1; i < m.length; ++i) encoder.Insert(pos + i);
    pos += m.length;
  }
  uint32_t decoded = static_cast<uint32_t>(size);
  uint32_t compressed = static_cast<uint32_t>(out.size());
  std::memcpy(out.data(), &decoded, 4);  // little-endian hosts only, as the rest of the engine
  std::memcpy(out.data() + 4, &compressed, 4);
  out[8] = k;
  return out;
}

}  // namespace vx::files
