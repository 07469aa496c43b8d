// The stream life table: stage × event → next stage and action.
#include "pcm/kel_pcm_lifecycle.h"

namespace {

using S = KelStreamStage;
using A = KelStreamAction;

constexpr KelStreamStep Stay(S stage) { return {stage, A::kNone}; }
constexpr KelStreamStep Go(S stage, A action) { return {stage, action}; }

// Columns in event order: handed, played, refused, pause asked, pause done,
// continue in pause, worker stopped, released.
constexpr KelStreamStep kTable[kStreamStages][kStreamEvents] = {
    // made: a direct play message opens it; any pause releases it.
    {Go(S::kHanded, A::kNone), Go(S::kOpen, A::kOpen), Go(S::kRefused, A::kDrop),
     Go(S::kClosing, A::kFreeUnplayed), Go(S::kClosing, A::kFreeUnplayed), Stay(S::kMade), Stay(S::kMade),
     Stay(S::kMade)},
    // handed: a pause that reaches it before its play goes to its worker,
    // which then never opens it.
    {Stay(S::kHanded), Go(S::kOpen, A::kOpen), Go(S::kRefused, A::kDrop), Go(S::kAbandoned, A::kPostPause),
     Go(S::kAbandoned, A::kPostPause), Stay(S::kHanded), Go(S::kClosing, A::kFreeUnplayed), Stay(S::kHanded)},
    // abandoned: whichever comes first, its play or its pause, releases it.
    {Stay(S::kAbandoned), Go(S::kClosing, A::kFreeUnplayed), Go(S::kClosing, A::kFreeUnplayed),
     Stay(S::kAbandoned), Go(S::kClosing, A::kFreeUnplayed), Stay(S::kAbandoned),
     Go(S::kClosing, A::kFreeUnplayed), Stay(S::kAbandoned)},
    // open: only its own worker's pause closes it; a continue after a pause
    // for another stream starts its chain again.
    {Stay(S::kOpen), Go(S::kOpen, A::kResume), Stay(S::kOpen), Go(S::kPausing, A::kPostPause),
     Go(S::kClosing, A::kCloseAndFree), Go(S::kOpen, A::kResume), Go(S::kClosing, A::kCloseAndFree),
     Stay(S::kOpen)},
    // pausing: its pause is on the way; its worker closes it at the first
    // chance.
    {Stay(S::kPausing), Go(S::kPausing, A::kResume), Stay(S::kPausing), Stay(S::kPausing),
     Go(S::kClosing, A::kCloseAndFree), Go(S::kClosing, A::kCloseAndFree), Go(S::kClosing, A::kCloseAndFree),
     Stay(S::kPausing)},
    // refused: the framework's own pause after a refused play leaves it for
    // the application, which learns of the refusal from the status query;
    // the application's pause or a stop of its worker releases it.
    {Stay(S::kRefused), Stay(S::kRefused), Stay(S::kRefused), Go(S::kClosing, A::kFreeUnplayed),
     Stay(S::kRefused), Stay(S::kRefused), Go(S::kClosing, A::kFreeUnplayed), Stay(S::kRefused)},
    // closing: one releaser at a time.
    {Stay(S::kClosing), Stay(S::kClosing), Stay(S::kClosing), Stay(S::kClosing), Stay(S::kClosing),
     Stay(S::kClosing), Stay(S::kClosing), Go(S::kReleased, A::kRetain)},
    // released: nothing reaches it any more.
    {Stay(S::kReleased), Stay(S::kReleased), Stay(S::kReleased), Stay(S::kReleased), Stay(S::kReleased),
     Stay(S::kReleased), Stay(S::kReleased), Stay(S::kReleased)},
};

const char *const kStageNames[kStreamStages] = {"made",    "handed",  "abandoned", "open",
                                                "pausing", "refused", "closing",   "released"};
const char *const kEventNames[kStreamEvents] = {"handed",     "played",           "refused",        "pause asked",
                                                "pause done", "continue in pause", "worker stopped", "released"};

}  // namespace

KelStreamStep KelStreamTransition(KelStreamStage stage, KelStreamEvent event) {
  return kTable[static_cast<int>(stage)][static_cast<int>(event)];
}

const char *KelStreamStageName(KelStreamStage stage) { return kStageNames[static_cast<int>(stage)]; }

const char *KelStreamEventName(KelStreamEvent event) { return kEventNames[static_cast<int>(event)]; }
