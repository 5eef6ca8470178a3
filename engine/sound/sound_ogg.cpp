// Ogg Vorbis through libvorbisfile, reading the converter's source through callbacks over
// its StreamOps. A gap in the stream (a lost or damaged page) is stepped over. A chained
// file is opened only when every link of it can be read (see LaterLinksReadable).
#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "sound/sound_convert.h"
#include "vexil.h"

namespace vx::sound {

struct OggState {
  OggVorbis_File file;
  files::StreamData source;
  int32_t open;
  int32_t bytesPerSample;
};

namespace {

constexpr int32_t kOggWorkBytes = 4096;
// ov_read reports a gap as a negative result; a stream that is nothing but gaps ends here.
constexpr int kMaxGapsPerFetch = 64;

size_t OggRead(void* buffer, size_t size, size_t count, void* source) {
  auto* s = static_cast<files::StreamData*>(source);
  if (size == 0 || count == 0) return 0;
  size_t got = s->ops.Read(buffer, size, count, s->handle);
  return got > count ? 0 : got;
}

int OggSeek(void* source, ogg_int64_t offset, int origin) {
  auto* s = static_cast<files::StreamData*>(source);
  return s->ops.Seek(s->handle, static_cast<int32_t>(offset), origin);
}

int OggClose(void*) { return 0; }

long OggTell(void* source) {
  auto* s = static_cast<files::StreamData*>(source);
  return s->ops.Tell(s->handle);
}

// The source from one offset to its end, as a file of its own.
struct SourceView {
  files::StreamData source;
  int32_t begin;
  int32_t size;
  int32_t at;
};

size_t ViewRead(void* buffer, size_t size, size_t count, void* view) {
  auto* v = static_cast<SourceView*>(view);
  if (size == 0 || count == 0) return 0;
  const size_t want = std::min(size * count, static_cast<size_t>(v->size - v->at));
  if (want == 0 || v->source.ops.Seek(v->source.handle, v->begin + v->at, files::kSeekSet) != 0) return 0;
  size_t got = v->source.ops.Read(buffer, 1, want, v->source.handle);
  if (got > want) return 0;
  v->at += static_cast<int32_t>(got);
  return got / size;
}

int ViewSeek(void* view, ogg_int64_t offset, int origin) {
  auto* v = static_cast<SourceView*>(view);
  const int64_t base = origin == files::kSeekCur ? v->at : origin == files::kSeekEnd ? v->size : 0;
  const int64_t target = base + offset;
  if (target < 0 || target > v->size) return -1;
  v->at = static_cast<int32_t>(target);
  return 0;
}

long ViewTell(void* view) { return static_cast<SourceView*>(view)->at; }

// Whether the link that begins at begin opens on its own: its opening pages and the three
// headers of its Vorbis stream, read by the same library function that reads them when the
// whole chain is opened.
bool LinkOpensAlone(const files::StreamData& source, int32_t begin, int32_t size) {
  SourceView view{source, begin, size - begin, 0};
  OggVorbis_File file;
  const bool opened = ov_test_callbacks(&view, &file, nullptr, 0, {ViewRead, ViewSeek, OggClose, ViewTell}) == 0;
  // After a failed test the library has cleared the file already; clearing again is harmless.
  ov_clear(&file);
  return opened;
}

// libvorbisfile's seekable open finds the links of a chained file one after another and reads
// the headers of each; when a link after the first cannot be read, the open fails and keeps
// the list of serial numbers it had gathered for that link (and, further down the chain, that
// link's headers) for good, a leak no ov_clear reaches. So before that open, every later link
// the open would read is opened here on its own, and a file with one that does not open is
// declined, as the open would decline it. The links are found as the open finds them: a link
// runs while its pages carry a serial number of its opening pages, and the first page of any
// other serial number begins the next. The open reads links only up to the first one whose
// serial numbers include the last page's (it takes the rest of the file for that link).
// The source is left where it was.
bool LaterLinksReadable(const files::StreamData& s) {
  constexpr long kChunk = 65536;
  struct Link {
    int32_t begin;
    std::vector<long> serials;
  };
  const int32_t resume = s.ops.Tell(s.handle);
  s.ops.Seek(s.handle, 0, files::kSeekEnd);
  const int32_t size = s.ops.Tell(s.handle);
  s.ops.Seek(s.handle, 0, files::kSeekSet);

  std::vector<Link> links;
  bool opening = false;  // still among the opening pages of the last link
  long lastSerial = 0;
  ogg_sync_state sync;
  ogg_sync_init(&sync);
  int64_t offset = 0;  // where the next page the sync hands out begins
  for (;;) {
    ogg_page page;
    const long n = ogg_sync_pageseek(&sync, &page);
    if (n < 0) {
      offset -= n;
      continue;
    }
    if (n == 0) {
      char* buffer = ogg_sync_buffer(&sync, kChunk);
      const size_t got = buffer ? s.ops.Read(buffer, 1, kChunk, s.handle) : 0;
      if (got == 0 || got > static_cast<size_t>(kChunk)) break;
      ogg_sync_wrote(&sync, static_cast<long>(got));
      continue;
    }
    const int32_t at = static_cast<int32_t>(offset);
    offset += n;
    const long serial = ogg_page_serialno(&page);
    const bool bos = ogg_page_bos(&page) != 0;
    lastSerial = serial;
    if (links.empty()) {
      links.push_back(Link{at, {serial}});
      opening = bos;
      continue;
    }
    std::vector<long>& serials = links.back().serials;
    const bool known = std::find(serials.begin(), serials.end(), serial) != serials.end();
    if (opening && bos && !known) {
      serials.push_back(serial);
      continue;
    }
    opening = false;
    if (known) continue;
    links.push_back(Link{at, {serial}});
    opening = bos;
  }
  ogg_sync_clear(&sync);

  bool readable = true;
  for (size_t i = 0; i < links.size(); ++i) {
    if (i > 0 && !LinkOpensAlone(s, links[i].begin, size)) {
      readable = false;
      break;
    }
    const std::vector<long>& serials = links[i].serials;
    if (std::find(serials.begin(), serials.end(), lastSerial) != serials.end()) break;
  }
  s.ops.Seek(s.handle, resume < 0 ? 0 : resume, files::kSeekSet);
  return readable;
}

// Declines the file: the file state is cleared on every way out once the library has seen it
// (harmless when the library has cleared it itself after a failed open).
int DeclineOgg(OggState* state) {
  ov_clear(&state->file);
  FreeMemory(state);
  return -1;
}

bool PlayableInfo(const vorbis_info* info) {
  return info && info->channels >= 1 && info->channels <= 2 && info->rate >= static_cast<long>(dsound::DSBFREQUENCY_MIN) &&
         info->rate <= static_cast<long>(dsound::DSBFREQUENCY_MAX);
}

}  // namespace

int SetupOggReader(SoundConverter* c) {
  auto* state = static_cast<OggState*>(VX_ALLOC_ZEROED(sizeof(OggState)));
  if (!state) return -1;
  state->source = c->source;
  state->bytesPerSample = c->oggBytesPerSample == 1 ? 1 : 2;
  ov_callbacks callbacks = {OggRead, OggSeek, OggClose, OggTell};
  // The open in its two steps: the first link's headers, then (after the other links have
  // been looked at) the whole file with its links and lengths.
  if (ov_test_callbacks(&state->source, &state->file, nullptr, 0, callbacks) != 0) return DeclineOgg(state);
  if (!PlayableInfo(ov_info(&state->file, -1)) || !LaterLinksReadable(c->source) || ov_test_open(&state->file) != 0)
    return DeclineOgg(state);
  state->open = 1;
  vorbis_info* info = ov_info(&state->file, -1);
  ogg_int64_t total = ov_pcm_total(&state->file, -1);
  const int32_t bps = state->bytesPerSample;
  if (!PlayableInfo(info) || total <= 0 || total * info->channels * bps > 0x7fffffff) return DeclineOgg(state);
  WAVEFORMATEX& out = c->outputFormat;
  out.wFormatTag = dsound::WAVE_FORMAT_PCM;
  out.nChannels = static_cast<uint16_t>(info->channels);
  out.nSamplesPerSec = static_cast<uint32_t>(info->rate);
  out.wBitsPerSample = static_cast<uint16_t>(bps * 8);
  out.nBlockAlign = static_cast<uint16_t>(info->channels * bps);
  out.nAvgBytesPerSec = out.nBlockAlign * out.nSamplesPerSec;
  out.cbSize = 0;
  c->ogg = state;
  c->workSize = kOggWorkBytes;
  c->dataSize = static_cast<int32_t>(total * info->channels * bps);
  c->decoderKind = kDecoderOgg;
  return 0;
}

bool FetchOggBlock(SoundConverter* c) {
  OggState* s = c->ogg;
  const int32_t bps = s->bytesPerSample;
  const int32_t block = c->outputFormat.nBlockAlign;
  for (int gaps = 0; gaps < kMaxGapsPerFetch;) {
    int section = 0;
    long got = ov_read(&s->file, reinterpret_cast<char*>(c->work), c->workSize, 0, bps, bps == 1 ? 0 : 1, &section);
    if (got == OV_HOLE) {
      ++gaps;
      continue;
    }
    if (got <= 0) return false;
    // Whole frames only (a chained stream with a different channel count is cut short).
    got -= got % block;
    if (got <= 0) return false;
    c->workAvailable = static_cast<int32_t>(got);
    return true;
  }
  return false;
}

void SeekOgg(SoundConverter* c, int32_t frame) {
  ov_pcm_seek(&c->ogg->file, frame);
  c->workAvailable = 0;
  c->workOffset = 0;
  c->outputPosition = frame * c->outputFormat.nBlockAlign;
}

void EndOggReader(SoundConverter* c) {
  if (!c->ogg) return;
  if (c->ogg->open) ov_clear(&c->ogg->file);
  FreeMemory(c->ogg);
  c->ogg = nullptr;
}

}  // namespace vx::sound
