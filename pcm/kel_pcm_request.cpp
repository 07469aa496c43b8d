// The request interface: description checks, worker names, play and pause
// requests for one worker or two, and worker start and stop.
#include <alsa/asoundlib.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "kel_pcm.h"
#include "kel_thread.h"
#include "pcm/kel_pcm_internal.h"
#include "pcm/kel_pcm_names.h"
#include "pcm/kel_pcm_registry.h"
#include "pcm/kel_pcm_release.h"
#include "time/kel_log.h"

KEL_DEFINE_LOG()

static constexpr int kStopWaitMs = 5000;

static bool KelIsRate(int32_t rate) { return rate == 8000 || rate == 16000 || rate == 24000 || rate == 48000; }

static bool KelIsChannels(int32_t channels) { return channels == 1 || channels == 2; }

// The stages scale and resample host-order signed 16-bit samples and every
// card is driven with S16_LE, so any other sample format would play as noise.
static bool KelIsCarriedFormat(int32_t format) {
  if (format == SND_PCM_FORMAT_S16_LE) return true;
  // alsa-lib indexes its table of names with the code: only codes it has.
  const bool named = format >= 0 && format <= SND_PCM_FORMAT_LAST;
  const char *name = named ? snd_pcm_format_name(static_cast<snd_pcm_format_t>(format)) : nullptr;
  LOG_ERR_AS("KelCheckKelPCMFormat", "sample format %s (%d) is not carried: streams are S16_LE (%d) end to end", name ? name : "unknown", format,
          SND_PCM_FORMAT_S16_LE);
  return false;
}

static int KelCheckKelPCMFormat(const KelPCMFormat *b) {
  if (!KelIsRate(b->sampleRate) || !KelIsChannels(b->channels) || b->format == 0) return -EINVAL;
  if (b->reSampleRate != 0 && (!KelIsRate(b->reSampleRate) || !KelIsChannels(b->reChannels) || b->reFormat == 0)) {
    return -EINVAL;
  }
  if (b->cardname[0] == '\0') return -EINVAL;
  if (!KelIsCarriedFormat(b->format)) return -EINVAL;
  if (b->reSampleRate != 0 && !KelIsCarriedFormat(b->reFormat)) return -EINVAL;
  return 0;
}

static int KelCheckKelPCMFormatStruct(const KelPCMConfig *cfg) {
  if (cfg == nullptr) return -EINVAL;
  int ret = -EINVAL;
  if (cfg->capture.sampleRate != 0) {
    ret = KelCheckKelPCMFormat(&cfg->capture);
    if (ret != 0) {
      LOG_ERR("CAPTURE FORMAT ERROR.");
      KElKelPCMFormatPrint(&cfg->capture);
      return ret;
    }
  }
  if (cfg->playback.sampleRate != 0) {
    ret = KelCheckKelPCMFormat(&cfg->playback);
    if (ret != 0) {
      LOG_ERR("PLAYBACK FORMAT ERROR.");
      KElKelPCMFormatPrint(&cfg->playback);
      return ret;
    }
  }
  return ret;
}

// Hands a made stream to its worker. A worker that already has a stream
// refuses it at once: the handle then stays refused, holding no buffer,
// until its pause or a stop of that worker. A stream no worker will ever
// run is released, and the result is then null.
// *err: 0, or why the stream does not play: -EBUSY (refused: the worker
// has a stream), or the worker's launch or post failure, negated where the
// thread library's error is positive (-EPERM: no real-time privilege and
// no way around it).
static KelPCM *KelPCMHandToWorker(const char name[kWorkerNameSize], KelPCM *s, int *err) {
  KelStreamAction action = KelStreamAction::kNone;
  *err = -EINVAL;
  if (!KelHandPCMToWorker(s, name, &action)) return nullptr;
  if (action != KelStreamAction::kNone) {
    KelCarryOutPCMAction(s, action, name);
    *err = -EBUSY;
    return s;
  }
  const int started = KelPCMThreadStart(name);
  *err = started > 0 ? -started : started;
  if (started == 0 && (*err = KelPCMPostRequest(name, s, KEL_THREAD_PLAY)) == 0) {
    KelMarkPostedPCM(s);
    return s;
  }
  // Unless a stop of the worker released it meanwhile.
  KelPCMStreamEvent(s, KelStreamEvent::kWorkerStopped, name);
  return nullptr;
}

