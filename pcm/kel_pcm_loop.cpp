// The callbacks that join the two halves of a two-worker loop through a
// pipe: the capture half writes each chunk, the playback half reads it.
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "kel_pcm.h"
#include "time/kel_log.h"

KEL_DEFINE_LOG()

int32_t pcm_loop_outputData(KelPCM *s, void *buf, int32_t len) {
  LOG_DEBUG("%s %p", __func__, (void *)s);
  if (s == nullptr) return -EINVAL;
  if (s->pipeFd == 0) {
    LOG_ERR("LOOP WRITE PIPE LINE failed!!!!");
    return -EINVAL;
  }
  return static_cast<int32_t>(write(s->pipeFd, buf, static_cast<size_t>(len)));
}

int32_t pcm_loop_inputData(KelPCM *s, void *buf, int32_t len) {
  LOG_DEBUG("%s %p", __func__, (void *)s);
  if (s == nullptr) return -EINVAL;
  if (s->pipeFd == 0) {
    LOG_ERR("LOOP WRITE PIPE LINE failed!!!!");
    return -EINVAL;
  }
  memset(buf, 0, static_cast<size_t>(len));
  if (read(s->pipeFd, buf, static_cast<size_t>(len)) < 0) {
    // A failed read leaves the chunk silent.
  }
  return len;
}

const KelPCMOps pcm_loop_ops = {pcm_loop_inputData, pcm_loop_outputData};
