// The probe's receiver figures over synthetic arrivals, its wire format and pacer, and one
// real sender/receiver pair over loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "vorprobe/probe.h"

namespace {

using namespace vor::probe;

constexpr int64_t kMs = 1000000;

// Shares its default run with end_of, so datagrams from both helpers belong to one stream unless a
// test says otherwise.
Datagram data(uint64_t seq, int64_t send_ns, uint32_t run = 7) {
  Datagram d;
  d.run_id = run;
  d.seq = seq;
  d.send_ns = send_ns;
  return d;
}

Datagram end_of(uint64_t sent, uint32_t run = 7) {
  Datagram d;
  d.kind = kKindEnd;
  d.run_id = run;
  d.sent_count = sent;
  return d;
}

TEST(VorprobeStats, LossDuplicatesReorderAndDelays) {
  // 10 sent, seq 3 and 8 lost, 5 duplicated, 6 arrives after 7.  Delay of seq i: (i+1) ms.
  ProbeStats s;
  int64_t t = 1000 * kMs;
  for (uint64_t seq : {0, 1, 2, 4, 5, 5, 7, 6, 9}) {
    t += kMs;
    // The send time is set back from the arrival time by the sequence number, so the delay does
    // not depend on arrival order: seq 6 has 7 ms although it comes after seq 7.
    s.add(data(seq, t - static_cast<int64_t>(seq + 1) * kMs), 1000, t);
  }
  s.add(end_of(10), kEndLen, t);
  // The end datagram says 10 were sent, so the expected numbers are 0 to 9.
  EXPECT_EQ(s.missing(), (std::vector<uint64_t>{3, 8}));
  ProbeReport r = s.report();
  EXPECT_TRUE(r.sent_known);
  EXPECT_EQ(r.sent, 10u);
  EXPECT_EQ(r.received, 8u);
  EXPECT_EQ(r.lost, 2u);
  EXPECT_DOUBLE_EQ(r.loss_pct, 20.0);
  EXPECT_EQ(r.duplicates, 1u);
  EXPECT_EQ(r.reordered, 1u);
  // Eight distinct datagrams of 1000 bytes; neither the second copy of 5 nor the end datagram adds
  // to the bytes.
  EXPECT_EQ(r.bytes, 8000u);
  // delays {1,2,3,5,6,8,7,10} ms: nearest rank p50 = 4th smallest = 5, p99 = 10.
  EXPECT_DOUBLE_EQ(r.delay_p50_ms, 5.0);
  EXPECT_DOUBLE_EQ(r.delay_p99_ms, 10.0);
  EXPECT_DOUBLE_EQ(r.delay_max_ms, 10.0);
  EXPECT_DOUBLE_EQ(r.delay_min_ms, 1.0);
  // 9 arrivals 1 ms apart: 8 ms; the first arrival's bytes do not count (7 * 1000 * 8 bits).
  EXPECT_NEAR(r.goodput_bps, 7000 * 8 / 0.008, 1);
}

TEST(VorprobeStats, WithoutEndTheHighestSeqCountsAndForeignIsApart) {
  ProbeStats s;
  s.add(data(0, 0), 100, kMs);
  s.add(data(4, 0), 100, kMs);
  s.add(data(1, 0, 99), 100, kMs);                 // another run
  s.add(data(ProbeStats::kMaxSeq, 0), 100, kMs);   // past the bound of the seen-map
  // This count is one past the bound, so the end datagram is set aside as foreign and the sent
  // total stays unknown.
  s.add(end_of(ProbeStats::kMaxSeq + 1), kEndLen, kMs);
  s.add_foreign();
  ProbeReport r = s.report();
  EXPECT_FALSE(r.sent_known);
  // Without a usable end the total is the highest accepted number plus one: 4 + 1 = 5. Numbers 1,
  // 2 and 3 are then the lost ones.
  EXPECT_EQ(r.sent, 5u);
  EXPECT_EQ(r.received, 2u);
  EXPECT_EQ(r.lost, 3u);
  // The other run, the two values past the bound, and the explicit add_foreign call.
  EXPECT_EQ(r.foreign, 4u);
  EXPECT_EQ(r.goodput_bps, 0);  // no time between the arrivals
  EXPECT_EQ(ProbeStats().report().sent, 0u);
}

// Nearest rank takes the value at position p percent of the count, rounded up: 99% of 10 is 9.9,
// so the 10th smallest. No values give 0, and p = 0 gives the smallest.
TEST(VorprobeStats, PercentileNearestRank) {
  struct {
    std::vector<int64_t> v;
    double p;
    int64_t want;
  } cases[] = {
      {{}, 50, 0},          {{7}, 99, 7},           {{3, 1, 2}, 50, 2},       {{1, 2, 3, 4}, 50, 2},
      {{1, 2, 3, 4}, 100, 4}, {{1, 2, 3, 4}, 0, 1}, {{5, 4, 3, 2, 1, 6, 7, 8, 9, 10}, 99, 10},
  };
  for (auto& c : cases) EXPECT_EQ(percentile(c.v, c.p), c.want) << c.p;
  std::vector<int64_t> big;
  // Filled from 1000 down to 1, so the result is right only if percentile orders the values
  // itself.
  for (int i = 1; i <= 1000; i++) big.push_back(1001 - i);
  // The rank is exactly 990 here; rounding error that lifted it slightly would yield 991.
  EXPECT_EQ(percentile(big, 99), 990);
  EXPECT_EQ(percentile(big, 50), 500);
}

TEST(VorprobeWire, RoundTripAndRejects) {
  uint8_t b[kEndLen + 8] = {};
  // The count needs more than 32 bits and the run id has its top bit set, so a narrowed or
  // sign-extended field would show.
  Datagram e = end_of(123456789012ull, 0xdeadbeef);
  e.seq = 5;
  e.send_ns = 987654321;
  e.sent_bytes = 42;
  encode(e, b, sizeof(b));
  auto d = decode(b, kEndLen);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->kind, kKindEnd);
  EXPECT_EQ(d->run_id, 0xdeadbeefu);
  EXPECT_EQ(d->seq, 5u);
  EXPECT_EQ(d->send_ns, 987654321);
  EXPECT_EQ(d->sent_count, 123456789012ull);
  EXPECT_EQ(d->sent_bytes, 42u);
  EXPECT_FALSE(decode(b, kEndLen - 1));  // an end datagram cut short
  encode(data(3, 4), b, sizeof(b));
  // A data datagram is complete with its header alone, while an end datagram needs all of kEndLen.
  EXPECT_TRUE(decode(b, kHeaderLen));
  EXPECT_FALSE(decode(b, kHeaderLen - 1));
  b[4] = 9;  // unknown kind
  EXPECT_FALSE(decode(b, sizeof(b)));
  // The valid kind is put back so that the next rejection can only come from byte 0.
  b[4] = kKindData;
  b[0] ^= 1;  // not ours
  EXPECT_FALSE(decode(b, sizeof(b)));
}

