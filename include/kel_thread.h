/* Ostrel worker threads: the pool of named workers, their message queues,
 * the five-state machine with its callbacks, launch and teardown. */
#ifndef OSTREL_KEL_THREAD_H
#define OSTREL_KEL_THREAD_H

#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>

#ifndef KEL_API
#define KEL_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes of a thread name or a message type, NUL included (at most 31
 * characters are kept). */
#define KEL_THREAD_NAME_SIZE 32
#define KEL_MSG_TYPE_SIZE 32

/* Intrusive doubly linked list link; a list head is a sentinel link. */
typedef struct KelListHead {
  struct KelListHead *next;
  struct KelListHead *prev;
} KelListHead;

/* State items: the values of KelMsg.item and KelThread.state.item. */
enum {
  KEL_THREAD_STOP = 0,
  KEL_THREAD_NEW = 1,
  KEL_THREAD_PAUSE = 2,
  KEL_THREAD_PLAY = 3,
  KEL_THREAD_CONTINUE = 4
};

/* One state callback: gets the message's arg, returns 0 or a negative error
 * number (-ENODATA from onContinue ends the continue chain quietly). It runs
 * on the worker, under the worker's thread lock (at real-time priority for
 * workers launched with KelLaunchThread where the system allows it). */
typedef int32_t (*KelThreadCallback)(void *arg);

/* Callbacks in item order, so the table is indexed by state item. */
typedef struct KelThreadOps {
  KelThreadCallback onStop;
  KelThreadCallback onNew;
  KelThreadCallback onPause;
  KelThreadCallback onPlay;
  KelThreadCallback onContinue;
} KelThreadOps;

typedef struct KelMsg {
  char type[KEL_MSG_TYPE_SIZE];   /* "SYSTEM" or "USER" */
  char name[KEL_THREAD_NAME_SIZE]; /* target thread */
  void *arg;                       /* handed unchanged to the callback */
  int32_t item;                    /* requested state item */
  KelListHead list;                /* points at itself while in no queue */
} KelMsg;

typedef struct KelMsgQueue {
  int32_t size;           /* messages on list */
  int32_t enable;         /* 0: "USER" messages are refused */
  KelListHead list;       /* oldest at the head */
  pthread_mutex_t mutex;  /* guards the three fields above */
} KelMsgQueue;

typedef struct KelThreadState {
  int32_t item;
} KelThreadState;

/* One pool record. */
typedef struct KelThread {
  pthread_t tid;                   /* 0 while no worker runs */
  pthread_mutex_t mutex;           /* the thread lock */
  pthread_attr_t attr;             /* the worker's creation attributes */
  int32_t tref;                    /* owners holding the thread */
  char name[KEL_THREAD_NAME_SIZE]; /* empty: free slot */
  KelThreadState state;
  int32_t running;                 /* 0 tells the worker to tear down */
  KelMsgQueue queue;
  KelThreadOps ops;                /* all null when none is registered */
} KelThread;

/* Messages and queues. Threads: any; each queue call takes only that
 * queue's lock, briefly, so a worker's callbacks may post to its own queue. */
KEL_API KelMsg *KelCreateMsg(const char *name, void *arg, int32_t item, int32_t system);
KEL_API int32_t KelFreeMsg(KelMsg **msg);
KEL_API bool IsKelMsgSystem(const KelMsg *msg);
KEL_API bool IsKelMsgUser(const KelMsg *msg);
KEL_API int32_t KelInitMsgQueue(KelMsgQueue *queue);
KEL_API int32_t KelUninitMsgQueue(KelMsgQueue *queue);
KEL_API int32_t KelPutMsg(KelMsg *msg);
KEL_API int32_t KelGetMsg(const char *name, KelMsg **msg);
KEL_API int32_t KelUserSendMsg(const KelMsg *msg);

/* The pool. Lookups by name match the given name as a prefix, in slot order.
 * Threads: any. Lookups read the pool without a lock; KelGetThreadEmptyPool
 * takes a free record's lock briefly, KelGetThreadRunningByName only tries
 * one. */
KEL_API KelThread *KelGetThreadByName(const char *name);
KEL_API KelThread *KelGetThreadEmptyPool(const char *name);
KEL_API int32_t KelGetThreadRunningByName(const char *name);
KEL_API int32_t KelCheckThreadDisable(const KelThread *thread);

/* State machine and callbacks. The caller of KelStateChange holds the
 * record's thread lock: the worker itself, from its message loop; so does
 * the caller of KelThreadCallingCallback. Registering and deregistering a
 * table take the worker's thread lock: any thread but the worker's own
 * callbacks. The two checks read only their argument: any thread. */
KEL_API int32_t KelStateChange(KelThread *thread, const KelMsg *msg);
KEL_API int32_t KelThreadCallingCallback(KelThread *thread, void *arg, int32_t item);
KEL_API int32_t KelRegisterStateCallBack(const char *name, KelThreadOps ops);
KEL_API int32_t KelDeregisterStateCallBack(const char *name, KelThreadOps ops);
KEL_API int32_t KelCheckThreadOpsDisable(const KelThreadOps *ops);
KEL_API int32_t KelCheckThreadOpsEnable(const KelThreadOps *ops);

/* Launch and teardown. KelThreadSetPriority returns 0 or the thread
 * library's positive error number. Threads: any application thread; a
 * worker's callbacks must neither launch workers nor destroy their own
 * (they hold its thread lock, which teardown needs). KelThreadSetPriority
 * only fills the caller's attributes: any thread. */
KEL_API int32_t KelLaunchThread(const char *name, KelThreadOps ops);
KEL_API int32_t KelLaunchThreadSimple(const char *name);
KEL_API int32_t KelThreadSetPriority(pthread_attr_t *attr);
KEL_API int32_t KelDestroyThreadByName(const char *name);
KEL_API int32_t KelDestroyUnlimitThreadByName(const char *name);

#ifdef __cplusplus
}
#endif

#endif /* OSTREL_KEL_THREAD_H */
