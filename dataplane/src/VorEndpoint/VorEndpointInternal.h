// Helpers shared by the endpoint's files (VorEndpoint.cpp, VorEndpointLine.cpp); not for
// callers of the endpoint.
#pragma once

#include "ThreadPool/Handle.h"
#include "VorEndpoint/VorEndpoint.h"
#include "common/Packet.h"

namespace vor_endpoint_detail {

inline uint32_t conn_key_hash(HashTableKey key) {
  return vor_endpoint_conn_key_hash(static_cast<const VorEndpointConnKey*>(key));
}
inline bool conn_key_is_equal(HashTableKey a, HashTableKey b) {
  return vor_endpoint_conn_key_is_equal(static_cast<const VorEndpointConnKey*>(a),
                                        static_cast<const VorEndpointConnKey*>(b));
}

inline void build_handle(Handle* handle, void* object, const char* name, HandleFunc func, const char* func_name,
                         uint32_t worker) {
  HandleConfig config{object, name, func, func_name, worker};
  handle_construct(handle, &config);
}

inline void build_timer(TimerOneshot* timer, Handle* handle, uint32_t event) {
  TimerOneshotConfig config{handle, event};
  timer_oneshot_construct(timer, &config);
}

// Moves every packet of `packets` to the in_packets of the record `get(packet)` returns (a
// line or a connection, each with in_list and in_packets), listing the records on `ins` in
// order of first appearance; a null record drops the packet.  Packets of one record keep
// their order.
template <typename T, typename Get>
void sort_onto(struct list_head* packets, struct list_head* ins, Get get) {
  while (!list_empty(packets)) {
    Packet* p = list_first_entry(packets, Packet, list);
    list_del(&p->list);
    T* t = get(p);
    if (t == nullptr) {
      packet_delete(p);
      continue;
    }
    if (list_empty(&t->in_packets)) list_add_tail(&t->in_list, ins);
    list_add_tail(&p->list, &t->in_packets);
  }
}

}  // namespace vor_endpoint_detail
