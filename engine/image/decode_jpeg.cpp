// JPEG through libjpeg: a source manager over the StreamData with a 4096-byte buffer that
// ends truncated data with a fake end-of-image marker, an error exit that long-jumps back,
// and gray or blue-green-red results.
#include <cstdio>  // jpeglib.h needs FILE and size_t first

#include <jpeglib.h>
#include <jerror.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>

#include "image/decode_stream.h"
#include "image/image_internal.h"
#include "image/image_load.h"
#include "vexil.h"

namespace vx::image {

namespace {

constexpr size_t kSourceBufferSize = 4096;
// A JPEG may be truncated and still decode, so its size is bounded by a generous ratio to
// the bytes present rather than by the data it should hold.
constexpr int64_t kMaxJpegRatio = 2048;
constexpr int64_t kJpegSlack = int64_t{1} << 20;
// A progressive file may revisit every coefficient of every block in scan after scan, a few
// bytes each. The usual scan scripts touch each coefficient three times at most; beyond
// four times the image's coefficients the file is refused before the scan is decoded.
constexpr int64_t kMaxCoefficientPasses = 4;
// libjpeg's own working memory, apart from the decoded rows: a progressive image keeps all
// its coefficients, 128 bytes a block. With no backing store configured, libjpeg fails
// cleanly past this instead of allocating.
constexpr long kMaxWorkingMemory = 96L << 20;

struct ErrorManager {
  jpeg_error_mgr base;
  jmp_buf jump;
};

struct SourceManager {
  jpeg_source_mgr base;
  StreamData* stream;
  int64_t remaining;
  bool startOfFile;
  JOCTET* buffer;
};

void ErrorExit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->output_message)(cinfo);
  longjmp(err->jump, 1);
}

// libjpeg's messages go nowhere: a failed recognition is the normal case for other formats.
void SilentOutput(j_common_ptr) {}

void InitSource(j_decompress_ptr cinfo) {
  reinterpret_cast<SourceManager*>(cinfo->src)->startOfFile = true;
}

boolean FillInputBuffer(j_decompress_ptr cinfo) {
  auto* src = reinterpret_cast<SourceManager*>(cinfo->src);
  size_t want = src->remaining < static_cast<int64_t>(kSourceBufferSize)
                    ? static_cast<size_t>(std::max<int64_t>(src->remaining, 0))
                    : kSourceBufferSize;
  size_t got = want > 0 ? src->stream->ops.Read(src->buffer, 1, want, src->stream->handle) : 0;
  src->remaining -= static_cast<int64_t>(got);
  if (got == 0) {
    if (src->startOfFile) {
      cinfo->err->msg_code = JERR_INPUT_EMPTY;
      (*cinfo->err->error_exit)(reinterpret_cast<j_common_ptr>(cinfo));
    }
    cinfo->err->msg_code = JWRN_JPEG_EOF;
    (*cinfo->err->emit_message)(reinterpret_cast<j_common_ptr>(cinfo), -1);
    src->buffer[0] = 0xFF;
    src->buffer[1] = JPEG_EOI;
    got = 2;
  }
  src->base.next_input_byte = src->buffer;
  src->base.bytes_in_buffer = got;
  src->startOfFile = false;
  return TRUE;
}

void SkipInputData(j_decompress_ptr cinfo, long count) {
  auto* src = reinterpret_cast<SourceManager*>(cinfo->src);
  if (count <= 0) return;
  while (count > static_cast<long>(src->base.bytes_in_buffer)) {
    count -= static_cast<long>(src->base.bytes_in_buffer);
    FillInputBuffer(cinfo);
  }
  src->base.next_input_byte += count;
  src->base.bytes_in_buffer -= static_cast<size_t>(count);
}

void TermSource(j_decompress_ptr) {}

// Counts, scan by scan, the coefficients the decoder will visit. libjpeg calls the monitor
// between units of input, so a new scan is seen after its header and before its data.
struct ScanBudget {
  jpeg_progress_mgr base;
  int scan;
  int64_t spent;
  int64_t limit;
};

void CountScan(j_common_ptr common) {
  auto* cinfo = reinterpret_cast<j_decompress_ptr>(common);
  auto* budget = reinterpret_cast<ScanBudget*>(cinfo->progress);
  if (cinfo->input_scan_number == budget->scan) return;
  budget->scan = cinfo->input_scan_number;
  int64_t blocks = 0;
  for (int i = 0; i < cinfo->comps_in_scan; ++i) {
    blocks += static_cast<int64_t>(cinfo->cur_comp_info[i]->width_in_blocks) *
              cinfo->cur_comp_info[i]->height_in_blocks;
  }
  budget->spent += blocks * (cinfo->Se - cinfo->Ss + 1);
  if (budget->spent > budget->limit) ERREXIT(cinfo, JERR_IMAGE_TOO_BIG);
}

}  // namespace

