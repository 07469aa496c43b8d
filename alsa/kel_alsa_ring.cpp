// The device ring without a lock. The writer alone moves ringWritten; the
// reader moves ringTaken once it has copied the bytes out, and the writer
// moves it too, but only to drop the oldest bytes of a full ring. Both move
// ringTaken by compare-and-swap, so a read and a drop never both have the
// same bytes. Before it copies, the reader says where from (ringClaim); a
// writer that has just dropped those very bytes gives them back rather than
// overwrite them under the reader's copy.
#include "alsa/kel_alsa_ring.h"

#include <algorithm>
#include <cstring>

namespace {
// A call that finds the other side moving ringTaken at the same moment looks
// again; each such retry means the other side got on, so a few are plenty.
constexpr int kAttempts = 8;
}  // namespace

int KelALSARingHeld(const KelALSAContext *ctx) {
  const uint64_t taken = ctx->ringTaken.load();
  const uint64_t written = ctx->ringWritten.load();
  const uint64_t held = written > taken ? written - taken : 0;
  return static_cast<int>(std::min<uint64_t>(held, static_cast<uint64_t>(ctx->ringSize)));
}

int KelALSARingReadPos(const KelALSAContext *ctx) {
  return static_cast<int>(ctx->ringTaken.load() % static_cast<uint64_t>(ctx->ringSize));
}

static int Offset(const KelALSAContext *ctx, uint64_t position) {
  return static_cast<int>(position % static_cast<uint64_t>(ctx->ringSize));
}

static void CopyOut(const KelALSAContext *ctx, uint64_t from, uint8_t *dst, int bytes) {
  const int at = Offset(ctx, from);
  const int first = std::min(bytes, ctx->ringSize - at);
  memcpy(dst, ctx->ringBuffer + at, first);
  memcpy(dst + first, ctx->ringBuffer, bytes - first);
}

static void CopyIn(KelALSAContext *ctx, uint64_t to, const uint8_t *src, int bytes) {
  const int at = Offset(ctx, to);
  const int first = std::min(bytes, ctx->ringSize - at);
  memcpy(ctx->ringBuffer + at, src, first);
  memcpy(ctx->ringBuffer, src + first, bytes - first);
}

// Whether the reader may be copying out bytes in [from, to).
static bool ReaderCopies(const KelALSAContext *ctx, uint64_t from, uint64_t to) {
  const uint64_t claim = ctx->ringClaim.load();
  return claim != kKelALSANoClaim && claim >= from && claim < to;
}

bool KelALSARingPut(KelALSAContext *ctx, const uint8_t *src, int bytes) {
  const uint64_t start = ctx->ringWritten.load(std::memory_order_relaxed);
  const uint64_t end = start + static_cast<uint64_t>(bytes);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    uint64_t taken = ctx->ringTaken.load();
    if (end - taken > static_cast<uint64_t>(ctx->ringSize)) {
      const uint64_t dropped = taken + static_cast<uint64_t>(bytes);
      if (!ctx->ringTaken.compare_exchange_strong(taken, dropped)) continue;  // the reader took some
      if (ReaderCopies(ctx, taken, dropped)) {
        uint64_t expected = dropped;
        if (ctx->ringTaken.compare_exchange_strong(expected, taken)) return false;
        continue;  // the reader had given them up and moved on: the drop stands
      }
    }
    CopyIn(ctx, start, src, bytes);
    ctx->ringWritten.store(end, std::memory_order_release);
    return true;
  }
  return false;
}

int KelALSARingTake(KelALSAContext *ctx, uint8_t *dst, int bytes, int needHeld) {
  const uint64_t need = static_cast<uint64_t>(std::max(bytes, needHeld));
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    uint64_t taken = ctx->ringTaken.load();
    const uint64_t written = ctx->ringWritten.load(std::memory_order_acquire);
    if (written < taken + need) return 0;
    ctx->ringClaim.store(taken);
    bool mine = false;
    if (ctx->ringTaken.load() == taken) {  // not dropped between the look and the claim
      CopyOut(ctx, taken, dst, bytes);
      mine = ctx->ringTaken.compare_exchange_strong(taken, taken + static_cast<uint64_t>(bytes));
    }
    ctx->ringClaim.store(kKelALSANoClaim);
    if (mine) return bytes;
  }
  return 0;
}
