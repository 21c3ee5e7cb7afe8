// The coin's economics: block reward by height, the tail reward, the total mined, the
// theoretical maximum supply, transfer fees and name-registration fees.
//
// Block acceptance checks rewards with these functions on every node, so their results are
// part of consensus: every real-valued step is IEEE double arithmetic in a fixed order and
// every conversion to an integer truncates. Do not "simplify" the expressions.
//
// Amounts are zivi (1 ZIDE = 100,000,000 zivi); heights are block indexes.
//
// Thread-safety: all functions are pure except CalculateTotalMinedZivi, whose memo is guarded
// by a lock; all may be called from any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace zovuduv::config {

inline constexpr uint64_t kZiviPerZide = 100'000'000;
// `zivi` in whole coins, as the views and texts show amounts.
constexpr double ZiviToZide(uint64_t zivi) {
  return static_cast<double>(zivi) / static_cast<double>(kZiviPerZide);
}
inline constexpr uint64_t kBlocksPerYear = 1'051'920;

inline constexpr uint64_t kRampEndHeight = 525'960;
inline constexpr uint64_t kDecayStartHeight = 788'940;
inline constexpr uint64_t kFullRewardZivi = 500'000'000;
inline constexpr double kRampStartPercent = 20.0;
inline constexpr double kRampSpanPercent = 80.0;
inline constexpr double kYearlyDecay = 0.971628;
inline constexpr uint64_t kRewardFloorZivi = 50'000'000;

// In the tail, fees below this are topped up to the floor; otherwise the reward is kTail.
inline constexpr uint64_t kTailTopUpFeeLimitZivi = 40'000'000;
inline constexpr uint64_t kTailRewardZivi = 10'000'000;

inline constexpr double kFeeBaseZide = 0.001;
inline constexpr double kFeeFreeUpToZide = 10.0;
inline constexpr double kFeePerZideAbove = 0.001;
inline constexpr double kYearlyFeeDecay = 0.98;
inline constexpr uint64_t kMinFeeZivi = 100'000;

// 0 at height 0; a linear ramp from 20 % to 100 % of 5 ZIDE up to kRampEndHeight; 5 ZIDE up to
// kDecayStartHeight; then 5 ZIDE x 0.971628^(years since decay start, fractional); never
// below 0.5 ZIDE from height 1 on.
uint64_t CalculateBlockReward(uint64_t height);

// CalculateBlockReward, except once the decayed reward has reached the floor: then
// 50,000,000 - fees when fees < 40,000,000, else 10,000,000.
uint64_t CalculateAdaptiveBlockReward(uint64_t height, uint64_t fees);

// Whole years of decay until the reward reaches the floor (81).
int YearsUntilTailEmission();

// Sum of the block rewards of heights 1..height. Memoised at the last height asked for, so
// that asking again at a growing height costs only the new heights.
uint64_t CalculateTotalMinedZivi(uint64_t height);
// Forgets the memo (tests).
void ResetTotalMinedMemoForTest();

struct MaxSupply {
  uint64_t zivi = 0;
  int years = 0;
  double zide = 0;
};
// An estimate with two fixed addends (about 222.86 million ZIDE); shown by chain statistics.
MaxSupply CalculateTheoreticalMaxSupply();

// Fee of a transfer: 0 for amount 0; 0.001 ZIDE up to 10 ZIDE, plus 0.001 ZIDE per ZIDE above,
// times 0.98 per whole year of blocks; never below 100,000 zivi.
uint64_t CalculateFee(uint64_t amount, uint64_t height);

struct NetAndFee {
  uint64_t net = 0;
  uint64_t fee = 0;
  friend bool operator==(const NetAndFee&, const NetAndFee&) = default;
};
// The largest net amount whose fee fits with it into `gross`, and that fee; (0, 0) when none
// does (gross <= 100,000). Defined for every uint64 gross (no wrap-around).
NetAndFee NetAndFeeFromGrossDebit(uint64_t gross, uint64_t height);

// Fee of a name registration by the byte length of the normalised name: up to 3 bytes 100
// ZIDE, 4 to 7 bytes 25 ZIDE, 8 or more 10 ZIDE.
uint64_t NameRegisterFeeZivi(std::string_view name);

}  // namespace zovuduv::config
