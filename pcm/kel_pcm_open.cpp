// Stream open and close: the start latency, the converters and the devices
// of each direction, and the loop pipe end.
#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include "kel_convert.h"
#include "kel_pcm.h"
#include "pcm/kel_pcm_internal.h"
#include "pcm/kel_pcm_device.h"
#include "pcm/kel_pcm_record.h"
#include "pcm/kel_pcm_registry.h"
#include "time/kel_log.h"

// Brings a stream's devices up and takes them down again. Opening waits out the start latency,
// then handles playback before capture, building a direction's converter ahead of its device when
// its rate is converted. Closing takes capture first, then playback, and ends with the loop's pipe
// descriptor. Results of both paths are passed to the stream's record through the registry, where
// the status query finds them.
KEL_DEFINE_LOG()

void sighandler_pipe(int n) { LOG_ERR("\n\n\nsig %d\n\n\n", n); }

static void KelPCMStartLatency(const KelPCM *s) {
  // Capture-only streams never wait. The accepted range is 1 to 99 ms, so the sleep is at most
  // 99000 us; any other value, including the 0 set for short latencies, opens at once.
  if (!(s->playMode & KELPCM_PLAYBACK) || s->startLatencyMs < 1 || s->startLatencyMs > 99) return;
  const int us = s->startLatencyMs * 1000;
  LOG_ERR_AS("KelPCMdoOpen", "startLatencyMs start %d ", us);
  usleep(static_cast<useconds_t>(us));
  LOG_ERR_AS("KelPCMdoOpen", "startLatencyMs  end  %d ", us);
}

static void KelPCMBuildConverter(KelPCMFormat *b) {
  const int ret = KelPCMConverterInit(b);
  // A missing converter is only logged here: the device open still goes ahead.
  if (b->scd == nullptr) LOG_ERR_AS("KelPCMdoOpen", "%s KelPCMConverterInit failed(%d)", "KelPCMdoOpen", ret);
}

// Opens one direction's device with the group that faces the card; the
// registry learns the device (or the failure) for the status query.
static int KelPCMOpenDevice(KelPCM *s, KelPCMFormat *b, int direction, bool reGroupFacesCard) {
  if (b->reSampleRate != 0) KelPCMBuildConverter(b);
  // Playback converts before writing, so its card runs at the converted shape. Capture converts
  // after reading, so its card keeps the plain shape and the caller passes false.
  const int channels = reGroupFacesCard ? b->reChannels : b->channels;
  const int rate = reGroupFacesCard ? b->reSampleRate : b->sampleRate;
  const KelPCMRecord *r = KelRecordOf(s);
  // A latency of 0 means the application chose none, and the plain open is used.
  const int ret = r->latencyMs != 0 && r->device->openWithLatency != nullptr
                      ? r->device->openWithLatency(&b->hctx, b->cardname, channels, direction, rate, r->latencyMs)
                      : b->devOps.open(&b->hctx, b->cardname, channels, direction, rate);
  if (ret != 0) LOG_ERR_AS("KelPCMdoOpen", "OPEN %s err %d", "KelPCMdoOpen", ret);
  KelNoteDeviceOpenPCM(s, direction, b->hctx, ret);
  return ret;
}

int KelPCMdoOpen(KelPCM *s) {
  // The default action of SIGPIPE would end the process when a loop's pipe loses its reader; with
  // a handler the write fails with EPIPE instead. The setting is process-wide.
  signal(SIGPIPE, sighandler_pipe);
  if (s == nullptr) return -EINVAL;
  LOG_DEBUG("%s %p", __func__, (void *)s);
  KelPCMStartLatency(s);
  // Stays -EINVAL when no requested direction has an open function.
  int ret = -EINVAL;
  if ((s->playMode & KELPCM_PLAYBACK) && s->playback.devOps.open != nullptr) {
    ret = KelPCMOpenDevice(s, &s->playback, KELPCM_PLAYBACK, s->playback.reSampleRate != 0);
  }
  if ((s->playMode & KELPCM_CAPTURE) && s->capture.devOps.open != nullptr) {
    ret = KelPCMOpenDevice(s, &s->capture, KELPCM_CAPTURE, false);
  }
  LOG_ERR("err %d ", ret);
  return ret;
}

// A released stream's figures are the device's after its close played the
// queue out.
static int KelPCMCloseDevice(KelPCM *s, KelPCMFormat *b) {
  KelPCMDevCloseKeepingFn closeKeeping = KelRecordOf(s)->device->closeKeeping;
  if (closeKeeping == nullptr) return b->devOps.close(&b->hctx);
  KelPCMDeviceFigures last;
  const int ret = closeKeeping(&b->hctx, &last);
  // The direction is told by which of the stream's two blocks `b` points at.
  KelNoteClosedFiguresPCM(s, b == &s->capture ? KELPCM_CAPTURE : KELPCM_PLAYBACK, last);
  return ret;
}

// A block with neither converter nor close function hands `ret` back unchanged.
static int KelPCMCloseBlock(KelPCM *s, KelPCMFormat *b, int ret) {
  if (b->scd != nullptr) {
    ret = KelPCMConverterDestroy(b);
    if (ret < 0) LOG_ERR_AS("KelPCMdoClose", "KelPCMConverterDestroy failed.");
    // Cleared so that a repeated close does not destroy the converter twice.
    b->scd = nullptr;
  }
  if (b->devOps.close != nullptr) {
    // Descriptor 0 stands for no dump file.
    if (b->save.fd != 0) syncfs(b->save.fd);
    ret = KelPCMCloseDevice(s, b);
    if (ret != 0) LOG_ERR_AS("KelPCMdoClose", "Close %s err %d", "KelPCMdoClose", ret);
  }
  return ret;
}

int KelPCMdoClose(KelPCM *s) {
  LOG_ERR("%s", __func__);
  if (s == nullptr) return -EINVAL;
  int ret = -EINVAL;
  ret = KelPCMCloseBlock(s, &s->capture, ret);
  ret = KelPCMCloseBlock(s, &s->playback, ret);
  if (s->pipeFd != 0) {
    close(s->pipeFd);
    // Zero marks the pipe as gone, so a later close cannot hit a reused descriptor number.
    s->pipeFd = 0;
  }
  return ret;
}

