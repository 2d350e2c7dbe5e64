// Loss classes, table look-ups, the table walk, task validity and the code dispatch.
#include "FEC/FEC.h"

#include "FECCore/FECCore.h"

namespace {

constexpr uint32_t kLossPmValues[FEC_LOSS_PM_NUM] = {0,  10, 20,  30,  40,  50,  60,  70,
                                                     80, 90, 100, 150, 200, 250, 300, 1000};

// Guards the array reads below: the enum has a 32-bit base type, so a cast can bring in a value
// such as 99, which would index past the 16 columns.
bool loss_pm_in_table(FECLossPM l) { return static_cast<uint32_t>(l) < FEC_LOSS_PM_NUM; }

}  // namespace

// A function's position must equal its FECAlg value; slot 0 is null, so FEC_ALG_UNKNOWN has
// nothing to call.
const FECFunc encode_funcs[FEC_ALG_NUM] = {nullptr, fec_encode_copy, fec_encode_xor,
                                           fec_encode_GF2p8_vandermonde, fec_encode_GF2p8_cauchy};
const FECFunc decode_funcs[FEC_ALG_NUM] = {nullptr, fec_decode_copy, fec_decode_xor,
                                           fec_decode_GF2p8_vandermonde, fec_decode_GF2p8_cauchy};

uint32_t fec_loss_pm_to_u32(FECLossPM loss_pm) {
  return loss_pm_in_table(loss_pm) ? kLossPmValues[loss_pm] : 0;
}

FECLossPM u32_to_fec_loss_pm(uint32_t pm) {
  if (pm == 0) return FEC_LOSS_PM_MIN;
  // Adding 9 before the division rounds up: 10 gives 19 / 10 = 1 (FEC_LOSS_PM_10), 11 gives 20 /
  // 10 = 2 (FEC_LOSS_PM_20).
  if (pm <= 100) return static_cast<FECLossPM>((pm + 9) / 10);
  // Classes are 50 apart here: 101 gives 50 / 50 = 1 step, so FEC_LOSS_PM_150; 151 gives 100 / 50
  // = 2 steps, so FEC_LOSS_PM_200.
  if (pm <= 300) return static_cast<FECLossPM>(FEC_LOSS_PM_100 + (pm - 100 + 49) / 50);
  return FEC_LOSS_PM_MAX;
}

uint32_t fec_get_max_common_num_by_loss_pm(FECLossPM loss_pm) {
  return loss_pm_in_table(loss_pm) ? g_fec_loss_pm_to_max_common_num_table[loss_pm] : 0;
}

uint32_t fec_get_expected_common_num_inf_by_loss_pm(FECLossPM loss_pm) {
  return loss_pm_in_table(loss_pm) ? g_fec_loss_pm_to_expected_common_num_inf_table[loss_pm] : 0;
}

uint32_t fec_get_encode_num_by_loss_pm_common_num(FECLossPM loss_pm, uint32_t common_num) {
  if (!loss_pm_in_table(loss_pm) || common_num > 256) return 0;
  return g_fec_encode_info_table[common_num][loss_pm].encode_num;
}

void fec_task_encode_fill(FECTask* task) {
  if (!loss_pm_in_table(task->loss_pm) || task->common_num > 256) {
    task->alg = FEC_ALG_UNKNOWN;
    task->encode_num = 0;
    return;
  }
  const FECEncodeInfo& info = g_fec_encode_info_table[task->common_num][task->loss_pm];
  task->alg = info.alg;
  task->encode_num = info.encode_num;
}

int fec_encode_table_first(uint32_t* common_num, FECLossPM* loss_pm) {
  *common_num = 1;
  *loss_pm = FEC_LOSS_PM_10;
  return 0;
}

int fec_encode_table_next(uint32_t* common_num, FECLossPM* loss_pm) {
  uint32_t c = *common_num;
  uint32_t l = *loss_pm;
  if (c > 256) return -1;
  for (l = l + 1; l < FEC_LOSS_PM_NUM; l++) {
    // Empty entries are skipped rather than taken as the end of the row, because a row can have
    // gaps: with 110 commons, classes 100 to 250 are empty but class 300 is filled.
    if (g_fec_encode_info_table[c][l].encode_num != 0) {
      *loss_pm = static_cast<FECLossPM>(l);
      return 0;
    }
  }
  for (c = c + 1; c <= 256; c++) {
    for (l = FEC_LOSS_PM_10; l < FEC_LOSS_PM_NUM; l++) {
      if (g_fec_encode_info_table[c][l].encode_num != 0) {
        *common_num = c;
        *loss_pm = static_cast<FECLossPM>(l);
        return 0;
      }
    }
  }
  return -1;
}

bool fec_task_is_valid(const FECTask* task) {
  if (task == nullptr || task->alg == FEC_ALG_UNKNOWN) return false;
  if (task->common_num < 1 || task->common_num > 256) return false;
  if (task->encode_num < 1 || task->encode_num > 256) return false;
  if (task->len < 1 || task->len > 2047) return false;
  if (!loss_pm_in_table(task->loss_pm)) return false;
  // The range checks above keep this index inside the table. An empty entry holds FEC_ALG_UNKNOWN,
  // which was refused earlier, so a group larger than its class allows fails the comparison.
  const FECEncodeInfo& info = g_fec_encode_info_table[task->common_num][task->loss_pm];
  if (info.alg != task->alg || info.encode_num != task->encode_num) return false;
  if (task->type == FEC_TASK_ENCODE) {
    for (uint32_t i = 0; i < task->common_num; i++)
      if (task->common_matrix[i] == nullptr) return false;
    for (uint32_t j = 0; j < task->encode_num; j++)
      if (task->encode_matrix[j] == nullptr) return false;
    return true;
  }
  // Exactly one of the two pointers must be set: the received bytes or the output buffer.
  // encode_matrix is not checked because null there marks a lost parity, so a task with too few
  // parities still passes and it is fec_decode that reports 0.
  for (uint32_t i = 0; i < task->common_num; i++)
    if ((task->common_matrix[i] == nullptr) == (task->decode_matrix[i] == nullptr)) return false;
  return true;
}
