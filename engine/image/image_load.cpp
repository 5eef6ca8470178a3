// The load entries: open a file through the captured StreamFunctions or a block of memory
// through a MemoryStream, run the decoder chain, and hand out a BaseImage or a bitmap;
// the alpha companion load on top of it.
#include <cstring>

#include "files/files.h"
#include "image/image_load.h"
#include "vexil.h"

namespace vx::image {

// Clears params, then copies each table the file layer provides. Tables it does not provide stay
// null, and LoadImageFile refuses a load whose Open or Read is null.
int GetImageLoadParams(ImageLoadParams* params) {
  std::memset(params, 0, sizeof(*params));
  if (const StreamFunctions* functions = files::GetStreamFunctions()) params->functions = *functions;
  if (const StreamOps* ops = files::GetFileStreamOps()) params->fileOps = *ops;
  if (const StreamOps* ops = files::GetMemoryStreamOps()) params->memoryOps = *ops;
  return 0;
}

int LoadImageFile(const ImageLoadParams* params, const char16_t* path, const void* data,
                  int32_t size, int fromMemory, int toDib, int mirror, BaseImage* image,
                  DibHeader** dibHeader, void** dibData) {
  // Outputs are cleared first so that every failure leaves null pointers and an empty image.
  std::memset(image, 0, sizeof(*image));
  if (dibHeader) *dibHeader = nullptr;
  if (dibData) *dibData = nullptr;
  StreamData stream{};
  if (fromMemory) {
    if (!data || size <= 0 || !params->memoryOps.Read) return -1;
    MemoryStream* memory = files::CreateMemoryStream(data, size);
    if (!memory) return -1;
    stream.ops = params->memoryOps;
    stream.handle = reinterpret_cast<uintptr_t>(memory);
  } else {
    if (!path || !params->functions.Open || !params->fileOps.Read) return -1;
    // The arguments ask for no cache, a blocking read and no asynchronous request.
    const FileHandle file = params->functions.Open(path, 0, 1, 0);
    if (file == 0) return -1;
    stream.ops = params->fileOps;
    stream.handle = file;
  }
  // Decoders leave nothing allocated on failure, so only the stream needs closing here.
  if (DecodeImage(params, &stream, image) != 0) {
    stream.ops.Close(stream.handle);
    return -1;
  }
  bool sourceOpen = true;
  // A memory source is closed as soon as decoding ends, while a file stays open until return.
  // Every later exit checks sourceOpen so that the stream is closed exactly once.
  if (fromMemory) {
    stream.ops.Close(stream.handle);
    sourceOpen = false;
  }
  if (mirror) {
    // Block-compressed pixels are expanded before mirroring; on failure the decoded image is
    // freed.
    if (ExpandBlockCompressed(image) != 0) {
      FreeImage(image);
      if (sourceOpen) stream.ops.Close(stream.handle);
      return -1;
    }
    MirrorImage(image);
  }
  if (!toDib) {
    if (sourceOpen) stream.ops.Close(stream.handle);
    return 0;
  }
  auto* header = static_cast<DibHeader*>(VX_ALLOC_ZEROED(sizeof(DibHeader)));
  void* bits = nullptr;
  // Called with forceCopy and force24 both 0, so 8-bit images stay 8-bit and may hand over their
  // own pixels (made == 0).
  const int made = (header && ExpandBlockCompressed(image) == 0)
                       ? ImageToDib(image, header, &bits, 0, 0)
                       : -1;
  if (made < 0) {
    FreeImage(image);
    if (header) FreeMemory(header);
    if (sourceOpen) stream.ops.Close(stream.handle);
    return -1;
  }
  // The bitmap rows now belong to the caller: either a new buffer (the image's pixels are
  // freed) or the image's own pixels (handed over).
  if (made == 1) FreeMemory(image->pixels);
  // Cleared in both cases, so image no longer owns the rows that bits now refers to.
  image->pixels = nullptr;
  if (dibHeader) {
    *dibHeader = header;
  } else {
    FreeMemory(header);
  }
  // A part the caller did not ask for is freed, so it cannot leak.
  if (dibData) {
    *dibData = bits;
  } else {
    FreeMemory(bits);
  }
  if (sourceOpen) stream.ops.Close(stream.handle);
  return 0;
}

// Returns -1 with nothing loaded when the main image fails. An alpha image that is missing or
// fails gives 1 with alphaImage zeroed, which includes mode 0 without a path.
int LoadImageWithAlpha(const ImageLoadParams* params, const char16_t* path, const void* data,
                       int32_t size, int fromMemory, const void* alphaData, int32_t alphaSize,
                       int alphaMode, int mirror, BaseImage* image, BaseImage* alphaImage) {
  std::memset(alphaImage, 0, sizeof(*alphaImage));
  if (LoadImageFile(params, path, data, size, fromMemory, 0, mirror, image, nullptr, nullptr) != 0) {
    return -1;
  }
  int loaded = -1;
  if (alphaMode == 0 && path) {
    char16_t alphaPath[1024];
    // A companion name that does not fit the 1024 units is treated as a missing alpha image.
    if (AlphaFileName(path, alphaPath, sizeof(alphaPath) / sizeof(alphaPath[0])) == 0) {
      loaded = LoadImageFile(params, alphaPath, nullptr, 0, 0, 0, mirror, alphaImage, nullptr, nullptr);
    }
  } else if (alphaMode == 1) {
    loaded = LoadImageFile(params, nullptr, alphaData, alphaSize, 1, 0, mirror, alphaImage, nullptr,
                           nullptr);
  }
  if (loaded != 0) {
    std::memset(alphaImage, 0, sizeof(*alphaImage));
    return 1;
  }
  return 0;
}

}  // namespace vx::image
