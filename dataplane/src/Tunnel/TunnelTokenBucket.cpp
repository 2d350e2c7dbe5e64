/*
 * Paces sending by counting bytes earned per tick, with the part below one byte kept in token_tick
 * so slow rates lose nothing to rounding. Refill turns elapsed ticks into credit, take spends it,
 * and both go through credit. When take runs short it moves token_react_tick ahead, and refill
 * then adds nothing until now passes that tick, so borrowed time is not earned twice.
 */
#include "Tunnel/TunnelTokenBucket.h"

namespace {

constexpr uint64_t kTickFraction = 10000;

// Credits e ticks of rate.
void credit(TunnelTokenBucket* b, uint64_t e) {
  uint64_t fraction = b->token_tick + e * b->bytes_tick_per_tick;
  uint64_t token = b->token + e * b->bytes_per_tick + fraction / kTickFraction;
  b->token = token > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(token);
  b->token_tick = static_cast<uint32_t>(fraction % kTickFraction);
}

void fill(TunnelTokenBucket* b, tick32_t now) {
  b->token = tunnel_token_bucket_capacity(b);
  b->token_tick = 0;
  b->token_react_tick = now;
}

}  // namespace

void tunnel_token_bucket_construct(TunnelTokenBucket* b, tick32_t now) {
  *b = {};
  // The rate comes first because fill derives the capacity from it.
  tunnel_token_bucket_set_speed_limit(b, TUNNEL_SPEED_LIMIT_MAX);
  fill(b, now);
}

void tunnel_token_bucket_set_speed_limit(TunnelTokenBucket* b, uint32_t bytes_per_sec) {
  b->bytes_per_tick = bytes_per_sec / kTickFraction;
  b->bytes_tick_per_tick = bytes_per_sec % kTickFraction;
}

uint32_t tunnel_token_bucket_capacity(const TunnelTokenBucket* b) {
  return static_cast<uint32_t>(uint64_t{TUNNEL_TOKEN_BUCKET_TICKS} * b->bytes_per_tick +
                               uint64_t{TUNNEL_TOKEN_BUCKET_TICKS} * b->bytes_tick_per_tick / kTickFraction);
}

void tunnel_token_bucket_refill(TunnelTokenBucket* b, tick32_t now) {
  // The signed difference keeps the order right across the 32-bit tick wrap.
  int32_t d = static_cast<int32_t>(b->token_react_tick - now);
  if (d < 0) {
    uint64_t e = static_cast<uint64_t>(-static_cast<int64_t>(d));
    if (e > TUNNEL_TOKEN_BUCKET_TICKS) e = TUNNEL_TOKEN_BUCKET_TICKS;
    credit(b, e);
    if (b->token >= tunnel_token_bucket_capacity(b)) {
      b->token = tunnel_token_bucket_capacity(b);
      b->token_tick = 0;
    }
    b->token_react_tick = now;
  } else if (d > TUNNEL_TOKEN_BUCKET_MAX_DEBT_TICK) {
    fill(b, now);
  }
}

uint32_t tunnel_token_bucket_ticks_for(const TunnelTokenBucket* b, uint32_t bytes) {
  if (bytes <= b->token) return 0;
  uint64_t rate = kTickFraction * b->bytes_per_tick + b->bytes_tick_per_tick;
  if (rate == 0) return UINT32_MAX;
  uint64_t missing = uint64_t{bytes - b->token} * kTickFraction;
  missing = missing > b->token_tick ? missing - b->token_tick : 0;
  // Rounds up: an empty bucket at 8192 B/s needs 12000000 / 8192, so 1465 ticks, for 1200 bytes,
  // and credit leaves 1280 in token_tick.
  uint64_t w = (missing + rate - 1) / rate;
  return w > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(w);
}

void tunnel_token_bucket_take(TunnelTokenBucket* b, uint32_t bytes) {
  uint32_t w = tunnel_token_bucket_ticks_for(b, bytes);
  if (w > 0) {
    b->token_react_tick += w;
    credit(b, w);
  }
  // Rounding up w leaves the bucket at least `bytes`; the guard only keeps a zero rate
  // from wrapping the count.
  b->token = b->token >= bytes ? b->token - bytes : 0;
}
