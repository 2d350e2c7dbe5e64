// vorprobe: a paced UDP probe stream and its receiver's figures (loss, duplicates,
// reordering, goodput, one-way delay percentiles).  Used by the bonding demo, the
// end-to-end tests and bonding_bench.
//
// Every datagram carries a sequence number and the sender's CLOCK_MONOTONIC time; network
// namespaces of one machine share that clock, so the receiver's own CLOCK_MONOTONIC time
// at arrival minus the stamp is the one-way delay.  At the end the sender repeats a
// control datagram that carries its sent count, so the receiver's loss is exact.
//
//   ProbeStats  the receiver's book-keeping over arrivals (no sockets: tested on synthetic
//               lists); report() gives the figures.
//   Pacer       how many datagrams are due at a time for a rate (no clock of its own).
//   run_sender / run_receiver   the socket loops (probe_io.cpp).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vor::probe {

// ---- wire format (hand-encoded: a fixed little-endian byte layout of our own) ----
//   0 magic "VPRB"  4 kind  5 version  6 reserved(2)  8 run id  12 seq  20 send time (ns)
//   end datagrams also: 28 sent count  36 sent payload bytes
constexpr uint32_t kMagic = 0x42525056;  // "VPRB" in memory order
constexpr uint8_t kVersion = 1;
constexpr uint8_t kKindData = 1;
constexpr uint8_t kKindEnd = 2;
constexpr size_t kHeaderLen = 28;
constexpr size_t kEndLen = 44;
constexpr size_t kMinPacket = kEndLen;
constexpr size_t kMaxPacket = 65507;

struct Datagram {
  uint8_t kind = kKindData;
  uint32_t run_id = 0;
  uint64_t seq = 0;
  int64_t send_ns = 0;
  uint64_t sent_count = 0;   // end datagrams
  uint64_t sent_bytes = 0;   // end datagrams
};

// Writes the header (and for an end datagram its counts) into buf; buf_len >= kEndLen for
// an end datagram, >= kHeaderLen for data.  The rest of the buffer is left as it is.
void encode(const Datagram& d, uint8_t* buf, size_t buf_len);
// Reads a received datagram; nullopt for anything not ours (short, wrong magic/version/kind).
std::optional<Datagram> decode(const uint8_t* buf, size_t len);

// ---- receiver figures ----
struct ProbeReport {
  uint64_t sent = 0;          // from the sender's end datagram (else the highest seq + 1)
  bool sent_known = false;    // an end datagram arrived
  uint64_t received = 0;      // distinct sequence numbers
  uint64_t lost = 0;
  double loss_pct = 0;
  uint64_t duplicates = 0;
  uint64_t reordered = 0;     // arrived after a higher sequence number
  uint64_t foreign = 0;       // datagrams of another run or not ours
  uint64_t bytes = 0;         // payload bytes of distinct arrivals
  double duration_s = 0;      // first to last arrival
  double goodput_bps = 0;     // payload bits per second over that time
  double delay_p50_ms = 0;
  double delay_p99_ms = 0;
  double delay_max_ms = 0;
  double delay_min_ms = 0;
};

class ProbeStats {
 public:
  // Sequence numbers past this are counted as foreign (bounds the seen-map a sender can grow).
  static constexpr uint64_t kMaxSeq = 1ull << 28;
  // Delay samples kept (one per distinct arrival); later arrivals still count, unsampled.
  static constexpr size_t kMaxSamples = 1u << 24;

  // One datagram arrived: its payload length and the receiver's CLOCK_MONOTONIC time.
  void add(const Datagram& d, uint32_t bytes, int64_t recv_ns);
  // A datagram not ours (or of another run).
  void add_foreign() { foreign_++; }
  bool end_seen() const { return end_seen_; }
  uint64_t received() const { return received_; }
  // The sequence numbers below the sent count that never arrived, in order (at most `limit`).
  std::vector<uint64_t> missing(size_t limit = 1u << 20) const;
  ProbeReport report() const;

