// Receive and send lines: the tunnels' halves spread over the workers.  A tunnel with key k
// belongs to the lines of index (k.dev_id + k.peer_dev_id + k.tunnel_id) mod lines_num.  A
// receive line takes the datagrams the module keyed, hands each to the receive half of its
// key (run in place: they share the worker) and passes datagrams without a tunnel to the
// firewall.  A send line keeps the table of the send halves registered on it.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "ThreadPool/Handle.h"
#include "Tunnel/Tunnel.h"
#include "common/Queue.h"
#include "common/Queue8.h"

struct TunnelMod;

enum TunnelRecvLineEvent : uint32_t { TUNNEL_RECV_LINE_IN = 1, TUNNEL_RECV_LINE_REGISTER = 2 };
enum TunnelSendLineEvent : uint32_t { TUNNEL_SEND_LINE_REGISTER = 1 };

struct TunnelRegisterArg {
  struct list_head list;
  Tunnel* tunnel;
};

static inline uint64_t tunnel_key_to_u64(const TunnelKey& k) {
  return (uint64_t{k.dev_id} << 48) | (uint64_t{k.peer_dev_id} << 32) | k.tunnel_id;
}

struct TunnelRecvLine {
  uint32_t id;
  char name[64];
  TunnelMod* mod;
  std::unordered_map<uint64_t, TunnelRecv*> tunnel_recvs;  // line's worker only
  struct list_head in_tunnel_recvs;
  struct list_head in_list;     // module's worker only
  struct list_head in_packets;  // module's worker only
  Queue8Slot in_queue_slot;     // module's worker only
  Queue8* in_queue;
  TimerOneshot in_timer;
  Queue register_queue;
  Handle handle;
  uint64_t no_tunnel_num;  // datagrams passed to the firewall
};

struct TunnelSendLine {
  char name[64];
  std::unordered_map<uint64_t, TunnelSend*> tunnel_sends;
  Queue register_queue;
  Handle handle;
};

TunnelRecvLine* tunnel_recv_line_new(TunnelMod* mod, uint32_t line_id, uint32_t worker_thread_id);
// Module's worker.
void tunnel_recv_line_run(TunnelRecvLine* line);
// Module's worker: hands in_packets over to the line.
void tunnel_recv_line_in(TunnelRecvLine* line);
void tunnel_recv_line_register(TunnelRecvLine* line, Tunnel* tunnel);
void tunnel_recv_line_delete(TunnelRecvLine* line);

TunnelSendLine* tunnel_send_line_new(uint32_t line_id, uint32_t worker_thread_id);
void tunnel_send_line_run(TunnelSendLine* line);
void tunnel_send_line_register(TunnelSendLine* line, Tunnel* tunnel);
void tunnel_send_line_delete(TunnelSendLine* line);