int DecodeJpeg(StreamData* stream, BaseImage* image) {
  // libjpeg refuses anything that does not start with the start-of-image marker; checking
  // those two bytes first spares other formats the decompressor's set-up.
  const int64_t length = StreamRemaining(stream);
  uint8_t soi[2];
  if (length < 2 || !ReadExact(stream, soi, 2) || soi[0] != 0xFF || soi[1] != 0xD8) return -1;
  if (!StreamSeekTo(stream, 0)) return -1;

  jpeg_decompress_struct cinfo;
  ErrorManager err;
  cinfo.err = jpeg_std_error(&err.base);
  err.base.error_exit = ErrorExit;
  err.base.output_message = SilentOutput;
  void* volatile pixels = nullptr;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    if (pixels) FreeMemory(pixels);
    std::memset(image, 0, sizeof(*image));
    return -1;
  }
  jpeg_create_decompress(&cinfo);
  cinfo.mem->max_memory_to_use = kMaxWorkingMemory;
  auto* src = static_cast<SourceManager*>((*cinfo.mem->alloc_small)(
      reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_PERMANENT, sizeof(SourceManager)));
  src->buffer = static_cast<JOCTET*>((*cinfo.mem->alloc_small)(
      reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_PERMANENT, kSourceBufferSize));
  src->stream = stream;
  src->remaining = length;
  src->startOfFile = true;
  src->base.init_source = InitSource;
  src->base.fill_input_buffer = FillInputBuffer;
  src->base.skip_input_data = SkipInputData;
  src->base.resync_to_restart = jpeg_resync_to_restart;
  src->base.term_source = TermSource;
  src->base.bytes_in_buffer = 0;
  src->base.next_input_byte = nullptr;
  cinfo.src = &src->base;

  jpeg_read_header(&cinfo, TRUE);
  const bool threeComponents = cinfo.num_components == 3;
  if (cinfo.num_components != 1 && !threeComponents) {
    ERREXIT(&cinfo, JERR_CONVERSION_NOTIMPL);  // CMYK and other spaces are not read
  }
#ifdef JCS_EXTENSIONS
  // Blue, green, red straight from the colour converter: the same bytes as swapping the
  // red and blue samples of every row afterwards.
  if (threeComponents) cinfo.out_color_space = JCS_EXT_BGR;
#endif
  jpeg_calc_output_dimensions(&cinfo);
  const int64_t rowBytes = static_cast<int64_t>(cinfo.output_width) * cinfo.output_components;
  if (!PixelCountFits(cinfo.output_width, cinfo.output_height, cinfo.output_components,
                      kMaxJpegRatio * length + kJpegSlack) ||
      rowBytes > INT32_MAX) {
    ERREXIT(&cinfo, JERR_IMAGE_TOO_BIG);
  }
  ScanBudget budget{};
  budget.base.progress_monitor = CountScan;
  budget.scan = -1;
  for (int i = 0; i < cinfo.num_components; ++i) {
    budget.limit += static_cast<int64_t>(cinfo.comp_info[i].width_in_blocks) * cinfo.comp_info[i].height_in_blocks;
  }
  budget.limit *= DCTSIZE2 * kMaxCoefficientPasses;
  cinfo.progress = &budget.base;
  jpeg_start_decompress(&cinfo);
  const size_t total = static_cast<size_t>(rowBytes) * cinfo.output_height;
  pixels = VX_ALLOC(total);
  if (!pixels) ERREXIT(&cinfo, JERR_OUT_OF_MEMORY);
  auto* out = static_cast<uint8_t*>(pixels);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out + static_cast<size_t>(cinfo.output_scanline) * rowBytes;
    if (jpeg_read_scanlines(&cinfo, &row, 1) != 1) ERREXIT(&cinfo, JERR_INPUT_EOF);
#ifndef JCS_EXTENSIONS
    if (threeComponents) {
      for (JDIMENSION x = 0; x < cinfo.output_width; ++x) std::swap(row[x * 3], row[x * 3 + 2]);
    }
#endif
  }
  jpeg_finish_decompress(&cinfo);
  ColorData cd;
  if (cinfo.output_components == 1) {
    MakeGrayFormat(&cd);
  } else {
    MakeRgb24Format(&cd);
  }
  image->colorData = cd;
  image->width = static_cast<int32_t>(cinfo.output_width);
  image->height = static_cast<int32_t>(cinfo.output_height);
  image->pitch = static_cast<int32_t>(rowBytes);
  image->pixels = pixels;
  image->mipMapCount = 0;
  jpeg_destroy_decompress(&cinfo);
  return 0;
}

}  // namespace vx::image