// A pause goes to the worker its stream was handed to, whatever the
// description names; a stream no worker has is released here, and a
// handle that is not a stream (never made, or released already) changes
// nothing.
static void KelPCMRequestPause(const char name[kWorkerNameSize], KelPCM *s) {
  char worker[kWorkerNameSize];
  memcpy(worker, name, kWorkerNameSize);
  // Callbacks that run before the pause see no private data.
  KelPCMSetPrivateData(s, nullptr);
  const KelStreamAction action = KelApplyPCMEvent(s, KelStreamEvent::kPauseAsked, worker);
  if (action == KelStreamAction::kNone) {
    LOG_ERR("%s %p is no stream of %s", __func__, (void *)s, name);
    return;
  }
  KelCarryOutPCMAction(s, action, worker);
}

KelPCM *KelPCMRequestPlay(const KelPCMConfig *cfg, int latencyMs) {
  if (cfg == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  char name[kWorkerNameSize];
  KelPCMWorkerName(cfg, name);
  // Without a direction there is no worker to address: the empty name
  // would reach whatever thread sits in the first pool slot.
  if (name[0] == '\0' || KelCheckKelPCMFormatStruct(cfg) != 0) {
    errno = EINVAL;
    return nullptr;
  }
  KelPCM *s = nullptr;
  int err = KelPCMCreate(&s, cfg);
  if (err == 0) {
    if (latencyMs != 0) KelPCMApplyLatency(s, latencyMs);
    s = KelPCMHandToWorker(name, s, &err);
  }
  LOG_ERR_AS("KelPCMSendMsg", "%s PLAY %p ", "KelPCMSendMsg", (void *)s);
  if (err != 0) errno = -err;  // also for a refused handle: EBUSY
  return s;
}

KelPCM *KelPCMSendMsg(KelPCMConfig *cfg, int code) {
  if (cfg == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  if (code == KEL_THREAD_PLAY) return KelPCMRequestPlay(cfg, 0);
  char name[kWorkerNameSize];
  KelPCMWorkerName(cfg, name);
  if (code == KEL_THREAD_PAUSE) {
    KelPCM *handle = static_cast<KelPCM *>(cfg->privatebuffer);
    if (handle != nullptr) {
      LOG_ERR("%s PAUSE  %p", __func__, (void *)handle);
      KelPCMRequestPause(name, handle);
    }
  }
  return nullptr;
}

struct KelPCMSubRequest {
  int direction;
  const char *suffix;
  KelPCM **out;
  int *pipeEnd;  // the loop pipe end this sub-stream takes, or 0
};

static int KelPCMPlaySubStream(KelPCMConfig *cfg, const KelPCMSubRequest &req) {
  const KelPCMFormat *b = req.direction == KELPCM_CAPTURE ? &cfg->capture : &cfg->playback;
  char name[kWorkerNameSize];
  KelPCMDirectionWorkerName(b, req.suffix, name);
  KelPCM *s = nullptr;
  int err = KelPCMCreate(&s, cfg);
  if (err == 0) {
    if (*req.pipeEnd != 0) {
      s->pipeFd = *req.pipeEnd;
      s->pcmOps = &pcm_loop_ops;
      *req.pipeEnd = 0;  // the sub-stream's now, closed with it
    }
    KelPCMKeepDirection(s, req.direction);
    s = KelPCMHandToWorker(name, s, &err);
    if (s != nullptr) *req.out = s;
  }
  LOG_ERR_AS("KelPCMSendMsg2", "%s PLAY ", "KelPCMSendMsg2");
  return err;
}

static void KelPCMPauseSubStream(KelPCMConfig *cfg, const KelPCMSubRequest &req) {
  if (req.out == nullptr || *req.out == nullptr) return;
  const KelPCMFormat *b = req.direction == KELPCM_CAPTURE ? &cfg->capture : &cfg->playback;
  char name[kWorkerNameSize];
  KelPCMDirectionWorkerName(b, req.suffix, name);
  LOG_ERR_AS("KelPCMSendMsg2", "%s PAUSE ", "KelPCMSendMsg2");
  KelPCMRequestPause(name, *req.out);
}

static int KelPCMSubRequestRun(KelPCMConfig *cfg, const KelPCMSubRequest &req, int code) {
  if (!(cfg->playMode & req.direction)) return 0;
  if (code == KEL_THREAD_PLAY) return KelPCMPlaySubStream(cfg, req);
  if (code == KEL_THREAD_PAUSE) KelPCMPauseSubStream(cfg, req);
  return 0;
}

// A play request whose description the check refuses, or that gives no
// place for both handles, is refused at once.
static bool KelPCMSendMsg2Refused(const KelPCMConfig *cfg, KelPCM **capOut, KelPCM **plyOut, int code) {
  if (code != KEL_THREAD_PLAY || !(cfg->playMode & (KELPCM_CAPTURE | KELPCM_PLAYBACK))) return false;
  return KelCheckKelPCMFormatStruct(cfg) != 0 || capOut == nullptr || plyOut == nullptr;
}

int KelPCMSendMsg2(KelPCMConfig *cfg, KelPCM **capOut, KelPCM **plyOut, int code) {
  if (cfg == nullptr || KelPCMSendMsg2Refused(cfg, capOut, plyOut, code)) return -EINVAL;
  int ends[2] = {0, 0};  // read end, write end
  // Only a play request makes a pipe: nothing would ever close one made
  // for a pause.
  if ((cfg->playMode & KELPCM_LOOP) && code == KEL_THREAD_PLAY && pipe(ends) != 0) {
    ends[0] = 0;
    ends[1] = 0;
  }
  // A sub-stream that cannot play (refused, not made, no worker) is
  // reported once both were tried, the first failure winning.
  int failed = KelPCMSubRequestRun(cfg, {KELPCM_CAPTURE, "cap", capOut, &ends[1]}, code);
  const int later = KelPCMSubRequestRun(cfg, {KELPCM_PLAYBACK, "ply", plyOut, &ends[0]}, code);
  if (failed == 0) failed = later;
  // Ends that no sub-stream took (a refused request, a failed creation).
  for (int end : ends) {
    if (end != 0) close(end);
  }
  LOG_ERR("State %d ply %p cap %p", code, plyOut ? (void *)*plyOut : nullptr, capOut ? (void *)*capOut : nullptr);
  return failed;
}

int KelPCMThreadStart(const char *name) {
  LOG_ERR("name (%s)", name);
  const int ret = KelLaunchThread(name, pcm_thread_ops);
  if (ret == 0) return 0;
  LOG_ERR("KelLaunchThreadSimple: %s", snd_strerror(ret < 0 ? -ret : ret));
  if (ret == -EEXIST) return 0;
  KelPCMThreadStop(name);
  return ret;
}

// Whether the record still carries the name of a worker told to stop, read
// under its lock.
static bool KelPCMWorkerStopping(KelThread *t, const char *name) {
  pthread_mutex_lock(&t->mutex);
  const bool stopping = strncmp(t->name, name, kWorkerNameSize) == 0 && t->running == 0;
  pthread_mutex_unlock(&t->mutex);
  return stopping;
}

// Waits, bounded, until the worker's teardown has paused and released the
// streams it ran and freed its slot, so that a play right after the stop
// launches a new worker.
static void KelPCMAwaitTeardown(KelThread *t, const char *name) {
  for (int waitedMs = 0; KelCountOpenForWorker(name) != 0 || KelPCMWorkerStopping(t, name); ++waitedMs) {
    if (waitedMs >= kStopWaitMs) {
      LOG_ERR("%s %s still runs", __func__, name);
      return;
    }
    usleep(1000);
  }
}

// The worker keeps its callbacks until its teardown, which pauses the
// stream it runs (a pause still queued is discarded with its queue) and
// releases the streams it refused. Streams handed to it that it never
// played, or refused at their request, are released here. A stream's own
// callbacks run under the worker's lock, which the teardown needs: called
// from one of them, the stop would never return.
int KelPCMThreadStop(const char *name) {
  LOG_ERR("");
  if (KelPCMIsOwnWorker(name)) {
    LOG_ERR("%s %s: a stream's callback cannot stop its own worker", __func__, name);
    return -EDEADLK;
  }
  const uint32_t handedBefore = KelPCMHandedSoFar();
  KelThread *worker = KelGetThreadByName(name);
  const int ret = KelDestroyThreadByName(name);
  if (ret != 0) {
    LOG_ERR("KelDestroyThreadByName: %s", snd_strerror(ret));
  } else if (worker != nullptr) {
    KelPCMAwaitTeardown(worker, name);
  }
  if (name != nullptr) {
    KelStreamAction action = KelStreamAction::kNone;
    while (KelPCM *s = KelTakePCMForStop(name, handedBefore, &action)) KelCarryOutPCMAction(s, action, name);
    KelPCMForgetWorkerName(name);
  }
  return ret;
}
