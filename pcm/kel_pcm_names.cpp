// Worker names, and the names in use with the cards they serve.
#include "pcm/kel_pcm_names.h"

#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <new>

namespace {

// Which cards each worker name serves: "<stem>\n<suffix>", the stem being
// the card name (for a loop, the two card names with a line break between).
// Keys and values are the library's own types, so that no instance of the
// standard library's templates is exported.
struct WorkerName {
  char text[kWorkerNameSize];
  bool operator<(const WorkerName &other) const { return strncmp(text, other.text, sizeof(text)) < 0; }
};

struct ServedCards {
  char text[2 * kWorkerNameSize + 8];
  bool operator==(const ServedCards &other) const { return strncmp(text, other.text, sizeof(text)) == 0; }
};

std::map<WorkerName, ServedCards> &NamesInUse() {
  static auto *names = new std::map<WorkerName, ServedCards>();  // never destroyed: workers outlive exit
  return *names;
}

WorkerName KeyOf(const char *name) {
  WorkerName key{};
  snprintf(key.text, sizeof(key.text), "%s", name);
  return key;
}

pthread_mutex_t namesMutex = PTHREAD_MUTEX_INITIALIZER;

uint32_t Fnv1a(const char *text, uint32_t salt) {
  uint32_t hash = 2166136261u;
  for (const char *c = text; *c != '\0'; ++c) hash = (hash ^ static_cast<uint8_t>(*c)) * 16777619u;
  for (; salt != 0; salt >>= 8) hash = (hash ^ (salt & 0xffu)) * 16777619u;
  return hash;
}

// "<stem>_<suffix>", cut to 31 when longer as long as the whole stem and the
// suffix's first letter remain; a stem of 30 characters or more (or any name
// taken by another card, `salt` above 0) keeps its first characters, then
// "~", six hex digits of a hash of the whole name, and "_<suffix>".
void ComposeName(const char *stem, const char *suffix, uint32_t salt, char name[kWorkerNameSize]) {
  char full[2 * kWorkerNameSize + 8];
  const int length = snprintf(full, sizeof(full), "%s_%s", stem, suffix);
  const int stemLength = static_cast<int>(strlen(stem));
  memset(name, 0, kWorkerNameSize);
  if (salt == 0 && length >= 0 && stemLength + 2 <= kCardNameMax) {
    memcpy(name, full, static_cast<size_t>(length < kCardNameMax ? length : kCardNameMax));
    return;
  }
  const int keep = kCardNameMax - 7 - 1 - static_cast<int>(strlen(suffix));
  snprintf(name, kWorkerNameSize, "%.*s~%06x_%s", keep, stem, static_cast<unsigned>(Fnv1a(full, salt) & 0xffffffu),
           suffix);
}

// The first name, from the plain one on, that no other cards hold; it is
// then held for these cards. Out of memory, the plain name is used as it is.
void UniqueName(const char *stem, const char *identity, const char *suffix, char name[kWorkerNameSize]) {
  pthread_mutex_lock(&namesMutex);
  try {
    ServedCards cards{};
    snprintf(cards.text, sizeof(cards.text), "%s\n%s", identity, suffix);
    for (uint32_t salt = 0;; ++salt) {
      ComposeName(stem, suffix, salt, name);
      auto found = NamesInUse().find(KeyOf(name));
      if (found == NamesInUse().end()) {
        NamesInUse().emplace(KeyOf(name), cards);
        break;
      }
      if (found->second == cards) break;
    }
  } catch (const std::bad_alloc &) {
    ComposeName(stem, suffix, 0, name);
  }
  pthread_mutex_unlock(&namesMutex);
}

}  // namespace

void KelPCMDirectionWorkerName(const KelPCMFormat *b, const char *suffix, char name[kWorkerNameSize]) {
  char card[kWorkerNameSize];
  snprintf(card, sizeof(card), "%.31s", b->cardname);
  UniqueName(card, card, suffix, name);
}

void KelPCMWorkerName(const KelPCMConfig *cfg, char name[kWorkerNameSize]) {
  if (cfg->playMode & KELPCM_LOOP) {
    char stem[2 * kWorkerNameSize];
    char cards[2 * kWorkerNameSize];
    snprintf(stem, sizeof(stem), "%.31s_%.31s", cfg->capture.cardname, cfg->playback.cardname);
    snprintf(cards, sizeof(cards), "%.31s\n%.31s", cfg->capture.cardname, cfg->playback.cardname);
    UniqueName(stem, cards, "loop", name);
  } else if (cfg->playMode & KELPCM_PLAYBACK) {
    KelPCMDirectionWorkerName(&cfg->playback, "ply", name);
  } else if (cfg->playMode & KELPCM_CAPTURE) {
    KelPCMDirectionWorkerName(&cfg->capture, "cap", name);
  } else {
    memset(name, 0, kWorkerNameSize);
  }
}

void KelPCMForgetWorkerName(const char *name) {
  if (name == nullptr) return;
  pthread_mutex_lock(&namesMutex);
  try {
    NamesInUse().erase(KeyOf(name));
  } catch (const std::bad_alloc &) {
    // Kept: the name stays with its cards.
  }
  pthread_mutex_unlock(&namesMutex);
}
