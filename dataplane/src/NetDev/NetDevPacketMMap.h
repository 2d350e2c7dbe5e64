// The PACKET_MMAP device (NET_DEV_IO_PACKET_MMAP): one AF_PACKET socket with memory-mapped
// receive and transmit rings in frame format version 2; frames are copied between the
// rings and pool packets.  Single-threaded.
#pragma once

#include <cstdint>

#include "NetDev/NetDev.h"

struct PacketMMapConfig {
  char ifname[16];
  int type;  // SOCK_RAW or SOCK_DGRAM
  uint32_t frame_size;
  uint32_t frames_num;  // per ring
  uint32_t frames_per_block;
};

bool packet_mmap_config_is_valid(const PacketMMapConfig *config);

struct PacketMMap {
  int fd;
  uint8_t *buf;
  uint32_t frame_size;
  uint32_t frames_num;
  uint8_t *rx_buf;
  uint32_t rx_frame_id;
  uint8_t *tx_buf;
  uint32_t tx_frame_id;
};

struct NetDevPacketMMap {
  NetDev dev;
  PacketMMap packet_mmap;
};

extern const NetDevVTable g_net_dev_packet_mmap_vt;

NetDev *net_dev_packet_mmap_new(const NetDevConfig *config);
// Opens the socket, sets up and maps both rings and binds; 0, or -1 with the reason (the
// socket and the mapping are undone).
int packet_mmap_construct(PacketMMap *pm, const PacketMMapConfig *config, char *error_str, uint32_t n);
void packet_mmap_destruct(PacketMMap *pm);

uint32_t net_dev_packet_mmap_recv(NetDevReceiver *receiver, struct list_head *packets);
void net_dev_packet_mmap_send(NetDevSender *sender);
void net_dev_packet_mmap_fill(NetDevSender *sender, Packet *packet);
void net_dev_packet_mmap_run(NetDev *dev);
