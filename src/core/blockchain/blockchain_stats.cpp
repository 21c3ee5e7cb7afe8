// Running counters, chain statistics, chain info, memory figures and epoch credit levels.

#include <algorithm>
#include <cmath>
#include <utility>

#include "config/emission.h"
#include "core/blockchain/blockchain.h"
#include "util/time_text.h"

namespace zovuduv::core {
namespace {

// A table exactly 30 seconds old has already expired, since the age test is a strict less-than.
constexpr auto kStatsCacheTtl = std::chrono::seconds(30);

// The offset is looked up for the given instant, not for now, so a winter and a summer timestamp
// can carry different offsets. A zero time is not left blank: it comes out as a date at the 1970
// epoch.
std::string LocalRFC3339(int64_t unix_seconds) {
  return util::FormatRFC3339Nano(
      util::TimeWithOffset{unix_seconds, 0, util::LocalOffsetSeconds(unix_seconds)});
}

// The test excludes coinbases rather than picking transfers, so the fees of other transaction
// types count too.
uint64_t FeesOf(const Block& b) {
  uint64_t sum = 0;
  for (const Transaction& tx : b.transactions) {
    if (tx.type != kTxCoinbase) sum += tx.fee;
  }
  return sum;
}

}  // namespace

// Folds one applied block into the counters. The caller holds the chain lock for writing and
// passes each block once: nothing here notices a repeat, which would be counted twice.
void Blockchain::UpdateIncrementalStatsLocked(const Block& block) {
  ChainCounters& c = counters_;
  // Every type counts here, so this total can exceed the sum of the coinbase and transfer
  // counters.
  c.total_tx_count += static_cast<int64_t>(block.transactions.size());
  for (const Transaction& tx : block.transactions) {
    if (tx.type == kTxCoinbase) {
      ++c.total_coinbase_tx;
      // The recipient does not matter here, unlike in the miner's reward sum below.
      c.total_mined_zivi += tx.amount;
    } else if (tx.type == kTxTransfer) {
      ++c.total_transfer_tx;
    }
  }
  // Sum and count skip the same blocks, so a block without a mine time does not pull the mean
  // down.
  if (block.index != 0 && block.mine_time > 0) {
    // Seconds become whole milliseconds, with the rest cut off: 1.5 gives 1500, 0.0004 gives 0.
    c.total_mine_time_ms += static_cast<int64_t>(block.mine_time * 1000);
    ++c.mine_time_count;
  }
  // A nameless block has already entered the chain totals; it just gets no miner entry.
  if (block.miner_name.empty()) return;
  MinerStats& m = c.miner_stats[block.miner_name];
  ++m.blocks_mined;
  // These fields are overwritten without comparing heights, so they describe the newest block only
  // if blocks are applied in ascending order.
  m.last_mined_block = block.index;
  m.last_mined_time = block.timestamp;
  m.miner_address = block.miner_address;
  m.hash_rate = block.miner_hash_rate;
  if (!block.supported_version.empty()) m.version = block.supported_version;
  for (const Transaction& tx : block.transactions) {
    if (tx.type == kTxCoinbase && tx.to == block.miner_address) m.total_reward_zivi += tx.amount;
  }
  c.miner_block_heights[block.miner_name].push_back(block.index);
}

// The null pointer is what empties the cache. Rebuilds need this call because they can replace the
// state without changing the height, and the height check would then keep serving the old table.
// The caller holds the write lock.
void Blockchain::ClearStatsCacheLocked() {
  stats_cache_.reset();
  stats_cache_height_ = 0;
}

// Works in three steps: copy the inputs under the read lock, compute the table with no lock held
// here, then take the write lock briefly to cache it. The table is shared and const, so a caller
// may keep it after the cache has moved on.
std::shared_ptr<const ChainStats> Blockchain::GetBlockchainStats() const {
  uint64_t height = 0;
  uint64_t total_burned = 0;
  int64_t difficulty = 0;
  int64_t wallets = 0;
  int64_t active_wallets = 0;
  uint64_t balance_sum = 0;
  uint64_t avg_fees = 0;
  uint64_t burn_sum = 0;
  uint64_t burn_span = 0;
  int64_t last = 0;
  // Filled below with the five scalar counters alone, which spares copying the per-miner maps
  // under the lock.
  ChainCounters counters_copy;
  std::shared_ptr<BlockDB> db;
  {
    util::ReaderLock lock(&mu_);
    height = Height();
    // The early return also protects the arithmetic below: at height 0 the burn span would be 0
    // and the burn rate a division by zero.
    if (height == 0) {
      auto empty = std::make_shared<ChainStats>();
      empty->entries.emplace_back("height", uint64_t{0});
      return empty;
    }
    // A new block misses at once through the height. A balance change at the same height stays
    // unseen until the time runs out.
    if (stats_cache_ != nullptr && stats_cache_height_ == height &&
        clock_->MonotonicNow() - stats_cache_time_ < kStatsCacheTtl) {
      return stats_cache_;
    }
    total_burned = ledger_.total_burned;
    difficulty = counters_.difficulty;
    wallets = static_cast<int64_t>(ledger_.balances.size());
    for (const auto& [address, balance] : ledger_.balances) {
      balance_sum += balance;
      // An address whose balance fell to 0 is still a wallet, just not an active one.
      if (balance != 0) ++active_wallets;
    }
    // The mean fee of the newest 1000 blocks; the genesis block never counts.
    if (height > 1) {
      // At height 5 this gives k = 4 and blocks 1 to 4; at height 5000 it gives blocks 4000 to
      // 4999.
      const uint64_t k = std::min<uint64_t>(height - 1, 1000);
      uint64_t fees = 0;
      for (uint64_t h = height - k; h < height; ++h) {
        // An unreadable block adds no fees but still counts in k, which lowers the mean.
        if (std::optional<Block> b = GetBlock(h)) fees += FeesOf(*b);
      }
      avg_fees = fees / k;
    }
    counters_copy.total_tx_count = counters_.total_tx_count;
    counters_copy.total_coinbase_tx = counters_.total_coinbase_tx;
    counters_copy.total_transfer_tx = counters_.total_transfer_tx;
    counters_copy.total_mine_time_ms = counters_.total_mine_time_ms;
    counters_copy.mine_time_count = counters_.mine_time_count;
    // The burn rate looks at the window only, but always divides by min(H, 100).
    burn_span = std::min<uint64_t>(height, 100);
    // Walks back from the newest block in memory and stops at the first one below the span: at
    // height 250 it takes 249 down to 150. The span never exceeds the height, so the unsigned
    // subtraction cannot wrap.
    for (auto it = blocks_.rbegin(); it != blocks_.rend() && it->index >= height - burn_span;
         ++it) {
      burn_sum += FeesOf(*it);
    }
    if (!blocks_.empty()) last = blocks_.back().timestamp;
    // The shared pointer keeps the store alive for the estimate after the lock is released.
    db = block_db_;
  }

  const std::optional<Block> b0 = GetBlockByIndex(0);
  const std::optional<Block> b1 = GetBlockByIndex(1);
  int64_t genesis = b0 ? b0->timestamp : 0;
  // Zero stands for unknown in both times and triggers the estimate below.
  int64_t first = b1 ? b1->timestamp : 0;
  if ((genesis == 0 || first == 0) && db != nullptr) {
    // A pruned store or a snapshot start: estimate both from the lowest stored block and the
    // mean block time since.
    const std::optional<uint64_t> f = db->LowestBlockHeight();
    // The bounds keep the divisor below positive, and a lowest block of 0 needs no extrapolation.
    if (f && *f > 0 && *f < height) {
      const std::optional<Block> bf = GetBlockByIndex(*f);
      const int64_t tf = bf ? bf->timestamp : 0;
      if (tf > 0 && last > 0 && last - tf > 0) {
        const double rate = static_cast<double>(last - tf) / static_cast<double>(height - *f);
        // With block 100 at time 5000, height 200 and last time 8000, the rate is 30 s, so genesis
        // falls at 5000 - 3000 = 2000 and block 1 at 2030.
        const int64_t estimate = tf - static_cast<int64_t>(static_cast<double>(*f) * rate);
        // Each time is replaced only if missing, so a block 1 that can still be read keeps its
        // real timestamp.
        if (genesis == 0) genesis = estimate;
        if (first == 0) first = estimate + static_cast<int64_t>(rate);
      }
    }
  }
  // The age runs from block 1, not from genesis, and is 0 while block 1 is absent or its time
  // unknown.
  const int64_t age = height < 2 || first < 1 ? 0 : last - first;

  const uint64_t mined = config::CalculateTotalMinedZivi(height);
  const uint64_t reward = config::CalculateBlockReward(height);
  const config::MaxSupply max_supply = config::CalculateTheoreticalMaxSupply();
  const bool ramping = height < config::kRampEndHeight;
  const double mined_zide = config::ZiviToZide(mined);
  const double reward_zide = config::ZiviToZide(reward);
  const double burn_rate = static_cast<double>(burn_sum) / static_cast<double>(burn_span);
  const double burn_rate_zide = burn_rate / static_cast<double>(config::kZiviPerZide);
  const double age_d = static_cast<double>(age);
  const double blocks_per_hour = age > 0 ? static_cast<double>(height - 1) / (age_d / 3600.0) : 0.0;

  auto stats = std::make_shared<ChainStats>();
  std::vector<std::pair<std::string_view, StatValue>>& e = stats->entries;
  // Room for the 44 entries below. Their order is the order of the table, and the C++ type of each
  // value picks the variant alternative that readers must ask for, so 5.0 and 5 are not
  // interchangeable.
  e.reserve(44);
  e.emplace_back("height", height);
  e.emplace_back("difficulty", difficulty);
  e.emplace_back("genesis_time", LocalRFC3339(genesis));
  e.emplace_back("last_block_time", LocalRFC3339(last));
  e.emplace_back("chain_age_seconds", age_d);
  e.emplace_back("total_mined_zide", mined_zide);
  e.emplace_back("total_mined_zivi", mined);
  e.emplace_back("current_reward_zide", reward_zide);
  e.emplace_back("current_reward_zivi", reward);
  e.emplace_back("initial_reward_zide", 5.0);
  e.emplace_back("tail_emission_zide", 0.5);
  e.emplace_back("min_tail_emission_zide", 0.1);
  e.emplace_back("miner_reward_percent", 64.0);
  e.emplace_back("validator_reward_percent", 35.0);
  e.emplace_back("ramp_up_active", ramping);
  e.emplace_back(
      "ramp_up_percent",
      ramping ? config::kRampStartPercent + config::kRampSpanPercent * static_cast<double>(height) /
                                                static_cast<double>(config::kRampEndHeight)
              : 100.0);
  // The subtraction happens only while ramping, when the height is below the end, so it cannot
  // wrap.
  e.emplace_back("ramp_up_blocks_remaining", ramping ? config::kRampEndHeight - height : 0);
  e.emplace_back("decay_percent_per_year", 2.8372);
  e.emplace_back("current_year", height / config::kBlocksPerYear);
  // The first branch also keeps the unsigned height difference from wrapping. The exponent is a
  // fraction of a year, so the decay grows block by block rather than in yearly steps.
  e.emplace_back(
      "total_decay_percent",
      height <= config::kDecayStartHeight
          ? 0.0
          : 100.0 * (1.0 - std::pow(config::kYearlyDecay,
                                    static_cast<double>(height - config::kDecayStartHeight) /
                                        static_cast<double>(config::kBlocksPerYear))));
  e.emplace_back("years_until_tail", static_cast<int64_t>(max_supply.years));
  e.emplace_back("theoretical_max_supply_zide", max_supply.zide);
  e.emplace_back("circulating_supply_zide", config::ZiviToZide(balance_sum));
  e.emplace_back("total_burned_zide", config::ZiviToZide(total_burned));
  e.emplace_back("total_burned_zivi", total_burned);
  e.emplace_back("supply_mined_percent",
                 max_supply.zide > 0 ? mined_zide / max_supply.zide * 100 : 0.0);
  e.emplace_back("burn_rate_per_block_zivi", burn_rate);
  e.emplace_back("burn_rate_per_block_zide", burn_rate_zide);
  // Turns negative when the window's mean fees exceed the block reward.
  e.emplace_back("net_emission_per_block", reward_zide - burn_rate_zide);
  e.emplace_back("avg_fees_per_block_zivi", avg_fees);
  e.emplace_back("adaptive_reward_zide",
                 config::ZiviToZide(config::CalculateAdaptiveBlockReward(height, avg_fees)));
  // From block 1 to the tip there are height - 2 intervals: five blocks aged 90 s give 90 / 3 = 30
  // s.
  e.emplace_back("avg_block_time_seconds",
                 height < 3 ? 0.0 : age_d / static_cast<double>(height - 2));
  e.emplace_back("avg_mine_time_seconds",
                 counters_copy.mine_time_count < 1
                     ? 0.0
                     : static_cast<double>(counters_copy.total_mine_time_ms) /
                           static_cast<double>(counters_copy.mine_time_count) / 1000.0);
  e.emplace_back("blocks_per_hour", blocks_per_hour);
  e.emplace_back("blocks_per_day", 24 * blocks_per_hour);
  e.emplace_back("block_interval_seconds", 30.0);
  e.emplace_back("total_transactions", counters_copy.total_tx_count);
  e.emplace_back("coinbase_count", counters_copy.total_coinbase_tx);
  e.emplace_back("transfer_count", counters_copy.total_transfer_tx);
  e.emplace_back("total_wallets", wallets);
  e.emplace_back("active_wallets", active_wallets);
  e.emplace_back("blocks_per_year", config::kBlocksPerYear);
  e.emplace_back("zivi_per_zide", config::kZiviPerZide);
  e.emplace_back("min_fee_zivi", config::kMinFeeZivi);

  util::WriterLock lock(&mu_);
  stats_cache_ = stats;
  stats_cache_time_ = clock_->MonotonicNow();
  // This is the height read at the start. If a block arrived during the computation, the next call
  // sees a different height and recomputes.
  stats_cache_height_ = height;
  return stats;
}

// One read lock covers the chain's figures, so height, hash and difficulty belong to the same
// state. The hash stays empty when no block is in memory.
ChainInfo Blockchain::GetChainInfo() const {
  util::ReaderLock lock(&mu_);
  ChainInfo info;
  info.height = Height();
  info.difficulty = counters_.difficulty;
  if (!blocks_.empty()) info.last_hash = blocks_.back().hash;
  info.total_tx = counters_.total_tx_count;
  info.total_wallets = static_cast<int64_t>(ledger_.balances.size());
  // The pool's lock comes after the chain's.
  info.pending_tx = static_cast<int64_t>(tx_pool_->Count());
  return info;
}

// The figures are numbers of entries, not bytes.
BlockchainMemoryStats Blockchain::GetMemoryStats() const {
  BlockchainMemoryStats m;
  {
    util::ReaderLock lock(&mu_);
    auto n = [](const auto& table) { return static_cast<int64_t>(table.size()); };
    m.ram_blocks = n(blocks_);
    m.balances = n(ledger_.balances);
    m.nonces = n(ledger_.nonces);
    m.processed_tx_hashes = n(ledger_.processed_tx_hashes);
    m.validator_alive_blocks = n(ledger_.validator_alive_blocks);
    m.emergency_unbans = n(ledger_.emergency_unbans);
    m.emergency_promotions = n(ledger_.emergency_promotions);
    m.equivocation_slash_refs = n(ledger_.equivocation_last_slash_block);
    m.totmann_states = n(ledger_.totmann_by_owner);
    m.credit_scores = n(ledger_.credit_scores);
    m.validator_zide_scores = n(ledger_.validator_zide_scores);
  }
  // Counted after the chain lock is released, so it may belong to a slightly later moment than the
  // figures above.
  m.tx_pool_pending = static_cast<int64_t>(tx_pool_->Count());
  return m;
}

// Rates each name by its mined blocks in start <= h < end against an equal share. No names or an
// empty range gives nullopt, which also rules out a division by zero and a wrapped end - start.
std::optional<CreditLevels> Blockchain::ComputeEpochCreditLevels(
    const std::vector<std::string>& names, uint64_t start, uint64_t end) const {
  if (names.empty() || end <= start) return std::nullopt;
  std::map<std::string, uint64_t, std::less<>> mined;
  {
    util::ReaderLock lock(&mu_);
    // Heights at or above the chain height cannot be read; no need to try them.
    const uint64_t stop = std::min(end, Height());
    for (uint64_t h = start; h < stop; ++h) {
      const std::optional<Block> b = GetBlock(h);
      if (b && !b->miner_name.empty()) ++mined[b->miner_name];
    }
  }
  // Uses the full requested range even if the chain ends earlier. For 100 to 200 at height 150
  // with two names the share stays 50, so 25 blocks rate 0.5.
  const double fair_share = static_cast<double>(end - start) / static_cast<double>(names.size());
  CreditLevels levels;
  for (const std::string& name : names) {
    int64_t level = 50;
    if (fair_share > 0) {
      const auto it = mined.find(name);
      const double ratio = static_cast<double>(it == mined.end() ? 0 : it->second) / fair_share;
      // Lower bounds are inclusive and tested from the top. With a fair share of 20, 24 blocks
      // reach 90, 20 reach 70, 16 reach 50, 10 reach 25, and fewer get 5.
      level = ratio >= 1.2 ? 90 : ratio >= 1.0 ? 70 : ratio >= 0.8 ? 50 : ratio >= 0.5 ? 25 : 5;
    }
    levels[name] = level;
  }
  return levels;
}

}  // namespace zovuduv::core
