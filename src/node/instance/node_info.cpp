// The node's self-description and its promotion check.
#include <algorithm>

#include "config/emission.h"
#include "logging/logger.h"
#include "node/instance/node.h"
#include "node/instance/node_util.h"
#include "util/format.h"
#include "util/json.h"
#include "util/time_text.h"

namespace zovuduv::node {
namespace {

boost::json::object MiningStatsJson(const MiningStats& s) {
  return {{"blocks_mined", s.blocks_mined},
          {"total_reward", s.total_reward},
          {"hash_rate", s.hash_rate},
          {"last_block_time", s.last_block_time},
          {"validated_count", s.validated_count}};
}

}  // namespace

uint64_t EffectiveBlocksSeen(uint64_t join_height, uint64_t blocks_seen, uint64_t height) {
  if (join_height > 0 && join_height < height) return std::max(blocks_seen, height - join_height);
  return blocks_seen;
}

PromotionVerdict CheckPromotionEligibilityOf(const PromotionInputs& in,
                                             const consensus::Engine* engine) {
  if (in.role != config::kRoleCandidate) return {false, "Nur Candidates koennen promoted werden"};
  if (engine != nullptr && engine->IsAddressInCooldown(in.address, in.height)) {
    const uint64_t left =
        in.demotion_cooldown_until > in.height ? in.demotion_cooldown_until - in.height : 0;
    const std::string reason = in.demotion_reason.empty() ? "Demotion" : in.demotion_reason;
    return {false, util::Format("Cooldown: %d Bloecke verbleibend (%s)", left, reason)};
  }
  const bool young = in.uptime < kEarlyBootstrapUptime;
  const bool early = engine != nullptr ? young && engine->IsNetworkBootstrapPhase(in.height)
                                       : young && in.height <= consensus::kBootstrapMaxHeight;
  if (!early) {
    const uint64_t seen = EffectiveBlocksSeen(in.join_height, in.blocks_seen, in.height);
    if (seen < kPromotionBlocksRequired) {
      return {false, util::Format("Bloecke beobachtet: %d/%d", seen, kPromotionBlocksRequired)};
    }
    // A node that was demoted once proved itself already; the balance rule is for newcomers.
    if (in.demotion_reason.empty() && in.balance < kPromotionBalanceZivi) {
      return {false, util::Format("Guthaben: %.2f/%.0f ZIDE (davon %.2f gebondet)",
                                  config::ZiviToZide(in.balance),
                                  config::ZiviToZide(kPromotionBalanceZivi),
                                  config::ZiviToZide(in.bonded_for))};
    }
  }
  return {true, "Alle Voraussetzungen erfuellt"};
}

PromotionVerdict Node::CheckPromotionEligibility() const {
  PromotionInputs in;
  {
    util::ReaderLock l(&mu_);
    in.role = role_;
    in.demotion_reason = promotion_.demotion_reason;
    in.demotion_cooldown_until = promotion_.demotion_cooldown_until;
    in.join_height = promotion_.join_height;
    in.blocks_seen = promotion_.blocks_seen;
  }
  in.address = address();
  in.uptime = clock_->Now() - start_time_;
  if (chain_ != nullptr) {
    in.height = chain_->GetHeight();
    in.balance = chain_->GetEffectiveBalance(in.address);
    in.bonded_for = chain_->GetBondedForBalance(in.address);
  }
  return CheckPromotionEligibilityOf(in, engine_);
}

boost::json::object Node::GetInfo() {
  // Fields are copied under the node's lock; the chain, host and engine are asked afterwards
  // under their own locks, so no lock of the node is held across another subsystem.
  std::string role_now, display;
  MiningStats stats;
  PromotionFields promo;
  {
    util::ReaderLock l(&mu_);
    role_now = role_;
    display = display_name_;
    stats = mining_stats_;
    promo = promotion_;
  }
  const std::string addr = address();
  const bool validator_role = config::ShouldMine(role_now);
  network::NodeHost* h = host();

  uint64_t height = 0, balance = 0, bonded = 0, earliest = 0, last_mined = 0;
  int64_t difficulty = 0;
  bool archive = false, paused = false;
  if (chain_ != nullptr) {
    height = chain_->GetHeight();
    balance = chain_->GetBalance(addr);
    bonded = chain_->GetBondedForBalance(addr);
    archive = chain_->ArchiveMode();
    difficulty = chain_->GetChainInfo().difficulty;
    earliest = chain_->GetEarliestOnChainBlockForNode(name_, addr);
    last_mined = chain_->GetLastMinedBlockHeight(name_);
    if (validator_role) paused = chain_->IsExcludedFromPrimaryAtHeight(name_, height);
  }
  const uint64_t seen = EffectiveBlocksSeen(promo.join_height, promo.blocks_seen, height);

  boost::json::object info;
  info["name"] = name_;
  info["display_name"] = display;
  info["role"] = role_now;
  info["archive_mode"] = archive;
  info["address"] = addr;
  if (h != nullptr) {
    info["p2p_id"] = h->host().id().ToString();
    boost::json::array addrs;
    for (const auto& a : h->GetMultiaddrs()) addrs.emplace_back(a);
    info["multiaddrs"] = std::move(addrs);
    info["peer_count"] = h->tables().PeerCount();
  } else {
    info["p2p_id"] = "";
    info["multiaddrs"] = nullptr;
    info["peer_count"] = 0;
  }
  // The role says whether the node produces blocks; the switch may lag behind it.
  info["is_mining"] = validator_role;
  info["is_paused"] = paused;
  info["chain_height"] = height;
  info["balance_zide"] = config::ZiviToZide(balance);
  info["balance_zivi"] = balance;
  info["bonded_for_zide"] = config::ZiviToZide(bonded);
  info["bonded_for_zivi"] = bonded;
  info["effective_balance_zide"] = config::ZiviToZide(balance + bonded);
  info["effective_balance_zivi"] = balance + bonded;
  info["mining_stats"] = MiningStatsJson(stats);
  info["uptime"] = util::FormatDuration(clock_->Now() - start_time_);
  info["difficulty"] = difficulty;
  info["blocks_seen"] = seen;
  info["join_height"] = promo.join_height;
  info["earliest_on_chain_block"] = earliest;
  info["last_mined_block"] = last_mined;
  info["block_reward"] = config::ZiviToZide(config::CalculateBlockReward(height + 1));
  info["bootstrap_candidate"] = promo.bootstrap_candidate;
  info["bootstrap_candidate_since"] = promo.bootstrap_candidate_since;
  info["premium_qualified"] = promo.premium_qualified;
  info["is_premium_validator"] = role_now == config::kRoleValidatorPremium;
  if (engine_ != nullptr) {
    info["zide_score"] = static_cast<double>(engine_->GetZideScore(name_)) / 100.0;
  }
  if (role_now == config::kRoleCandidate) {
    PromotionInputs in;
    in.role = role_now;
    in.address = addr;
    in.demotion_reason = promo.demotion_reason;
    in.demotion_cooldown_until = promo.demotion_cooldown_until;
    in.join_height = promo.join_height;
    in.blocks_seen = promo.blocks_seen;
    in.uptime = clock_->Now() - start_time_;
    in.height = height;
    in.balance = balance + bonded;
    in.bonded_for = bonded;
    const PromotionVerdict v = CheckPromotionEligibilityOf(in, engine_);
    info["promotion_eligible"] = v.eligible;
    info["promotion_status"] = v.status;
    info["promotion_blocks_seen"] = seen;
    info["promotion_blocks_required"] = kPromotionBlocksRequired;
    if (!promo.demotion_reason.empty()) info["demotion_reason"] = promo.demotion_reason;
  }
  if (promo.demotion_cooldown_until != 0) {
    info["demotion_cooldown_until"] = promo.demotion_cooldown_until;
  }

  // Sync progress. A partial sync that reported nothing for too long is taken as ended.
  std::optional<util::WallTime> last_progress;
  uint64_t stuck_height = 0;
  int32_t stuck_count = 0;
  {
    util::MutexLock l(&sync_mu_);
    last_progress = last_sync_progress_;
    stuck_height = stuck_sync_height_;
    stuck_count = sync_stuck_count_;
  }
  const util::WallTime now = clock_->Now();
  if (partial_sync_in_progress_.load() == 1 &&
      (!last_progress || now - *last_progress > kPartialSyncStale)) {
    int32_t expected = 1;
    partial_sync_in_progress_.compare_exchange_strong(expected, 0);
  }
  const bool syncing = partial_sync_in_progress_.load() == 1;
  boost::json::object sync;
  sync["is_syncing"] = syncing;
  if (syncing || last_progress) {
    if (last_progress) {
      sync["last_progress"] = TimeText(*last_progress);
    } else {
      sync["last_progress"] = TimeText(util::WallTime{});
    }
    sync["stuck_height"] = stuck_height;
    sync["stuck_count"] = stuck_count;
    sync["current_height"] = height;
    if (height == stuck_height && last_progress) {
      sync["stuck_duration_seconds"] =
          std::chrono::duration_cast<std::chrono::seconds>(now - *last_progress).count();
    }
    uint64_t target = 0;
    if (h != nullptr) {
      for (const auto& peer : h->tables().GetConnectedPeers()) {
        target = std::max(target, peer.chain_height);
      }
    }
    if (target > height) {
      sync["target_height"] = target;
      sync["progress_percent"] = static_cast<double>(height) / static_cast<double>(target) * 100.0;
    }
  }
  info["sync_progress"] = std::move(sync);

  if (validator_role && engine_ != nullptr) {
    if (auto d = engine_->GetValidatorDisciplineInfo(name_); d.has_value()) {
      info["discipline"] = std::move(*d);
    }
  }
  return info;
}

}  // namespace zovuduv::node
