// The probe's wire format, the receiver's figures and the pacer (no sockets here).
#include "vorprobe/probe.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

namespace vor::probe {

namespace {

// Shifting byte by byte gives the same layout on any host: 0x1234 with n = 2 is written as 34 12.
void put_le(uint8_t* p, uint64_t v, int n) {
  for (int i = 0; i < n; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t get_le(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; i++) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

double ms(int64_t ns) { return static_cast<double>(ns) / 1e6; }

}  // namespace

void encode(const Datagram& d, uint8_t* buf, size_t buf_len) {
  (void)buf_len;  // callers size the buffer (kMinPacket at least)
  put_le(buf, kMagic, 4);
  buf[4] = d.kind;
  buf[5] = kVersion;
  buf[6] = buf[7] = 0;
  put_le(buf + 8, d.run_id, 4);
  put_le(buf + 12, d.seq, 8);
  put_le(buf + 20, static_cast<uint64_t>(d.send_ns), 8);
  // A data datagram ends at byte 28, so its buffer need not have room for the counts.
  if (d.kind == kKindEnd) {
    put_le(buf + 28, d.sent_count, 8);
    put_le(buf + 36, d.sent_bytes, 8);
  }
}

std::optional<Datagram> decode(const uint8_t* buf, size_t len) {
  // The length is tested first, so the reads after it stay inside the buffer.
  if (len < kHeaderLen || get_le(buf, 4) != kMagic || buf[5] != kVersion) return std::nullopt;
  Datagram d;
  d.kind = buf[4];
  if (d.kind != kKindData && d.kind != kKindEnd) return std::nullopt;
  // An end datagram is 44 bytes long; the 28 checked above do not cover its two counts.
  if (d.kind == kKindEnd && len < kEndLen) return std::nullopt;
  d.run_id = static_cast<uint32_t>(get_le(buf + 8, 4));
  d.seq = get_le(buf + 12, 8);
  d.send_ns = static_cast<int64_t>(get_le(buf + 20, 8));
  if (d.kind == kKindEnd) {
    d.sent_count = get_le(buf + 28, 8);
    d.sent_bytes = get_le(buf + 36, 8);
  }
  return d;
}

// The first datagram, data or end, fixes the run id, and later ones with another id count only as
// foreign. Duplicates leave before the byte, delay and order figures are touched, so those
// describe distinct arrivals.
void ProbeStats::add(const Datagram& d, uint32_t bytes, int64_t recv_ns) {
  if (!run_known_) {
    run_known_ = true;
    run_id_ = d.run_id;
  } else if (d.run_id != run_id_) {
    foreign_++;
    return;
  }
  if (d.kind == kKindEnd) {
    // missing() walks up to this count, so it is held to the same bound as the sequence numbers.
    // Repeated end datagrams just store the count again.
    if (d.sent_count > kMaxSeq) {
      foreign_++;
      return;
    }
    end_seen_ = true;
    sent_ = d.sent_count;
    return;
  }
  if (d.seq >= kMaxSeq) {
    foreign_++;
    return;
  }
  // Doubling keeps growth cheap for a steady stream, and a jump goes straight to the size needed:
  // with 8 entries, seq 8 gives 16 and seq 100 gives 101.
  if (d.seq >= seen_.size()) seen_.resize(std::max<uint64_t>(d.seq + 1, seen_.size() * 2));
  if (seen_[d.seq]) {
    duplicates_++;
    return;
  }
  seen_[d.seq] = true;
  // Compared with the highest number before this arrival: in the order 0, 2, 1, 3 only 1 counts as
  // reordered.
  if (any_ && d.seq < highest_) reordered_++;
  if (!any_ || d.seq > highest_) highest_ = d.seq;
  int64_t delay = recv_ns - d.send_ns;
  // The first arrival seeds both extremes; starting from 0 would leave a minimum of 0 for any
  // positive delay.
  if (!any_) {
    first_ns_ = recv_ns;
    first_bytes_ = bytes;
    max_delay_ns_ = min_delay_ns_ = delay;
  }
  any_ = true;
  last_ns_ = std::max(last_ns_, recv_ns);
  received_++;
  bytes_ += bytes;
  max_delay_ns_ = std::max(max_delay_ns_, delay);
  min_delay_ns_ = std::min(min_delay_ns_, delay);
  // Past the cap the percentiles rest on the earlier samples, while the minimum and maximum above
  // still follow every distinct arrival.
  if (delays_ns_.size() < kMaxSamples) delays_ns_.push_back(delay);
}

std::vector<uint64_t> ProbeStats::missing(size_t limit) const {
  std::vector<uint64_t> out;
  // Without an end datagram the best estimate is the highest number seen plus one, so losses after
  // it stay unnoticed.
  const uint64_t sent = end_seen_ ? sent_ : (any_ ? highest_ + 1 : 0);
  for (uint64_t s = 0; s < sent && out.size() < limit; s++) {
    // Numbers beyond the end of the map never arrived, and the size test must come before the
    // lookup.
    if (s >= seen_.size() || !seen_[s]) out.push_back(s);
  }
  return out;
}

// Takes the samples by value because nth_element reorders them. With four samples, p = 50 gives
// rank 2 and so the second smallest; p = 99 gives ceil(3.96) = 4, the largest.
int64_t percentile(std::vector<int64_t> samples, double p) {
  if (samples.empty()) return 0;
  double rank = std::ceil(p / 100.0 * static_cast<double>(samples.size()));
  // Rank 0, from p = 0, picks the smallest sample, since subtracting 1 from an unsigned 0 would
  // wrap.
  size_t k = rank < 1 ? 0 : std::min(samples.size() - 1, static_cast<size_t>(rank) - 1);
  std::nth_element(samples.begin(), samples.begin() + static_cast<ptrdiff_t>(k), samples.end());
  return samples[k];
}

ProbeReport ProbeStats::report() const {
  ProbeReport r;
  r.sent_known = end_seen_;
  r.sent = end_seen_ ? sent_ : (any_ ? highest_ + 1 : 0);
  r.received = received_;
  // The counts are unsigned, so a received count above the sent one must give 0 and not wrap.
  r.lost = r.sent > received_ ? r.sent - received_ : 0;
  r.loss_pct = r.sent ? 100.0 * static_cast<double>(r.lost) / static_cast<double>(r.sent) : 0;
  r.duplicates = duplicates_;
  r.reordered = reordered_;
  r.foreign = foreign_;
  r.bytes = bytes_;
  // A single arrival spans no time, so duration and goodput stay 0 and nothing is divided by zero.
  // Three 1200-byte arrivals over 1 ms count 2400 bytes, which is 19.2 Mbit/s.
  if (any_ && last_ns_ > first_ns_) {
    r.duration_s = static_cast<double>(last_ns_ - first_ns_) / 1e9;
    // The first arrival opens the interval; its bytes arrived before it.
    r.goodput_bps = 8.0 * static_cast<double>(bytes_ - first_bytes_) / r.duration_s;
  }
  if (any_) {
    r.delay_p50_ms = ms(percentile(delays_ns_, 50));
    r.delay_p99_ms = ms(percentile(delays_ns_, 99));
    r.delay_max_ms = ms(max_delay_ns_);
    r.delay_min_ms = ms(min_delay_ns_);
  }
  return r;
}

// The keys must match those parse_keyvalue() asks for. The byte total is not among them, so it is
// 0 in a report read back.
std::string to_keyvalue(const ProbeReport& r) {
  char b[512];
  snprintf(b, sizeof(b),
           "sent=%" PRIu64 " received=%" PRIu64 " lost=%" PRIu64 " loss_pct=%.3f duplicates=%" PRIu64
           " reordered=%" PRIu64 " foreign=%" PRIu64 " goodput_bps=%.0f duration_s=%.3f"
           " delay_p50_ms=%.3f delay_p99_ms=%.3f delay_max_ms=%.3f delay_min_ms=%.3f sent_known=%d",
           r.sent, r.received, r.lost, r.loss_pct, r.duplicates, r.reordered, r.foreign, r.goodput_bps,
           r.duration_s, r.delay_p50_ms, r.delay_p99_ms, r.delay_max_ms, r.delay_min_ms, r.sent_known ? 1 : 0);
  return b;
}

std::string to_json(const ProbeReport& r) {
  char b[640];
  snprintf(b, sizeof(b),
           "{\"sent\":%" PRIu64 ",\"received\":%" PRIu64 ",\"lost\":%" PRIu64 ",\"loss_pct\":%.3f,"
           "\"duplicates\":%" PRIu64 ",\"reordered\":%" PRIu64 ",\"foreign\":%" PRIu64
           ",\"goodput_bps\":%.0f,\"duration_s\":%.3f,\"delay_p50_ms\":%.3f,\"delay_p99_ms\":%.3f,"
           "\"delay_max_ms\":%.3f,\"delay_min_ms\":%.3f,\"sent_known\":%s}",
           r.sent, r.received, r.lost, r.loss_pct, r.duplicates, r.reordered, r.foreign, r.goodput_bps,
           r.duration_s, r.delay_p50_ms, r.delay_p99_ms, r.delay_max_ms, r.delay_min_ms,
           r.sent_known ? "true" : "false");
  return b;
}

std::optional<ProbeReport> parse_keyvalue(const std::string& line) {
  std::map<std::string, std::string> kv;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\n' || line[i] == '\t')) i++;
    size_t end = line.find_first_of(" \t\n", i);
    if (end == std::string::npos) end = line.size();
    std::string tok = line.substr(i, end - i);
    size_t eq = tok.find('=');
    // Words without "=" are skipped, unknown keys are ignored, and a repeated key keeps its last
    // value.
    if (eq != std::string::npos) kv[tok.substr(0, eq)] = tok.substr(eq + 1);
    i = end;
  }
  ProbeReport r;
  bool ok = true;
  // The end pointer must reach the end of the text, so "12x" fails. A failure only clears ok, and
  // the one test after all the keys decides the result.
  auto u = [&](const char* k, uint64_t* out) {
    auto it = kv.find(k);
    char* e = nullptr;
    if (it == kv.end() || it->second.empty()) return void(ok = false);
    *out = strtoull(it->second.c_str(), &e, 10);
    if (*e) ok = false;
  };
  auto d = [&](const char* k, double* out) {
    auto it = kv.find(k);
    char* e = nullptr;
    if (it == kv.end() || it->second.empty()) return void(ok = false);
    *out = strtod(it->second.c_str(), &e);
    if (*e) ok = false;
  };
  uint64_t known = 0;
  u("sent", &r.sent);
  u("received", &r.received);
  u("lost", &r.lost);
  d("loss_pct", &r.loss_pct);
  u("duplicates", &r.duplicates);
  u("reordered", &r.reordered);
  u("foreign", &r.foreign);
  d("goodput_bps", &r.goodput_bps);
  d("duration_s", &r.duration_s);
  d("delay_p50_ms", &r.delay_p50_ms);
  d("delay_p99_ms", &r.delay_p99_ms);
  d("delay_max_ms", &r.delay_max_ms);
  d("delay_min_ms", &r.delay_min_ms);
  u("sent_known", &known);
  r.sent_known = known != 0;
  if (!ok) return std::nullopt;
  return r;
}

// The added 1 is datagram 0, due at the start itself: at 1000 per second, 2.5 ms in, 2 + 1 = 3 are
// due. The rate must be above 0 for due_at(), which divides by it.
uint64_t Pacer::due(int64_t now_ns) const {
  if (now_ns < start_ns_) return 0;
  return static_cast<uint64_t>(static_cast<double>(now_ns - start_ns_) * pps_ / 1e9) + 1;
}

// Rounded up so that a sender waking at this time finds the datagram due: at 3 per second,
// datagram 1 is due after 333333334 ns, and one nanosecond earlier due() still gives 1.
int64_t Pacer::due_at(uint64_t n) const {
  return start_ns_ + static_cast<int64_t>(std::ceil(static_cast<double>(n) * 1e9 / pps_));
}

}  // namespace vor::probe
