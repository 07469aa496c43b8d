// The life of a stream as one table: its stage, what happens to it, and
// what that makes of it. Every change of a stream's stage goes through the
// table, under the registry's lock; the action it names is then carried out
// by whoever applied the event, outside the lock. Not exported.
#pragma once

#include <cstdint>

enum class KelStreamStage : uint8_t {
  kMade,       // made by its creator, handed to no worker
  kHanded,     // handed to a worker; its play message is on the way
  kAbandoned,  // handed, and its pause was asked before the worker played it
  kOpen,       // in the open-stream list, pumped by its worker
  kPausing,    // open, and its pause was asked
  kRefused,    // refused by its request or its worker: holds no buffer, waits for its pause
  kClosing,    // being released by whoever applied the event
  kReleased,   // released; the record is kept for the status query
};
constexpr int kStreamStages = 8;

enum class KelStreamEvent : uint8_t {
  kHanded,           // a request hands it to a worker
  kPlayed,           // its worker's play callback
  kRefused,          // its worker is busy, or its card is in use
  kPauseAsked,       // a pause request (or a pause delivered to a worker that is not its own)
  kPauseDone,        // its own worker's pause callback
  kContinueInPause,  // its chain's continue reached the worker after a pause for another stream
  kWorkerStopped,    // its worker stops, or was never there
  kReleased,         // whoever closed it is done
};
constexpr int kStreamEvents = 8;

enum class KelStreamAction : uint8_t {
  kNone,          // nothing to do: the event does not concern the stream in this stage
  kPostPause,     // post a pause message to its worker
  kOpen,          // open its devices and start its chain
  kResume,        // already open: start its chain again, nothing is reopened
  kDrop,          // free its buffers and its loop pipe end, keep the record
  kCloseAndFree,  // leave the list, close devices and converters, free the buffers
  kFreeUnplayed,  // free the buffers and the loop pipe end of a stream never opened
  kRetain,        // keep the record for the status query
};

struct KelStreamStep {
  KelStreamStage next;
  KelStreamAction action;
};

KelStreamStep KelStreamTransition(KelStreamStage stage, KelStreamEvent event);

const char *KelStreamStageName(KelStreamStage stage);
const char *KelStreamEventName(KelStreamEvent event);
