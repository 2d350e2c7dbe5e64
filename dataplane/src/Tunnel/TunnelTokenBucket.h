// TunnelTokenBucket: the pacing bucket of a tunnel's send half.  The rate is held as whole
// bytes per tick (B) plus a remainder of further bytes per 10000 ticks (R), so that rates
// from 8192 B/s to 1342177280 B/s are exact; the bucket holds at most 100 ticks of rate.
// token_react_tick is the tick up to which the bucket has been filled: when a packet needs
// more than the bucket holds, the bucket borrows from the future and token_react_tick moves
// ahead of now, which is also the tick at which the packet may leave.
//
// Every product is taken in 64 bits: debts of a few hundred kilobytes (a receive half's
// replies, a burst of parity) times 10000 do not fit 32 bits.
//
// Threads: the owning send half's worker only.
#pragma once

#include <cstdint>

#include "common/wrap.h"

constexpr uint32_t TUNNEL_SPEED_LIMIT_MIN = 8192;
constexpr uint32_t TUNNEL_SPEED_LIMIT_MAX = 1342177280;
// The bucket holds this many ticks of rate; idle time beyond it earns nothing.
constexpr uint32_t TUNNEL_TOKEN_BUCKET_TICKS = 100;
// A debt more than this far ahead of now (one second) is forgiven: the clock jumped.
constexpr int32_t TUNNEL_TOKEN_BUCKET_MAX_DEBT_TICK = 10000;

struct TunnelTokenBucket {
  uint32_t bytes_per_tick;       // B
  uint32_t bytes_tick_per_tick;  // R: further bytes per 10000 ticks
  uint32_t token;                // whole bytes in the bucket
  uint32_t token_tick;           // fraction of a byte, in 1/10000
  tick32_t token_react_tick;
};

// Rate 1342177280 B/s, a full bucket, filled up to now.
void tunnel_token_bucket_construct(TunnelTokenBucket* b, tick32_t now);
// Sets the rate (bytes per second; the caller keeps it within the limits above).
void tunnel_token_bucket_set_speed_limit(TunnelTokenBucket* b, uint32_t bytes_per_sec);
// The bucket's capacity: 100 ticks of rate.
uint32_t tunnel_token_bucket_capacity(const TunnelTokenBucket* b);
// Earns for the ticks since token_react_tick (at most 100 ticks' worth).
void tunnel_token_bucket_refill(TunnelTokenBucket* b, tick32_t now);
// Takes bytes from the bucket, borrowing from the future when it holds fewer: then
// token_react_tick moves forward by the ticks the missing bytes take to earn.
void tunnel_token_bucket_take(TunnelTokenBucket* b, uint32_t bytes);
// Ticks the bucket needs to earn `bytes` more than it holds (0 when it holds enough).
uint32_t tunnel_token_bucket_ticks_for(const TunnelTokenBucket* b, uint32_t bytes);
