#include "pcm/kel_pcm_catchup.h"

#include <algorithm>

#include "pcm/kel_pcm_internal.h"
#include "pcm/kel_pcm_record.h"
#include "pcm/kel_pcm_ring.h"

namespace {

// Only a stream that plays and does not capture: a capture step brought
// forward would find no chunk from its card.
bool CanCatchUp(const KelPCM *s) {
  return (s->playMode & KELPCM_PLAYBACK) != 0 && (s->playMode & KELPCM_CAPTURE) == 0 &&
         s->playback.hctx != nullptr;
}

// Whether the source has the next chunk now: callbacks are asked, a ring
// must hold a whole one, or the early step would play silence.
bool SourceHasAChunk(KelPCM *s) {
  if (s->pcmOps != nullptr && s->pcmOps->inputData != nullptr) return true;
  return KelPCMRingHeld(s, KELPCM_PLAYBACK) >= s->playback.bufferSize;
}

int DeviceRate(const KelPCMFormat &b) { return b.reSampleRate != 0 ? b.reSampleRate : b.sampleRate; }

// More than this is not chased: a source that could not hand over early
// for so long has let the moment pass.
constexpr int32_t kMostOwedUs = 1000000;

}  // namespace

int64_t KelPCMCatchUpAheadUs(KelPCM *s) {
  KelPCMRecord *r = const_cast<KelPCMRecord *>(KelRecordOf(s));
  KelPCMCatchUp &c = r->catchUp;
  // The grid's anchor, worked out after this, takes up a new run there;
  // the lost time was given up with the old one.
  if (r->clock.runBase != s->baseTimeUs) {
    c.owedUs = 0;
    c.aheadUs = 0;
  }
  if (!CanCatchUp(s) || r->device == nullptr || r->device->probe == nullptr) return c.aheadUs;
  KelPCMDeviceFigures figures;
  r->device->probe(s->playback.hctx, &figures);
  const uint32_t lost = static_cast<uint32_t>(figures.lostFrames) - c.lostSeen;
  c.lostSeen = static_cast<uint32_t>(figures.lostFrames);
  if (lost > 0 && DeviceRate(s->playback) > 0) {
    const int64_t owed = c.owedUs + static_cast<int64_t>(lost) * 1000000 / DeviceRate(s->playback);
    c.owedUs = static_cast<int32_t>(std::min<int64_t>(owed, kMostOwedUs));
  }
  if (c.owedUs > 0 && SourceHasAChunk(s)) {
    const int32_t step = std::min<int32_t>(c.owedUs, static_cast<int32_t>(kChunkPeriodUs));
    c.aheadUs += step;
    c.owedUs -= step;
  }
  return c.aheadUs;
}
