// Public interface of the FEC library: the task record, loss classes, the encode
// information table and the encode/decode entry points.
//
// A sender groups equal-length payloads ("commons") and asks for a number of parities
// ("encodes"); the receiver hands over whatever commons and parities of a group arrived and
// gets back the lost commons. Codes: copy, XOR, Vandermonde and Cauchy over GF(2^8)
// (polynomial 0x11D). The library keeps no state: every function works on the caller's
// task and buffers, is reentrant and may run on any thread.
#pragma once

#include <array>
#include <cstdint>

// Loss classes: a measured loss in per mille is rounded up to the next class.
enum FECLossPM : uint32_t {
  FEC_LOSS_PM_MIN = 0,
  FEC_LOSS_PM_10 = 1,
  FEC_LOSS_PM_20 = 2,
  FEC_LOSS_PM_30 = 3,
  FEC_LOSS_PM_40 = 4,
  FEC_LOSS_PM_50 = 5,
  FEC_LOSS_PM_60 = 6,
  FEC_LOSS_PM_70 = 7,
  FEC_LOSS_PM_80 = 8,
  FEC_LOSS_PM_90 = 9,
  FEC_LOSS_PM_100 = 10,
  FEC_LOSS_PM_150 = 11,
  FEC_LOSS_PM_200 = 12,
  FEC_LOSS_PM_250 = 13,
  FEC_LOSS_PM_300 = 14,
  FEC_LOSS_PM_MAX = 15,
  FEC_LOSS_PM_NUM = 16,
};

enum FECTaskType : uint32_t {
  FEC_TASK_ENCODE = 0,
  FEC_TASK_DECODE = 1,
};

enum FECAlg : uint32_t {
  FEC_ALG_UNKNOWN = 0,
  FEC_ALG_COPY = 1,
  FEC_ALG_XOR = 2,
  FEC_ALG_GF2P8_VANDERMONDE = 3,
  FEC_ALG_GF2P8_CAUCHY = 4,
  FEC_ALG_NUM = 5,
};

// The one record every operation works on; the caller owns it and every buffer it points
// to. Arrays have 256 entries so that any 8-bit common or parity index stays inside them.
struct FECTask {
  FECTaskType type;
  FECAlg alg;
  FECLossPM loss_pm;    // loss class used to pick the code
  uint32_t common_num;  // commons in the group, 1 to 256
  uint32_t encode_num;  // parities of the group, 1 to 256
  uint32_t len;         // bytes of every common and parity (callers zero-pad shorter ones)
  const uint8_t* common_matrix[256];  // common i; on decoding null marks a lost common
  uint8_t* encode_matrix[256];        // parity j; written by encode, read by decode (null: lost)
  uint8_t* decode_matrix[256];        // decoding: output buffer of lost common i
  uint8_t success_decode_ids[256];    // decoding: rebuilt common indexes, ascending
  uint32_t success_decode_num;        // decoding: how many were rebuilt (0 or all lost)
};

// One entry of the encode information table.
struct FECEncodeInfo {
  FECAlg alg;
  FECLossPM loss_pm;
  uint32_t common_num;
  uint32_t encode_num;
};

using FECFunc = void (*)(FECTask* task);

// Indexed [common_num][loss_pm]; rows 0 and the columns MIN and MAX are empty.
extern const std::array<std::array<FECEncodeInfo, FEC_LOSS_PM_NUM>, 257> g_fec_encode_info_table;
extern const uint32_t g_fec_loss_pm_to_max_common_num_table[FEC_LOSS_PM_NUM];
extern const uint32_t g_fec_loss_pm_to_expected_common_num_inf_table[FEC_LOSS_PM_NUM];
extern const FECFunc encode_funcs[FEC_ALG_NUM];
extern const FECFunc decode_funcs[FEC_ALG_NUM];

// Per mille of a loss class (MAX gives 1000; values outside the enumeration give 0).
uint32_t fec_loss_pm_to_u32(FECLossPM loss_pm);
// The class of a per-mille value, rounded up (0 -> MIN, 301 and above -> MAX).
FECLossPM u32_to_fec_loss_pm(uint32_t pm);
// The largest group the table covers at that class (0 for MIN and MAX).
uint32_t fec_get_max_common_num_by_loss_pm(FECLossPM loss_pm);
// The expected group size entry of that class.
uint32_t fec_get_expected_common_num_inf_by_loss_pm(FECLossPM loss_pm);
// encode_num of entry [common_num][loss_pm]; 0 where the table has no entry.
uint32_t fec_get_encode_num_by_loss_pm_common_num(FECLossPM loss_pm, uint32_t common_num);
// Copies alg and encode_num of entry [task->common_num][task->loss_pm] into the task; both
// become 0 (do not encode) outside the table.
void fec_task_encode_fill(FECTask* task);
// Walk over every filled table entry: first gives (1, 1); next moves to the next class of
// the same group size, else to the next group size from class 1. 0, or -1 at the end
// (the position is then unchanged).
int fec_encode_table_first(uint32_t* common_num, FECLossPM* loss_pm);
int fec_encode_table_next(uint32_t* common_num, FECLossPM* loss_pm);
// Full check of a task against the table and its buffers.
bool fec_task_is_valid(const FECTask* task);

// Writes encode_num parities of len bytes into encode_matrix[0 .. encode_num - 1] from the
// common_num commons. The caller sets type, alg, common_num, encode_num, len and the
// buffers, normally through fec_task_encode_fill.
void fec_encode(FECTask* task);
// Rebuilds every lost common into its decode_matrix entry, or nothing: success_decode_num
// is then 0 and no output buffer has been written. A group with nothing lost gives 0.
void fec_decode(FECTask* task);
