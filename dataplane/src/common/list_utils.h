// Queue-style helpers over list_head.
#pragma once

#include "common/list.h"

// Unlinks and returns the first element, null when the list is empty.
static inline struct list_head *list_dequeue_impl(struct list_head *head) {
  if (list_empty(head)) return nullptr;
  struct list_head *item = head->next;
  list_del(item);
  return item;
}
// Unlinks and returns the last element, null when the list is empty.
static inline struct list_head *list_dequeue_from_tail_impl(struct list_head *head) {
  if (list_empty(head)) return nullptr;
  struct list_head *item = head->prev;
  list_del(item);
  return item;
}
#define list_dequeue(head, type, member)                       \
  ({                                                           \
    struct list_head *__n = list_dequeue_impl(head);           \
    __n ? list_entry(__n, type, member) : (type *)nullptr;     \
  })
// Appends item; true when the list was empty before.
static inline bool list_enqueue_is_signal(struct list_head *head, struct list_head *item) {
  bool was_empty = list_empty(head);
  list_add_tail(item, head);
  return was_empty;
}
// Both links of a list head are set.
static inline bool list_is_valid(const struct list_head *head) { return head && head->next && head->prev; }
// Both links of an element are null: it is in no list and may be enqueued.
static inline bool list_item_is_valid(const struct list_head *item) {
  return item && item->next == nullptr && item->prev == nullptr;
}
// Number of elements (walks the list).
static inline size_t list_count(const struct list_head *head) {
  size_t n = 0;
  for (const struct list_head *p = head->next; p != head; p = p->next) n++;
  return n;
}
