// Image file decoding: the decoder chain (BMP, JPEG, PNG, raw BGRA, TGA, DDS) over a
// StreamData, and the load entries that open a file or a block of memory, decode it into
// a BaseImage (optionally as a bitmap) and look for the companion alpha file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "files/stream.h"
#include "image/base_image.h"
#include "image/decode_stream.h"  // the stream types, taken into vx::image

namespace vx::image {

// What a load needs from the file layer, captured at the start of each load.
struct ImageLoadParams {
  StreamFunctions functions;
  StreamOps fileOps;
  StreamOps memoryOps;
};

// Captures the current stream functions and both StreamOps. Returns 0.
int GetImageLoadParams(ImageLoadParams* params);

// Decoders: the stream is at 0 and the image zeroed; 0 with the image filled, or -1 with
// nothing left allocated.
int DecodeBmp(StreamData* stream, BaseImage* image);
int DecodeJpeg(StreamData* stream, BaseImage* image);
int DecodePng(StreamData* stream, BaseImage* image);
int DecodeRawBgra(StreamData* stream, BaseImage* image);
int DecodeTga(StreamData* stream, BaseImage* image);
int DecodeDds(StreamData* stream, BaseImage* image);

// Tries each decoder in turn from position 0; 0 for the first that accepts, else -1.
int DecodeImage(const ImageLoadParams* params, StreamData* stream, BaseImage* image);

// Loads an image from a file (through the captured StreamFunctions) or from memory. With
// toDib the result is handed out as a top-down bitmap (*dibHeader and *dibData, both the
// caller's to free with FreeMemory) and image keeps no pixels. 0 or -1.
int LoadImageFile(const ImageLoadParams* params, const char16_t* path, const void* data,
                  int32_t size, int fromMemory, int toDib, int mirror, BaseImage* image,
                  DibHeader** dibHeader, void** dibData);

// Loads an image and its alpha image: alphaMode 0 from AlphaFileName(path), 1 from
// (alphaData, alphaSize), other values none. 0 with both, 1 with only the image, -1.
int LoadImageWithAlpha(const ImageLoadParams* params, const char16_t* path, const void* data,
                       int32_t size, int fromMemory, const void* alphaData, int32_t alphaSize,
                       int alphaMode, int mirror, BaseImage* image, BaseImage* alphaImage);

// The companion alpha file name: "_a" before the last "." of the file name, or appended.
// Writes at most capacity units including the terminator; 0, or -1 when it does not fit.
int AlphaFileName(const char16_t* path, char16_t* out, size_t capacity);

}  // namespace vx::image
