// TunnelIO: the tunnel's UDP port (or block of 16 ports for a client's source ports) and
// one WAN packet device per link, whose received datagrams go to the tunnel module.  A
// link for which the module's caller hands in a TunnelNetDev of its own (tests) gets no
// packet device here.
#pragma once

#include <netinet/in.h>

#include "ConfigInfo/VorBondConfigInfo.h"
#include "NetDev/NetDev.h"
#include "Tunnel/Tunnel.h"
#include "common/PortRange.h"

struct TunnelMod;

struct TunnelIOConfig {
  TunnelIOConfigInfo info;
  struct TunnelMod* mod;
  const char* name_prefix;
};

struct TunnelIO {
  char name[64];  // prefix + ".io"
  in_port_t port;
  bool enable_client_multi_src_port;
  PortRange ports;
  struct TunnelMod* mod;
  // The WAN packet device of each link when the I/O built it (null where the caller
  // handed the module a TunnelNetDev of its own, or the device could not be built), and
  // the tunnels' view of it.
  NetDev* net_devs[TUNNEL_LINKS_MAX];
  TunnelNetDev tunnel_net_devs[TUNNEL_LINKS_MAX];
};

// The I/O settings (port, client source ports) pass their descriptor.
bool tunnel_io_config_is_valid(const TunnelIOConfigInfo* info);
// Fixes the ports and builds the packet device of every link of the module that has no
// device of the caller's (the module's configuration is read: links, their I/O settings).
void tunnel_io_construct(TunnelIO* io, const TunnelIOConfig* config);
// Starts the devices it built, each told the tunnel ports.  In the links' namespace.
void tunnel_io_run(TunnelIO* io);
// Deletes the devices (tests; the daemon never stops the module).
void tunnel_io_destruct(TunnelIO* io);
// The tunnels' device of link i: the one built here, else the caller's (may be null).
TunnelNetDev* tunnel_io_net_dev(TunnelIO* io, uint32_t link_id);
