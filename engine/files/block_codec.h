// The engine's byte-oriented LZ77 block codec: a 9-byte header (decoded size, compressed
// size including the header, escape byte K) and a stream of literals, doubled escapes and
// matches (length 4 to 8195, distance 1 to 16777216).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vx::files {

constexpr size_t kBlockHeaderSize = 9;
constexpr uint32_t kBlockMinMatch = 4;
constexpr uint32_t kBlockMaxMatch = 8195;
constexpr uint32_t kBlockMaxDistance = 16777216;

// Decodes a block of blockSize bytes into output (outputSize bytes). With a null output
// returns the header's decoded size (-1 when the header is incomplete). Otherwise returns
// the decoded size, or -1 for a malformed block: sizes that do not add up, a match reaching
// before the output's start, offset size 3, a token cut short, or output beyond the
// decoded size or outputSize. Never reads or writes outside the two buffers.
int64_t DecodeBlock(const void* block, size_t blockSize, void* output, size_t outputSize);

// Walks a block as DecodeBlock does with an output of outputSize bytes, writing nothing: the
// decoded size DecodeBlock would return, or -1 where it would refuse the block. Lets a
// reader find a damaged block before it has anywhere to decode it to.
int64_t CheckBlock(const void* block, size_t blockSize, size_t outputSize);

// The plain byte-at-a-time decoder with the same checks, kept as the reference for tests.
int64_t DecodeBlockReference(const void* block, size_t blockSize, void* output, size_t outputSize);

// Encodes data into a block: the rarest byte as escape, hash-chain matching with lazy
// evaluation. Deterministic. The result is always decodable; it may be larger than data.
std::vector<unsigned char> EncodeBlock(const void* data, size_t size, int effort = 64);

}  // namespace vx::files
