// The encode information table. Each class's parity counts are given as steps (the group
// size from which a count applies); the test fec_encode_table_test regenerates them from
// the loss rule (the smallest count whose expected undecodable share stays under the
// class's threshold).
#include "FEC/FEC.h"

namespace {

// A count holds from its from_common_num up to the next step's, so a list must be in ascending
// order and start at 1 to cover the smallest group.
struct Step {
  uint16_t from_common_num;
  uint16_t encode_num;
};

// clang-format off
constexpr Step kSteps10[] = {{1, 1}, {11, 2}, {53, 3}, {109, 4}, {173, 5}, {241, 6}};
// Read as: 1 to 4 commons get 1 parity, 5 to 22 get 2, and the last step runs from 216 to the
// class's maximum of 247.
constexpr Step kSteps20[] = {{1, 1}, {5, 2}, {23, 3}, {49, 4}, {79, 5}, {111, 6}, {145, 7}, {180, 8}, {216, 9}};
constexpr Step kSteps30[] = {{1, 1}, {3, 2}, {14, 3}, {30, 4}, {49, 5}, {70, 6}, {92, 7}, {114, 8}, {138, 9},
                             {162, 10}, {186, 11}, {211, 12}, {236, 13}};
constexpr Step kSteps40[] = {{1, 1}, {2, 2}, {10, 3}, {22, 4}, {35, 5}, {50, 6}, {66, 7}, {83, 8}, {100, 9},
                             {117, 10}, {135, 11}, {153, 12}, {172, 13}};
constexpr Step kSteps50[] = {{1, 1}, {2, 2}, {8, 3}, {17, 4}, {27, 5}, {39, 6}, {51, 7}, {64, 8}, {78, 9},
                             {91, 10}, {105, 11}, {120, 12}, {134, 13}, {149, 14}};
// From this class on even a single common gets at least 2 parities, so no entry here qualifies for
// XOR.
constexpr Step kSteps60[] = {{1, 2}, {6, 3}, {13, 4}, {22, 5}, {31, 6}, {42, 7}, {52, 8}, {63, 9}, {74, 10},
                             {86, 11}, {97, 12}, {109, 13}, {121, 14}, {133, 15}};
constexpr Step kSteps70[] = {{1, 2}, {5, 3}, {11, 4}, {18, 5}, {26, 6}, {35, 7}, {44, 8}, {53, 9}, {62, 10},
                             {72, 11}, {82, 12}, {92, 13}, {102, 14}, {112, 15}, {122, 16}};
constexpr Step kSteps80[] = {{1, 2}, {4, 3}, {9, 4}, {16, 5}, {22, 6}, {30, 7}, {37, 8}, {45, 9}, {53, 10},
                             {61, 11}, {70, 12}, {78, 13}, {87, 14}, {96, 15}, {105, 16}};
constexpr Step kSteps90[] = {{1, 2}, {4, 3}, {8, 4}, {13, 5}, {19, 6}, {26, 7}, {32, 8}, {39, 9}, {46, 10},
                             {53, 11}, {61, 12}, {68, 13}, {76, 14}, {84, 15}, {91, 16}, {99, 17},
                             {107, 18}};
constexpr Step kSteps100[] = {{1, 2}, {3, 3}, {7, 4}, {12, 5}, {17, 6}, {23, 7}, {28, 8}, {34, 9}, {41, 10},
                              {47, 11}, {54, 12}, {60, 13}, {67, 14}, {74, 15}, {81, 16}, {88, 17},
                              {95, 18}, {102, 19}};
constexpr Step kSteps150[] = {{1, 2}, {2, 3}, {4, 4}, {7, 5}, {10, 6}, {13, 7}, {17, 8}, {21, 9}, {25, 10},
                              {28, 11}, {32, 12}, {37, 13}, {41, 14}, {45, 15}, {49, 16}, {53, 17},
                              {58, 18}, {62, 19}, {67, 20}, {71, 21}, {76, 22}, {80, 23}, {85, 24},
                              {89, 25}, {94, 26}, {98, 27}};
constexpr Step kSteps200[] = {{1, 3}, {3, 4}, {5, 5}, {7, 6}, {9, 7}, {12, 8}, {14, 9}, {17, 10}, {19, 11},
                              {22, 12}, {25, 13}, {28, 14}, {31, 15}, {34, 16}, {37, 17}, {40, 18},
                              {43, 19}, {46, 20}, {49, 21}, {52, 22}, {55, 23}, {58, 24}, {62, 25},
                              {65, 26}, {68, 27}, {71, 28}, {74, 29}, {78, 30}, {81, 31}, {84, 32},
                              {87, 33}, {91, 34}, {94, 35}, {97, 36}};
constexpr Step kSteps250[] = {{1, 3}, {2, 4}, {3, 5}, {5, 6}, {7, 7}, {8, 8}, {10, 9}, {12, 10}, {14, 11},
                              {16, 12}, {18, 13}, {20, 14}, {22, 15}, {25, 16}, {27, 17}, {29, 18},
                              {31, 19}, {34, 20}, {36, 21}, {38, 22}, {40, 23}, {43, 24}, {45, 25},
                              {47, 26}, {50, 27}, {52, 28}, {55, 29}, {57, 30}, {59, 31}, {62, 32},
                              {64, 33}, {67, 34}, {69, 35}, {72, 36}, {74, 37}, {77, 38}, {79, 39},
                              {82, 40}, {84, 41}, {87, 42}, {89, 43}, {92, 44}, {94, 45}, {97, 46},
                              {99, 47}, {102, 48}, {104, 49}};
// The last step covers the two largest groups, 118 and 119 commons, with 68 parities, the highest
// count in the table.
constexpr Step kSteps300[] = {{1, 3}, {2, 4}, {3, 5}, {4, 6}, {5, 7}, {6, 8}, {8, 9}, {9, 10}, {11, 11},
                              {12, 12}, {14, 13}, {15, 14}, {17, 15}, {19, 16}, {20, 17}, {22, 18},
                              {24, 19}, {25, 20}, {27, 21}, {29, 22}, {31, 23}, {32, 24}, {34, 25},
                              {36, 26}, {38, 27}, {40, 28}, {42, 29}, {43, 30}, {45, 31}, {47, 32},
                              {49, 33}, {51, 34}, {53, 35}, {55, 36}, {57, 37}, {59, 38}, {60, 39},
                              {62, 40}, {64, 41}, {66, 42}, {68, 43}, {70, 44}, {72, 45}, {74, 46},
                              {76, 47}, {78, 48}, {80, 49}, {82, 50}, {84, 51}, {86, 52}, {88, 53},
                              {90, 54}, {92, 55}, {94, 56}, {96, 57}, {98, 58}, {100, 59}, {102, 60},
                              {104, 61}, {106, 62}, {108, 63}, {110, 64}, {112, 65}, {114, 66},
                              {116, 67}, {118, 68}};
// clang-format on

struct StepList {
  // A pointer with a length lets lists of different sizes share one array; {nullptr, 0} stands for
  // a class without entries.
  const Step* steps;
  unsigned num;
};

// The length is deduced from the array type, so adding or removing a step needs no separate count.
template <unsigned N>
constexpr StepList list(const Step (&s)[N]) {
  return {s, N};
}

// Indexed by FECLossPM, so the order must follow the enum; MIN and MAX have no steps.
constexpr StepList kStepLists[FEC_LOSS_PM_NUM] = {
    {nullptr, 0},    list(kSteps10),  list(kSteps20),  list(kSteps30),  list(kSteps40),
    list(kSteps50),  list(kSteps60),  list(kSteps70),  list(kSteps80),  list(kSteps90),
    list(kSteps100), list(kSteps150), list(kSteps200), list(kSteps250), list(kSteps300),
    {nullptr, 0}};

// Limits how far make_table fills a column; the zeros leave MIN and MAX empty. For classes 10, 20
// and 30 the largest group and its parities add up to 256 (250 + 6, 247 + 9, 243 + 13), the number
// of elements in GF(2^8), from which a Cauchy matrix needs a distinct one per common and parity.
constexpr uint32_t kMaxCommonNum[FEC_LOSS_PM_NUM] = {0,   250, 247, 243, 190, 163, 145, 132,
                                                     113, 114, 108, 102, 100, 106, 119, 0};

// The order of the tests matters: a single common also meets the XOR conditions and must be caught
// first. The XOR limits 10, 4 and 2 are where the step lists of classes 10, 20 and 30 stop giving
// 1 parity, so they must move together with those steps.
constexpr FECAlg alg_of(uint32_t c, uint32_t l) {
  if (c == 1) return FEC_ALG_COPY;
  if (l == FEC_LOSS_PM_10 && c <= 10) return FEC_ALG_XOR;
  if (l == FEC_LOSS_PM_20 && c <= 4) return FEC_ALG_XOR;
  if (l == FEC_LOSS_PM_30 && c == 2) return FEC_ALG_XOR;
  // Reached with 2 to 4 commons that need more than one parity: 3 commons in class 30 get 2
  // parities and Vandermonde, 5 commons get Cauchy.
  if (c <= 4) return FEC_ALG_GF2P8_VANDERMONDE;
  return FEC_ALG_GF2P8_CAUCHY;
}

constexpr std::array<std::array<FECEncodeInfo, FEC_LOSS_PM_NUM>, 257> make_table() {
  // Zero-initialised, so entries the loops never reach read as FEC_ALG_UNKNOWN with encode_num 0,
  // which the look-ups and the walk treat as empty.
  std::array<std::array<FECEncodeInfo, FEC_LOSS_PM_NUM>, 257> t{};
  for (uint32_t l = 0; l < FEC_LOSS_PM_NUM; l++) {
    const StepList& sl = kStepLists[l];
    for (uint32_t c = 1; c <= kMaxCommonNum[l]; c++) {
      uint32_t e = 0;
      // There is no early exit: the last step that fits wins, which relies on ascending order.
      // With class 10 and c = 12 the steps at 1 and 11 fit and the one at 53 does not, so e ends
      // as 2.
      for (unsigned s = 0; s < sl.num; s++)
        if (sl.steps[s].from_common_num <= c) e = sl.steps[s].encode_num;
      t[c][l] = {alg_of(c, l), static_cast<FECLossPM>(l), c, e};
    }
  }
  return t;
}

}  // namespace

// constinit makes the compiler reject a table that is not computed at compile time, so static
// initialisers elsewhere can already read it.
constinit const std::array<std::array<FECEncodeInfo, FEC_LOSS_PM_NUM>, 257> g_fec_encode_info_table =
    make_table();

// Must hold the same values as kMaxCommonNum: fec_get_max_common_num_by_loss_pm answers from this
// copy, while the table is filled from the other, and a difference would report a limit the table
// does not have.
const uint32_t g_fec_loss_pm_to_max_common_num_table[FEC_LOSS_PM_NUM] = {
    0, 250, 247, 243, 190, 163, 145, 132, 113, 114, 108, 102, 100, 106, 119, 0};

// Each filled class's value lies below its maximum group size, so it always points at a filled
// table entry. The values do not rise steadily: class 30 has 21 and class 40 has 20.
const uint32_t g_fec_loss_pm_to_expected_common_num_inf_table[FEC_LOSS_PM_NUM] = {
    0, 9, 15, 21, 20, 24, 28, 31, 29, 37, 39, 56, 67, 81, 99, 0};
