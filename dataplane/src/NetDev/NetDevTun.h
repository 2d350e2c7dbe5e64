// The TUN device (NET_DEV_IO_TUN): frames are read from and written to the TUN/TAP
// character device "/dev/net/tun" as a TAP interface, one queue per thread.
#pragma once

#include "NetDev/NetDev.h"

struct NetDevTun {
  NetDev dev;
};

extern const NetDevVTable g_net_dev_tun_vt;

NetDev *net_dev_tun_new(const NetDevConfig *config);
uint32_t net_dev_tun_recv(NetDevReceiver *receiver, struct list_head *packets);
void net_dev_tun_send(NetDevSender *sender);
void net_dev_tun_fill(NetDevSender *sender, Packet *packet);
void net_dev_tun_run(NetDev *dev);
