// Channel (queue) counts and driver of an interface, read and set through the ethtool
// program (its text output parsed strictly) and the kernel's ethtool request.  Every
// failure is a -1 (or negative) result with its message in the caller's buffer; nothing
// here logs.  Any thread; the calls block while the tool runs.
#pragma once

#include <cstddef>
#include <cstdint>

// Upper bound of every queue count.
inline constexpr uint32_t NETIF_QUEUE_NUM = 1024;

struct EthtoolChannels {
  bool is_rx_tx;     // separate receive and transmit queues
  bool is_combined;  // combined queues
  bool is_other;     // other channels
  uint32_t rx_max, tx_max, other_max, combined_max;
  uint32_t rx_num, tx_num, other_num, combined_num;
};

// Runs "ethtool --show-channels <ifname>" and parses it; an empty output (a driver without
// channel settings) reads as one combined queue.  0 or -1.
int ethtool_channels_from_ifname(EthtoolChannels* channels, const char* ifname, char* error_str, size_t n);

// Parses the tool's output for `ifname`.  0 or -1.
int ethtool_channels_from_ifname_cmd_output_str(EthtoolChannels* channels, const char* ifname, const char* output,
                                                char* error_str, size_t n);

// Same flags, and the same maximum and current value for each kind that `x` supports.
bool ethtool_channels_is_equal(const EthtoolChannels* x, const EthtoolChannels* y);

// The most queues the interface can run: combined_max, or the smaller of rx_max and tx_max.
int ethtool_max_queues_num_get(const char* ifname, uint32_t* max, char* error_str, size_t n);

// Sets the interface's queue count to `queues_num` and checks that it took.  0 or -1.
int ethtool_queues_num_set(const char* ifname, uint32_t queues_num, char* error_str, size_t n);

// The driver's name (ETHTOOL_GDRVINFO), cut to `n` bytes.  0, or the failing call's
// negative result.
int ethtool_driver_get(const char* ifname, char* driver, size_t n, char* error_str, size_t error_n);