TEST(VorprobeReport, KeyValueLineReadsBackAndJsonHasEveryKey) {
  ProbeReport r;
  r.sent = 1000;
  r.received = 997;
  r.lost = 3;
  r.loss_pct = 0.3;
  r.duplicates = 2;
  r.reordered = 11;
  r.goodput_bps = 19500000;
  r.delay_p50_ms = 10.25;
  r.delay_p99_ms = 21.5;
  r.delay_max_ms = 30;
  r.sent_known = true;
  // The added newline checks that a line taken straight from the program's output parses.
  auto back = parse_keyvalue(to_keyvalue(r) + "\n");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->sent, 1000u);
  EXPECT_EQ(back->lost, 3u);
  EXPECT_DOUBLE_EQ(back->loss_pct, 0.3);
  EXPECT_EQ(back->reordered, 11u);
  EXPECT_DOUBLE_EQ(back->goodput_bps, 19500000);
  EXPECT_DOUBLE_EQ(back->delay_p99_ms, 21.5);
  EXPECT_TRUE(back->sent_known);
  EXPECT_FALSE(parse_keyvalue("sent=1 received=x"));
  std::string j = to_json(r);
  for (const char* k : {"\"sent\":1000", "\"loss_pct\":0.300", "\"delay_p99_ms\":21.500", "\"sent_known\":true"})
    EXPECT_NE(j.find(k), std::string::npos) << k << " in " << j;
}

TEST(VorprobePacer, DueCountsFollowTheRate) {
  // The first datagram is due at the start time itself, so 1000 ms after the start 1001 are due,
  // and before the start none.
  Pacer p(1000, 5 * kMs);  // one per ms
  EXPECT_EQ(p.due(0), 0u);
  EXPECT_EQ(p.due(5 * kMs), 1u);
  EXPECT_EQ(p.due(5 * kMs + kMs - 1), 1u);
  EXPECT_EQ(p.due(6 * kMs), 2u);
  EXPECT_EQ(p.due(1005 * kMs), 1001u);
  // run_sender sleeps until due_at(seq) and then asks due again. If due_at were even slightly
  // early, it would wake with nothing to send and go round again.
  for (uint64_t n : {0ull, 1ull, 17ull, 999ull}) EXPECT_GE(p.due(p.due_at(n)), n + 1) << n;
}

// A paced stream over loopback: nothing lost, the sender's count arrives, the rate holds,
// every byte is counted.
TEST(VorprobeLoopback, PacedStreamArrivesWhole) {
  // Carries the port chosen by the kernel from the receiver's thread to the test. Waiting on it
  // also keeps the sender from starting before the socket is bound.
  std::promise<uint16_t> bound;
  std::atomic<bool> stop{false};
  ReceiverOptions ro;
  ro.listen = "127.0.0.1:0";
  ro.linger_s = 0.05;
  ro.timeout_s = 20;  // bound only; the end datagram ends it
  auto rx = std::async(std::launch::async, [&] { return run_receiver(ro, &stop, [&](uint16_t p) { bound.set_value(p); }); });
  uint16_t port = bound.get_future().get();
  SenderOptions so;
  so.to = "127.0.0.1:" + std::to_string(port);
  so.pps = 2000;
  so.size = 3000;  // longer than the receiver's read buffer: counted whole
  so.duration_s = 0.5;
  SenderResult s = run_sender(so);
  ASSERT_TRUE(s.ok) << s.error;
  ReceiverResult r = rx.get();
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.report.sent_known);
  EXPECT_EQ(r.report.sent, s.sent);
  // 2000 per second for 0.5 s makes 1000; the margin allows for scheduling.
  EXPECT_NEAR(static_cast<double>(s.sent), 1000, 50);
  EXPECT_EQ(r.report.lost, 0u) << to_keyvalue(r.report);
  EXPECT_EQ(r.report.duplicates, 0u);
  EXPECT_EQ(r.report.bytes, s.sent * 3000);
  EXPECT_GE(r.report.delay_max_ms, r.report.delay_p99_ms);
  EXPECT_GE(r.report.delay_min_ms, 0);

  // Both bad variants are refused by the option checks, before a socket is opened: one has no
  // port, the other is below kMinPacket.
  SenderOptions bad = so;
  bad.to = "127.0.0.1";
  EXPECT_FALSE(run_sender(bad).ok);
  bad = so;
  bad.size = 10;
  EXPECT_FALSE(run_sender(bad).ok);
}

}  // namespace
