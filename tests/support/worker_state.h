// What state a named worker thread is in, read the way the engine reads it.
#pragma once

#include <pthread.h>
#include <string.h>

#include "include/kel_thread.h"

// Under its thread lock, which the pause callback holds while it plays the
// stream out; -1 when there is no such worker.
inline int WorkerState(const char *name) {
  KelThread *t = KelGetThreadByName(name);
  if (t == nullptr || strncmp(t->name, name, sizeof(t->name)) != 0) return -1;
  pthread_mutex_lock(&t->mutex);
  const int state = t->state.item;
  pthread_mutex_unlock(&t->mutex);
  return state;
}
