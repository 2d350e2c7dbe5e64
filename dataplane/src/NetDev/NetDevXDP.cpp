#include "NetDev/NetDevXDP.h"

xdp_para g_xdp_para;

NetDev *net_dev_xdp_new(const NetDevConfig *) { return nullptr; }
int complete_tx(xsk_socket_info *, bool *) { return 0; }
