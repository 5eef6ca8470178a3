// Sound files written in code that weigh little and decode to a lot: Ogg Vorbis streams of
// one-byte packets (each a block of silence), chains of such streams, and MPEG-2 Layer III
// files of the smallest frames there are (24 bytes, 576 silent samples each). The Ogg pages,
// Vorbis headers and MPEG frames are put together here bit by bit, so the files need no
// encoder; the tests and the sound-loading benchmark use them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "support/file_bytes.h"

namespace soundgen {

using Bytes = std::vector<uint8_t>;

// Vorbis packs its fields from the least significant bit of each byte up.
class BitWriter {
 public:
  void Put(uint32_t value, int bits) {
    for (int i = 0; i < bits; ++i) {
      if (used_ % 8 == 0) bytes_.push_back(0);
      if ((value >> i) & 1) bytes_.back() |= static_cast<uint8_t>(1u << (used_ % 8));
      ++used_;
    }
  }
  void PutBytes(const char* text, size_t n) {
    for (size_t i = 0; i < n; ++i) Put(static_cast<uint8_t>(text[i]), 8);
  }
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
  size_t used_ = 0;
};

// The Ogg page checksum: CRC-32 with polynomial 0x04C11DB7, no reflection, starting at 0.
inline uint32_t OggCrc(const Bytes& page) {
  uint32_t crc = 0;
  for (uint8_t byte : page) {
    crc ^= static_cast<uint32_t>(byte) << 24;
    for (int i = 0; i < 8; ++i) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  return crc;
}

// Page header flags.
enum : uint8_t { kContinued = 1, kFirstPage = 2, kLastPage = 4 };

// One page holding whole packets (each under 255 bytes, at most 255 of them).
inline Bytes OggPage(uint8_t flags, int64_t granule, uint32_t serial, uint32_t sequence,
                     const std::vector<Bytes>& packets) {
  Bytes page{'O', 'g', 'g', 'S', 0, flags};
  vx::testing::PutLe64(page, static_cast<uint64_t>(granule));
  for (uint32_t v : {serial, sequence, 0u}) vx::testing::PutLe32(page, v);
  page.push_back(static_cast<uint8_t>(packets.size()));
  for (const Bytes& p : packets) page.push_back(static_cast<uint8_t>(p.size()));
  for (const Bytes& p : packets) page.insert(page.end(), p.begin(), p.end());
  vx::testing::SetLe32(page, 22, OggCrc(page));
  return page;
}

inline void PutVorbisTag(BitWriter& w, int type) {
  w.Put(static_cast<uint32_t>(type), 8);
  w.PutBytes("vorbis", 6);
}

// Identification header; the block sizes are powers of two given by their exponents.
inline Bytes VorbisIdHeader(int channels, int rate, int shortExponent, int longExponent) {
  BitWriter w;
  PutVorbisTag(w, 1);
  w.Put(0, 32);  // version
  w.Put(static_cast<uint32_t>(channels), 8);
  w.Put(static_cast<uint32_t>(rate), 32);
  w.Put(0, 32);
  w.Put(0, 32);
  w.Put(0, 32);
  w.Put(static_cast<uint32_t>(shortExponent), 4);
  w.Put(static_cast<uint32_t>(longExponent), 4);
  w.Put(1, 1);  // framing
  return w.bytes();
}

inline Bytes VorbisCommentHeader() {
  BitWriter w;
  PutVorbisTag(w, 3);
  const char vendor[] = "vexil tests";
  w.Put(sizeof vendor - 1, 32);
  w.PutBytes(vendor, sizeof vendor - 1);
  w.Put(0, 32);  // no comments
  w.Put(1, 1);
  return w.bytes();
}

// The smallest setup a decoder accepts: one codebook of two one-bit words, a type-1 floor
// with no partitions, a type-0 residue with one classification and no books, one mapping
// and one long-block mode. A packet that ends before a channel's floor flag leaves that
// channel silent, so an audio packet of one byte decodes to a whole long block of silence.
// With couplingBits, the mapping couples channel 0 (magnitude) with channel 1 (angle), each
// channel number taking that many bits: the number a decoder reads is the bit length of the
// highest channel number of the stream's channel count, so a setup written for one count
// does not read right under another.
inline Bytes VorbisSetupHeader(int couplingBits = 0) {
  BitWriter w;
  PutVorbisTag(w, 5);
  w.Put(0, 8);  // one codebook
  w.Put(0x564342, 24);
  w.Put(1, 16);  // dimensions
  w.Put(2, 24);  // entries
  w.Put(0, 1);   // not ordered
  w.Put(0, 1);   // not sparse
  w.Put(0, 5);   // both entries one bit long
  w.Put(0, 5);
  w.Put(0, 4);  // no value lookup
  w.Put(0, 6);  // one time-domain slot
  w.Put(0, 16);
  w.Put(0, 6);  // one floor, of type 1
  w.Put(1, 16);
  w.Put(0, 5);  // no partitions
  w.Put(0, 2);  // multiplier 1
  w.Put(8, 4);  // range bits
  w.Put(0, 6);  // one residue, of type 0
  w.Put(0, 16);
  w.Put(0, 24);  // begin
  w.Put(0, 24);  // end
  w.Put(0, 24);  // partition size 1
  w.Put(0, 6);   // one classification
  w.Put(0, 8);   // classification book
  w.Put(0, 3);   // no cascade
  w.Put(0, 1);
  w.Put(0, 6);  // one mapping, of type 0
  w.Put(0, 16);
  w.Put(0, 1);  // one submap
  if (couplingBits > 0) {
    w.Put(1, 1);
    w.Put(0, 8);  // one coupling step
    w.Put(0, couplingBits);
    w.Put(1, couplingBits);
  } else {
    w.Put(0, 1);
  }
  w.Put(0, 2);
  w.Put(0, 8);  // submap 0: time (unused), floor 0, residue 0
  w.Put(0, 8);
  w.Put(0, 8);
  w.Put(0, 6);  // one mode: long blocks, window 0, transform 0, mapping 0
  w.Put(1, 1);
  w.Put(0, 16);
  w.Put(0, 16);
  w.Put(0, 8);
  w.Put(1, 1);  // framing
  return w.bytes();
}

struct SilentOgg {
  int channels = 2;
  int rate = 44100;
  int longExponent = 13;   // 8192-sample long blocks: 4096 samples from each packet after the first
  int64_t packets = 1000;  // one-byte audio packets
  uint32_t serial = 0x5eed;
  // The granule position written on the last page; -1 for the true one.
  int64_t lastGranule = -1;
  // The byte of every audio packet: 0 decodes to silence, 1 is not an audio packet at all.
  uint8_t packetByte = 0;
  // The setup header; empty for VorbisSetupHeader().
  Bytes setup;
  // Samples each packet after the first decodes to.
  int64_t SamplesPerPacket() const { return int64_t{1} << (longExponent - 1); }
};

// One logical stream: the identification header alone on the first page, the comment and
// setup headers on the second, then pages of 255 one-byte packets with true granule
// positions (the last page's as asked).
inline Bytes SilentOggStream(const SilentOgg& s) {
  Bytes file;
  uint32_t sequence = 0;
  auto add = [&](const Bytes& page) { file.insert(file.end(), page.begin(), page.end()); };
  add(OggPage(kFirstPage, 0, s.serial, sequence++, {VorbisIdHeader(s.channels, s.rate, 8, s.longExponent)}));
  add(OggPage(0, 0, s.serial, sequence++, {VorbisCommentHeader(), s.setup.empty() ? VorbisSetupHeader() : s.setup}));
  const Bytes packet{s.packetByte};
  for (int64_t done = 0; done < s.packets;) {
    const int64_t n = std::min<int64_t>(255, s.packets - done);
    done += n;
    const bool last = done == s.packets;
    const int64_t granule = last && s.lastGranule >= 0 ? s.lastGranule : (done - 1) * s.SamplesPerPacket();
    add(OggPage(last ? kLastPage : 0, granule, s.serial, sequence++, std::vector<Bytes>(static_cast<size_t>(n), packet)));
  }
  return file;
}

// Logical streams one after another: a chained file.
inline Bytes OggChain(const std::vector<SilentOgg>& links) {
  Bytes file;
  for (const SilentOgg& link : links) {
    Bytes stream = SilentOggStream(link);
    file.insert(file.end(), stream.begin(), stream.end());
  }
  return file;
}

// MPEG-2 Layer III at 8 kbit/s and 24000 Hz, no checksum: 24-byte frames of 576 samples.
// Side information of zeros codes no data at all, so every frame is silence.
constexpr int kTinyFrameBytes = 24;
constexpr int kTinyFrameSamples = 576;
constexpr int kTinyFrameRate = 24000;

inline Bytes TinyFrameMp3(int64_t frames, bool stereo = true) {
  Bytes frame(kTinyFrameBytes, 0);
  frame[0] = 0xFF;
  frame[1] = 0xF3;  // MPEG-2, Layer III, no checksum
  frame[2] = 0x14;  // bitrate index 1 (8 kbit/s), rate index 1 (24000 Hz), no padding
  frame[3] = stereo ? 0x00 : 0xC0;
  Bytes file;
  file.reserve(static_cast<size_t>(frames) * kTinyFrameBytes);
  for (int64_t i = 0; i < frames; ++i) file.insert(file.end(), frame.begin(), frame.end());
  return file;
}

}  // namespace soundgen
