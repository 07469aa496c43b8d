// The device ring without a lock. Every position has one side that moves
// it: the writer stores ringWritten, and ringDropped when a full ring drops
// its oldest bytes; the reader stores ringTaken once it has copied bytes out,
// and ringClaim while it copies. The writer overwrites bytes the reader has
// not released only after it has dropped them and seen that the reader is
// not copying them; a reader that finds them dropped after it claimed them
// looks again from the new oldest byte. Each side stores before it looks at
// the other's store, with a full fence between the two, so at least one of
// the two sees the other (a store-then-load pair of single atomics is not
// enough where the platform or its emulator lets the load pass the store).
#include "alsa/kel_alsa_ring.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace {
// A read that finds the oldest bytes dropped while it claimed them looks
// again; each time, the writer has moved on by a write, so a few are plenty.
constexpr int kAttempts = 8;
}  // namespace

static uint64_t Oldest(const KelALSAContext *ctx) {
  return std::max(ctx->ringTaken.load(), ctx->ringDropped.load());
}

int KelALSARingHeld(const KelALSAContext *ctx) {
  const uint64_t oldest = Oldest(ctx);
  const uint64_t written = ctx->ringWritten.load();
  const uint64_t held = written > oldest ? written - oldest : 0;
  return static_cast<int>(std::min<uint64_t>(held, static_cast<uint64_t>(ctx->ringSize)));
}

int KelALSARingReadPos(const KelALSAContext *ctx) {
  return static_cast<int>(Oldest(ctx) % static_cast<uint64_t>(ctx->ringSize));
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

bool KelALSARingPut(KelALSAContext *ctx, const uint8_t *src, int bytes) {
  const uint64_t size = static_cast<uint64_t>(ctx->ringSize);
  const uint64_t start = ctx->ringWritten.load(std::memory_order_relaxed);
  const uint64_t end = start + static_cast<uint64_t>(bytes);
  const uint64_t taken = ctx->ringTaken.load();
  if (end > taken + size) {  // the new bytes go where the reader has not released
    const uint64_t oldest = std::max(taken, ctx->ringDropped.load(std::memory_order_relaxed));
    if (end > oldest + size) ctx->ringDropped.store(oldest + static_cast<uint64_t>(bytes));  // full
    // A read-modify-write, not a load: either the reader's claim comes
    // first and is seen here, or the reader's claim reads this write and so
    // sees the drop above. A plain load could pass the drop's store.
    const uint64_t claim = ctx->ringClaim.fetch_add(0);
    if (claim != kKelALSANoClaim && claim + size < end) return false;  // the reader is copying them
  }
  CopyIn(ctx, start, src, bytes);
  ctx->ringWritten.store(end, std::memory_order_release);
  return true;
}

int KelALSARingTake(KelALSAContext *ctx, uint8_t *dst, int bytes, int needHeld) {
  const uint64_t need = static_cast<uint64_t>(std::max(bytes, needHeld));
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const uint64_t oldest = Oldest(ctx);
    const uint64_t written = ctx->ringWritten.load(std::memory_order_acquire);
    if (written < oldest + need) return 0;
    ctx->ringClaim.exchange(oldest);  // read-modify-write: pairs with the writer's
    if (ctx->ringDropped.load() > oldest) {  // dropped while it was being claimed
      ctx->ringClaim.store(kKelALSANoClaim);
      continue;
    }
    CopyOut(ctx, oldest, dst, bytes);
    ctx->ringClaim.store(kKelALSANoClaim);
    ctx->ringTaken.store(oldest + static_cast<uint64_t>(bytes));
    return bytes;
  }
  return 0;
}

// Nothing is copied, so no claim is needed: a writer that drops the same
// bytes meanwhile only moves the oldest byte further on.
void KelALSARingSkip(KelALSAContext *ctx, int bytes) {
  const uint64_t oldest = Oldest(ctx);
  const uint64_t written = ctx->ringWritten.load(std::memory_order_acquire);
  if (bytes <= 0 || written <= oldest) return;
  ctx->ringTaken.store(oldest + std::min<uint64_t>(static_cast<uint64_t>(bytes), written - oldest));
}