 private:
  bool run_known_ = false;
  uint32_t run_id_ = 0;
  bool end_seen_ = false;
  uint64_t sent_ = 0;
  uint64_t received_ = 0, duplicates_ = 0, reordered_ = 0, foreign_ = 0, bytes_ = 0;
  uint64_t highest_ = 0;
  bool any_ = false;
  int64_t first_ns_ = 0, last_ns_ = 0;
  uint32_t first_bytes_ = 0;
  std::vector<bool> seen_;
  std::vector<int64_t> delays_ns_;
  int64_t max_delay_ns_ = 0, min_delay_ns_ = 0;
};

// Nearest-rank percentile (p in 0..100) of the samples (sorted or not); 0 when empty.
int64_t percentile(std::vector<int64_t> samples, double p);

// One line "sent=... received=... lost=... loss_pct=... duplicates=... reordered=...
// foreign=... goodput_bps=... duration_s=... delay_p50_ms=... delay_p99_ms=...
// delay_max_ms=... delay_min_ms=... sent_known=0|1".
std::string to_keyvalue(const ProbeReport& r);
std::string to_json(const ProbeReport& r);
// Reads a to_keyvalue() line back (the bench and tests read the program's output); nullopt
// when a key is missing or a value does not parse.
std::optional<ProbeReport> parse_keyvalue(const std::string& line);

// ---- pacing ----
// Datagrams due since start for a rate in datagrams per second: the i-th (from 0) is due at
// start + i / pps.  A sender that falls behind catches up in bursts of its batch size.
class Pacer {
 public:
  Pacer(double pps, int64_t start_ns) : pps_(pps), start_ns_(start_ns) {}
  // Count of datagrams due at now (the first is due at start).
  uint64_t due(int64_t now_ns) const;
  // When the n-th datagram (from 0) is due.
  int64_t due_at(uint64_t n) const;

 private:
  double pps_;
  int64_t start_ns_;
};

// ---- the socket loops (probe_io.cpp) ----
int64_t mono_ns();

struct SenderOptions {
  std::string to;             // "address:port" (IPv4)
  std::string bind;           // optional "address[:port]"
  double rate_bps = 0;        // payload bits per second (one of rate_bps / pps / max)
  double pps = 0;
  bool max = false;           // as fast as the socket takes them
  uint32_t size = 1200;       // UDP payload bytes per datagram
  double duration_s = 5;
  uint32_t end_repeats = 5;   // end datagrams, 20 ms apart
  uint32_t tos = 0;
};

struct SenderResult {
  bool ok = false;
  std::string error;
  uint64_t sent = 0;
  uint64_t bytes = 0;
  double duration_s = 0;
  uint64_t send_errors = 0;   // datagrams the kernel refused (counted, not sent)
  int64_t start_ns = 0;       // CLOCK_MONOTONIC time the first datagram was due
  double pps = 0;             // the pacing rate (0 with max): datagram n was due at
                              // Pacer(pps, start_ns).due_at(n)
};

// Sends until the duration ends or *stop turns true, then the end datagrams.
SenderResult run_sender(const SenderOptions& o, const std::atomic<bool>* stop = nullptr);

struct ReceiverOptions {
  std::string listen = "0.0.0.0:9000";  // "address:port"
  double linger_s = 0.5;      // after the first end datagram, for late arrivals
  double idle_s = 10;         // no datagram for this long (after the first): stop
  double timeout_s = 0;       // overall bound (0: none)
};

struct ReceiverResult {
  bool ok = false;
  std::string error;
  ProbeReport report;
  ProbeStats stats;           // for questions the report does not answer (which were lost)
};

// Binds, then calls ready(bound port) (if given) and receives until the end (end datagram
// + linger, idle, timeout or *stop).  Port 0 in listen picks a free port.
ReceiverResult run_receiver(const ReceiverOptions& o, const std::atomic<bool>* stop = nullptr,
                            const std::function<void(uint16_t)>& ready = {});

}  // namespace vor::probe
