// Intrusive doubly linked list with a sentinel head, for the message queues
// and the open-stream list. Each unit that includes it gets its own static
// copy of the helpers.
#pragma once

#include "kel_thread.h"

static inline void INIT_LIST_HEAD(KelListHead *list) {
  list->next = list;
  list->prev = list;
}

static inline void __list_add(KelListHead *entry, KelListHead *prev, KelListHead *next) {
  next->prev = entry;
  entry->next = next;
  entry->prev = prev;
  prev->next = entry;
}

// Inserts after the head.
static inline void list_add(KelListHead *entry, KelListHead *head) { __list_add(entry, head, head->next); }

// Inserts before the head.
static inline void list_add_tail(KelListHead *entry, KelListHead *head) { __list_add(entry, head->prev, head); }

static inline void __list_del(KelListHead *prev, KelListHead *next) {
  next->prev = prev;
  prev->next = next;
}

static inline void __list_del_entry(KelListHead *entry) { __list_del(entry->prev, entry->next); }

// Unlinks and points the entry at itself.
static inline void list_del_init(KelListHead *entry) {
  __list_del_entry(entry);
  INIT_LIST_HEAD(entry);
}

static inline int list_empty(const KelListHead *head) { return head->next == head; }
