// Intrusive circular doubly linked list, embedded in the listed record. An empty list
// head points to itself; an element that is in no list has both links null.
#pragma once

#include <cstddef>

#include "common/common.h"

struct list_head {
  struct list_head *next;
  struct list_head *prev;
};

#define LIST_HEAD_INIT(name) {&(name), &(name)}
#define list_entry(ptr, type, member) container_of(ptr, type, member)
#define list_first_entry(head, type, member) list_entry((head)->next, type, member)
#define list_for_each(pos, head) for (pos = (head)->next; pos != (head); pos = pos->next)
#define list_for_each_safe(pos, n, head) \
  for (pos = (head)->next, n = pos->next; pos != (head); pos = n, n = pos->next)

static inline void INIT_LIST_HEAD(struct list_head *list) {
  list->next = list;
  list->prev = list;
}

static inline void __list_add(struct list_head *item, struct list_head *prev, struct list_head *next) {
  next->prev = item;
  item->next = next;
  item->prev = prev;
  prev->next = item;
}
// Inserts item at the head of the list.
static inline void list_add(struct list_head *item, struct list_head *head) { __list_add(item, head, head->next); }
static inline void list_add_tail(struct list_head *item, struct list_head *head) { __list_add(item, head->prev, head); }
// Unlinks item and leaves its links untouched.
static inline void list_del2(struct list_head *item) {
  item->next->prev = item->prev;
  item->prev->next = item->next;
}
// Unlinks item and sets both links null.
static inline void list_del(struct list_head *item) {
  list_del2(item);
  item->next = nullptr;
  item->prev = nullptr;
}
static inline bool list_empty(const struct list_head *head) { return head->next == head; }
static inline void list_move_tail(struct list_head *item, struct list_head *head) {
  list_del2(item);
  list_add_tail(item, head);
}
static inline void __list_splice(const struct list_head *list, struct list_head *prev, struct list_head *next) {
  struct list_head *first = list->next;
  struct list_head *last = list->prev;
  first->prev = prev;
  prev->next = first;
  last->next = next;
  next->prev = last;
}
// Puts every element of list at the front of head and empties list.
static inline void list_splice_init(struct list_head *list, struct list_head *head) {
  if (!list_empty(list)) {
    __list_splice(list, head, head->next);
    INIT_LIST_HEAD(list);
  }
}
// Appends every element of list to head; list's own head is left stale.
static inline void list_splice_tail(struct list_head *list, struct list_head *head) {
  if (!list_empty(list)) __list_splice(list, head->prev, head);
}
// Appends every element of list to head and empties list.
static inline void list_splice_tail_init(struct list_head *list, struct list_head *head) {
  if (!list_empty(list)) {
    __list_splice(list, head->prev, head);
    INIT_LIST_HEAD(list);
  }
}
