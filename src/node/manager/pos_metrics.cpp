/*
 * Turns blocks into validator scores, strikes and leader penalties. ComputeRefreshScores takes
 * credit levels into the leader penalty, uses that penalty as the discipline input and combines it
 * with lifetime counters and recent activity into a score from 0 to 100. Strikes and penalty share
 * ScanWindow, which loads the window and the state just below it; both then walk the heights
 * upwards and judge a height before its own block changes that state. MetricsMemo and CareerCache
 * keep results between calls, each behind its own mutex, and compare block hashes before reusing
 * what they read from blocks.
 */
#include "node/manager/pos_metrics.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <boost/json/value.hpp>

#include "core/peer_registry/peer_registry.h"
#include "core/transaction/transaction.h"
#include "core/validator_state/validator_pause.h"
#include "logging/logger.h"
#include "node/manager/slot_constants.h"
#include "util/file.h"
#include "util/json.h"

namespace zovuduv::node {
namespace {

constexpr std::string_view kComponent = "Manager";
constexpr std::string_view kGenesisMiner = "genesis";

// False for a block without a miner name and for the genesis one; such blocks give no strike, no
// penalty and no recent miner.
bool Produced(const core::Block& b) {
  return !b.miner_name.empty() && b.miner_name != kGenesisMiner;
}

// The liveness payload's names of a transaction, none when it is no (readable) liveness one.
std::optional<core::ValidatorAliveData> AlivePayload(const core::Transaction& tx) {
  // The type is checked first, so payloads of other transactions are not parsed at all.
  if (tx.type != core::kTxValidatorAlive) return std::nullopt;
  util::Result<core::ValidatorAliveData> d = core::ParseValidatorAliveData(tx.data);
  if (!d.ok()) return std::nullopt;
  return std::move(*d);
}

// The division tests for overflow before multiplying, and a != 0 keeps it from dividing by zero.
// With a = 10, any b above UINT64_MAX / 10 gives UINT64_MAX instead of a small wrapped product.
uint64_t SaturatingMul(uint64_t a, uint64_t b) {
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) {
    return std::numeric_limits<uint64_t>::max();
  }
  return a * b;
}

int64_t ClampToInt64(uint64_t v) {
  return v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
             ? std::numeric_limits<int64_t>::max()
             : static_cast<int64_t>(v);
}

// ---- The window of the strike and penalty computations

// The blocks from `lo` to `hi` - 1, read once.
class BlockRange {
 public:
  // The range is half open. ScanWindow passes hi = H, so At(H) is null although the loops of both
  // computations run up to and including H. A height without a block still takes a slot, which
  // keeps the index equal to h - lo.
  BlockRange(const MetricsChain& chain, uint64_t lo, uint64_t hi) : lo_(lo) {
    blocks_.reserve(hi > lo ? hi - lo : 0);
    for (uint64_t h = lo; h < hi; ++h) blocks_.push_back(chain.BlockAt(h));
  }
  // The window's blocks; none below it.
  const core::Block* At(uint64_t h) const {
    if (h < lo_ || h - lo_ >= blocks_.size() || !blocks_[h - lo_]) return nullptr;
    return &*blocks_[h - lo_];
  }
  // A block just below the window, for the predecessor rules of its first heights.
  void SetBelow(uint64_t h, const MetricsMemo::BlockFacts& f) {
    // Three heights are enough because RecentMiners looks back at most three: with lo = 100 it
    // keeps 97, 98 and 99 and ignores the rest of the long look-back.
    if (f.present && h + 3 >= lo_ && h < lo_) below_[h] = {f.miner_name, f.timestamp, f.is_empty};
  }
  bool Present(uint64_t h) const { return At(h) != nullptr || below_.contains(h); }
  // Newest first and at most three names. A missing block or one without a real miner is left out
  // and not replaced by an older one, so the list can be shorter; for n = 2 it looks at heights 1
  // and 0 only.
  std::vector<std::string> RecentMiners(uint64_t n) const {
    std::vector<std::string> out;
    for (uint64_t d = 1; d <= 3 && d <= n; ++d) {
      const Light* l = LightAt(n - d);
      if (l != nullptr && !l->miner.empty() && l->miner != kGenesisMiner) out.push_back(l->miner);
    }
    return out;
  }
  // The gap rule for h and its predecessor.
  uint64_t Attempts(uint64_t h) const {
    // Heights below 2 would be measured against the genesis block, so they get no attempts. An
    // unknown neighbour gives 0 as well, which leaves just the first scheduled leader as a match.
    if (h < 2) return 0;
    const core::Block* cur = At(h);
    const Light* prev = LightAt(h - 1);
    if (cur == nullptr || prev == nullptr) return 0;
    return ScheduleAttempts(cur->timestamp - prev->timestamp);
  }
  bool FollowsEmpty(uint64_t h) const {
    if (h < 2) return false;
    const Light* prev = LightAt(h - 1);
    return prev != nullptr && prev->is_empty;
  }

 private:
  struct Light {
    std::string miner;
    int64_t timestamp = 0;
    bool is_empty = false;
  };
  const Light* LightAt(uint64_t h) const {
    // For a block inside the window the result points at scratch_, which the next call overwrites,
    // so a caller must finish with one result before asking for another. It also means that these
    // const methods write shared state and one BlockRange must not be used from two threads at
    // once.
    if (const core::Block* b = At(h)) {
      scratch_ = {b->miner_name, b->timestamp, b->is_empty};
      return &scratch_;
    }
    const auto it = below_.find(h);
    return it == below_.end() ? nullptr : &it->second;
  }

  uint64_t lo_;
  std::vector<std::optional<core::Block>> blocks_;
  std::map<uint64_t, Light> below_;
  mutable Light scratch_;
};

// What both computations know of the window: first sightings, bonds, liveness, peer groups
// and the pause and activity state carried through it.
struct Window {
  // H is the chain height and S the first height of the window. The pause and activity maps
  // describe the chain just before the height being judged, and AfterHeight moves them on; the
  // other members are filled by ScanWindow and then stay as they are.
  uint64_t H = 0;
  uint64_t S = 0;
  std::vector<std::string> names;
  std::set<std::string, std::less<>> name_set;
  std::map<std::string, uint64_t, std::less<>> bond_height;
  std::map<std::string, uint64_t, std::less<>> first_seen;
  std::set<std::string, std::less<>> alive_in_window;
  std::set<std::pair<std::string, std::string>> shared_peer;  // both orders
  core::PauseMap pause_start;
  core::PauseMap pause_end;
  std::map<std::string, uint64_t, std::less<>> last_activity;
  std::unique_ptr<BlockRange> blocks;

  bool InSet(std::string_view n) const { return name_set.contains(n); }
  bool SharePeer(const std::string& a, const std::string& b) const {
    return shared_peer.contains({a, b});
  }
  // Both making a block and a readable liveness transaction count as activity. Heights must come
  // in ascending order, because the later call overwrites the earlier height.
  void RecordActivity(const core::Block& b, uint64_t h) {
    if (Produced(b) && InSet(b.miner_name)) last_activity[b.miner_name] = h;
    for (const core::Transaction& tx : b.transactions) {
      if (auto d = AlivePayload(tx); d && InSet(d->node_name)) last_activity[d->node_name] = h;
    }
  }
  bool Paused(const std::string& n, uint64_t h) const {
    return core::IsPausedAt(pause_start, pause_end, n, h);
  }
  std::vector<std::string> Unpaused(uint64_t h) const {
    std::vector<std::string> out;
    for (const std::string& n : names) {
      if (!Paused(n, h)) out.push_back(n);
    }
    // With fewer than three unpaused names the pause is ignored and the full list returned, so
    // that a wave of pauses cannot shrink the rotation to one or two names. Of 5 names with 3
    // paused, all 5 come back.
    return out.size() >= 3 ? out : names;
  }
  std::vector<std::string> Candidates(uint64_t h) const {
    std::vector<std::string> base = Unpaused(h);
    std::vector<std::string> active;
    for (const std::string& n : base) {
      const auto a = last_activity.find(n);
      // The subtraction is unsigned and relies on the recorded height not lying above h, which
      // holds as long as this runs before AfterHeight(h). Activity at 80 still counts at height
      // 100, activity at 79 does not.
      if (a != last_activity.end() && h - a->second <= 20) active.push_back(n);
    }
    // The same floor of three as in Unpaused, but falling back to the unpaused names: 9 unpaused
    // with 2 active gives all 9.
    return active.size() >= 3 ? active : base;
  }
};

// Steps common to both: window facts, pause state and activity before the window.
Window ScanWindow(const MetricsChain& chain, const std::vector<std::string>& names,
                  const std::map<std::string, std::string>& address_to_name, MetricsMemo* memo) {
  Window w;
  w.H = chain.Height();
  // The window holds kStrikeWindow heights counting both S and H. A shorter chain starts at 1,
  // which leaves genesis out.
  w.S = w.H <= kStrikeWindow ? 1 : w.H - kStrikeWindow + 1;
  w.names = names;
  w.name_set.insert(names.begin(), names.end());
  // Signed: the pause look-back starts at max(1, S - 720).
  const int64_t pause_lo = std::max<int64_t>(1, static_cast<int64_t>(w.S) - 720);
  const uint64_t act_lo =
      static_cast<uint64_t>(std::max<int64_t>(1, static_cast<int64_t>(w.S) - 20));
  w.blocks = std::make_unique<BlockRange>(chain, w.S, w.H);
  std::map<std::string, std::vector<std::string>> groups;
  for (uint64_t h = w.S; h < w.H; ++h) {
    const core::Block* b = w.blocks->At(h);
    if (b == nullptr) continue;
    // try_emplace keeps the first height, and as the loop ascends that is the earliest sighting in
    // the window. A sighting from before the window is not looked up.
    if (Produced(*b) && w.InSet(b->miner_name)) w.first_seen.try_emplace(b->miner_name, h);
    for (const core::Transaction& tx : b->transactions) {
      if (tx.type == core::kTxBond) {
        if (const auto it = address_to_name.find(tx.to); it != address_to_name.end()) {
          // Overwritten by later bonds, so the newest bond in the window decides. MissCounts then
          // excuses the misses of that name up to and including this height.
          w.bond_height[it->second] = h;
        }
        continue;
      }
      std::optional<core::ValidatorAliveData> d = AlivePayload(tx);
      if (!d || !w.InSet(d->node_name)) continue;
      w.alive_in_window.insert(d->node_name);
      w.first_seen.try_emplace(d->node_name, h);
      // A peer identity groups names only when the sender registered it itself; otherwise
      // anyone could shield a name from strikes by claiming its peer.
      if (d->peer_id.empty()) continue;
      const std::optional<std::string> own = chain.RegisteredPeerId(tx.from);
      if (!own || *own != d->peer_id) continue;
      std::vector<std::string>& g = groups[d->peer_id];
      if (std::find(g.begin(), g.end(), d->node_name) == g.end()) g.push_back(d->node_name);
    }
  }
  // The nested loops store (a, b) and (b, a), so SharePeer needs one lookup whatever the order of
  // its arguments: three names on one peer give 6 pairs.
  for (const auto& [peer, g] : groups) {
    for (const std::string& a : g) {
      for (const std::string& b : g) {
        if (a != b) w.shared_peer.emplace(a, b);
      }
    }
  }
  // Below the window: the pause state from max(1, S - 720), the activity from max(1, S - 20)
  // and the predecessors of the first heights.
  MetricsMemo local;
  (memo != nullptr ? memo : &local)
      ->ForEachBelow(
          chain, static_cast<uint64_t>(pause_lo), w.S, w.blocks->At(w.S),
          [&](uint64_t h, const MetricsMemo::BlockFacts& f) {
            // ForEachBelow calls this in ascending order, on which the pause replay depends: a
            // later transaction must be applied on top of the earlier ones. Without a memo a local
            // one is used, so both cases run the same code and nothing is kept.
            if (!f.present) return;
            for (const core::Transaction& tx : f.pauses) {
              (void)core::ApplyValidatorPauseFromTx(h, tx, &w.pause_start, &w.pause_end);
            }
            // Pauses are replayed from as far as 720 heights below S, but activity only from 20,
            // since Candidates ignores anything older than that at S and above.
            if (h >= act_lo) {
              if (!f.miner_name.empty() && f.miner_name != kGenesisMiner && w.InSet(f.miner_name)) {
                w.last_activity[f.miner_name] = h;
              }
              for (const std::string& n : f.alive_names) {
                if (w.InSet(n)) w.last_activity[n] = h;
              }
            }
            w.blocks->SetBelow(h, f);
          });
  return w;
}

// Has to run after height h has been judged and in ascending order. Run earlier, the block's own
// miner would already be active, and a pause in the block would already be recorded, when its own
// schedule is worked out.
void AfterHeight(Window& w, uint64_t h) {
  const core::Block* b = w.blocks->At(h);
  if (b == nullptr) return;
  core::ApplyValidatorPauseFromBlock(b, &w.pause_start, &w.pause_end);
  w.RecordActivity(*b, h);
}

// The schedule through the memo when there is one.
std::string LeaderAt(MetricsMemo* memo, uint64_t h, const std::vector<std::string>& names,
                     const std::vector<std::string>& recent,
                     const consensus::NameWeights& credits) {
  // The memo changes the cost, not the answer: both ways end in the same consensus call with
  // attempt 0.
  if (memo != nullptr) return memo->Leader(h, names, recent, credits);
  return consensus::EffectiveRoundRobinLeaderForSlot(h, h, 0, names, recent, credits);
}
bool MatchesAt(MetricsMemo* memo, uint64_t h, const std::vector<std::string>& names,
               const std::string& miner, uint64_t highest, const consensus::NameWeights& credits,
               const std::vector<std::string>& recent) {
  if (memo != nullptr) return memo->MinerMatches(h, names, miner, highest, credits, recent);
  return consensus::MinerMatchesAnyScheduledLeaderForSlotWithRotation(h, h, names, miner, highest,
                                                                      credits, recent);
}

// Whether a miss of `e` at h may be recorded (bond, first sighting, shared peer).
bool MissCounts(const Window& w, const std::string& e, const std::string& m, uint64_t h) {
  // A bond at 100 excuses misses up to 100; the first that can count is at 101.
  if (const auto bond = w.bond_height.find(e); bond != w.bond_height.end() && bond->second >= h) {
    return false;
  }
  // A name not seen in the window has no entry and cannot be charged, however often the schedule
  // names it. A first sighting at h itself is early enough, while one at h + 1 is not.
  const auto seen = w.first_seen.find(e);
  if (seen == w.first_seen.end() || seen->second > h) return false;
  return !w.SharePeer(e, m);
}

// Per height of the window, the proposers the slot engine scheduled before the attempt that
// made its block, the miner left out; none for heights without a produced block, after an
// empty block or without a known schedule.
std::vector<std::vector<std::string>> ScheduledMisses(const SlotSchedule& schedule,
                                                      const BlockRange& blocks, uint64_t lo,
                                                      uint64_t hi) {
  // One list per height including hi, so callers index it with h - lo. Heights that are skipped
  // keep an empty list, and callers may therefore use the block without a null check inside a loop
  // over the list.
  std::vector<std::vector<std::string>> out(hi - lo + 1);
  std::map<uint64_t, std::shared_ptr<const core::EpochSnapshot>> epochs;
  for (uint64_t h = lo; h <= hi; ++h) {
    const core::Block* b = blocks.At(h);
    if (b == nullptr || !Produced(*b) || blocks.FollowsEmpty(h)) continue;
    // The bootstrap heights of epoch 1 have a schedule of their own.
    const uint64_t epoch = h <= kSlotBootstrapHeights ? UINT64_MAX - h / core::kSlotsPerEpoch
                                                      : h / core::kSlotsPerEpoch;
    // Bootstrap heights use keys counted down from UINT64_MAX, so they cannot share a snapshot
    // with ordinary heights of the same epoch: quotient 0 becomes UINT64_MAX there and stays 0
    // otherwise. A null snapshot is remembered too and is not asked for again.
    auto it = epochs.find(epoch);
    if (it == epochs.end()) it = epochs.emplace(epoch, schedule.SnapshotFor(h)).first;
    const core::EpochSnapshot* s = it->second.get();
    if (s == nullptr || s->validator_set.empty()) continue;
    // The driver wraps attempts within one pass through the set.
    const uint64_t attempt = std::min<uint64_t>(b->consensus_slot, s->validator_set.size());
    // The attempt was capped at the size of the set: consensus slot 9 with 4 validators asks for
    // the proposers before attempt 4. The miner is left out because it did produce the block, if
    // later than scheduled.
    for (std::string& e : s->MissedProposersBetween(h, static_cast<int64_t>(attempt))) {
      if (e != b->miner_name) out[h - lo].push_back(std::move(e));
    }
  }
  return out;
}

bool Contains(const std::vector<std::string>& v, const std::string& n) {
  return std::find(v.begin(), v.end(), n) != v.end();
}

}  // namespace

// Works in two passes: downwards to check or reload the remembered heights against the hash chain,
// then upwards to hand them to fn. The callback runs while mu_ is held, so it must not call back
// into this memo.
void MetricsMemo::ForEachBelow(const MetricsChain& chain, uint64_t lo, uint64_t hi,
                               const core::Block* above,
                               const std::function<void(uint64_t, const BlockFacts&)>& fn) {
  util::MutexLock lock(&mu_);
  // Down from hi - 1: a remembered height counts while its hash is the one the block above
  // names; the first that is not (or is unknown) is read again, and so on below it.
  std::optional<std::string> expected;
  if (above != nullptr) expected = above->prev_hash;
  // Tests before it decrements, so hi = 5 and lo = 3 visit 4 and then 3, and lo = 0 ends without
  // using a wrapped height.
  for (uint64_t h = hi; h-- > lo;) {
    auto it = entries_.find(h);
    // A height remembered as missing is read again, since its block may have arrived by now. After
    // a reorganisation the entries are replaced from the top down until a stored hash fits the
    // prev_hash above it; from there on the old entries are valid again.
    if (it == entries_.end() || !expected || !it->second.facts.present ||
        it->second.hash != *expected) {
      Entry e;
      if (std::optional<core::Block> b = chain.BlockAt(h)) {
        e.hash = b->hash;
        e.prev_hash = b->prev_hash;
        e.facts.present = true;
        e.facts.miner_name = b->miner_name;
        e.facts.timestamp = b->timestamp;
        e.facts.is_empty = b->is_empty;
        for (core::Transaction& tx : b->transactions) {
          if (tx.type == core::kTxValidatorPause) {
            // The whole transaction is kept because the pause rules are applied to it later, in
            // ScanWindow. For liveness the name is enough.
            e.facts.pauses.push_back(std::move(tx));
          } else if (auto d = AlivePayload(tx)) {
            e.facts.alive_names.push_back(std::move(d->node_name));
          }
        }
      }
      it = entries_.insert_or_assign(h, std::move(e)).first;
    }
    if (it->second.facts.present) {
      expected = it->second.prev_hash;
    } else {
      // Without this block nothing vouches for the next lower entry, so that one is read from the
      // chain again.
      expected.reset();
    }
  }
  // Only the range of this call is kept.
  entries_.erase(entries_.begin(), entries_.lower_bound(lo));
  // Together with the erase before it this bounds the memory to one look-back. An empty range, as
  // with a window starting at height 1, drops all entries.
  entries_.erase(entries_.lower_bound(hi), entries_.end());
  // The downward pass left an entry for each height from lo to hi - 1, so fn also sees the missing
  // ones, with present false.
  for (const auto& [h, e] : entries_) fn(h, e.facts);
}

namespace {

// The separators keep the lists apart: names a, b with no recent miner and names a with recent
// miner b give different keys. The order of the names is part of the key, so the same set in
// another order is stored separately.
std::string ScheduleKey(const std::vector<std::string>& names,
                        const std::vector<std::string>& recent,
                        const consensus::NameWeights& credits) {
  std::string key;
  for (const std::string& n : names) key.append(n).push_back('\n');
  key.push_back('\x01');
  for (const std::string& n : recent) key.append(n).push_back('\n');
  key.push_back('\x01');
  for (const auto& [n, v] : credits)
    key.append(n).append("=").append(std::to_string(v)).push_back('\n');
  return key;
}

// Counts heights, not answers: one height can hold several keys, one for each combination of
// names, recent miners and credits asked for.
constexpr size_t kScheduleHeights = 1000;

}  // namespace

std::string& MetricsMemo::Remembered(uint64_t height, const std::string& key, bool* found) {
  auto& at = schedule_[height];
  auto [it, added] = at.try_emplace(key);
  *found = !added;
  while (schedule_.size() > kScheduleHeights) schedule_.erase(schedule_.begin());
  return it->second;
}

// The key holds all inputs of the schedule besides the height, so an entry needs no check against
// the chain: other inputs after a reorganisation simply form another key.
std::string MetricsMemo::Leader(uint64_t height, const std::vector<std::string>& names,
                                const std::vector<std::string>& recent,
                                const consensus::NameWeights& credits) {
  const std::string key = "L" + ScheduleKey(names, recent, credits);
  {
    util::MutexLock lock(&mu_);
    if (auto h = schedule_.find(height); h != schedule_.end()) {
      if (auto it = h->second.find(key); it != h->second.end()) return it->second;
    }
  }
  // Computed without the lock, so that a slow schedule does not block other callers. Two threads
  // may work out the same entry at once; they get the same value and the second write changes
  // nothing.
  std::string leader =
      consensus::EffectiveRoundRobinLeaderForSlot(height, height, 0, names, recent, credits);
  util::MutexLock lock(&mu_);
  bool found = false;
  Remembered(height, key, &found) = leader;
  return leader;
}

// Shares the map with Leader, and the prefixes "M" and "L" keep the two kinds of answer apart. The
// result is stored as "1" or "0". Miner and highest attempt belong to the key because the answer
// depends on them.
bool MetricsMemo::MinerMatches(uint64_t height, const std::vector<std::string>& names,
                               const std::string& miner, uint64_t highest,
                               const consensus::NameWeights& credits,
                               const std::vector<std::string>& recent) {
  const std::string key =
      "M" + miner + "\x01" + std::to_string(highest) + "\x01" + ScheduleKey(names, recent, credits);
  {
    util::MutexLock lock(&mu_);
    if (auto h = schedule_.find(height); h != schedule_.end()) {
      if (auto it = h->second.find(key); it != h->second.end()) return it->second == "1";
    }
  }
  const bool match = consensus::MinerMatchesAnyScheduledLeaderForSlotWithRotation(
      height, height, names, miner, highest, credits, recent);
  util::MutexLock lock(&mu_);
  bool found = false;
  Remembered(height, key, &found) = match ? "1" : "0";
  return match;
}

consensus::NameWeights MetricsMemo::CreditLevels(const core::Blockchain& chain,
                                                 const std::vector<std::string>& names,
                                                 uint64_t start, uint64_t end) {
  std::string key = std::to_string(start) + ":" + std::to_string(end) + ":";
  // The hash of the last block of the range ties the result to one branch: the same range and
  // names on a replaced chain give another key. Range end 0 has no such block, and end - 1 would
  // wrap.
  if (end > 0) {
    if (std::optional<core::Block> b = chain.GetBlockByIndex(end - 1)) key += b->hash;
  }
  for (const std::string& n : names) key += "\n" + n;
  util::MutexLock lock(&mu_);
  // Just the latest result is kept. The lock stays held during the computation below, so callers
  // that arrive meanwhile wait and can then reuse it.
  if (key == credit_key_) return credit_levels_;
  consensus::NameWeights levels;
  // When the chain cannot give levels the result is an empty map, which is remembered under the
  // key like any other.
  if (std::optional<core::CreditLevels> l = chain.ComputeEpochCreditLevels(names, start, end)) {
    levels.insert(l->begin(), l->end());
  }
  credit_key_ = std::move(key);
  credit_levels_ = levels;
  return levels;
}

std::optional<std::string> BlockchainMetrics::RegisteredPeerId(std::string_view address) const {
  if (address.empty()) return std::nullopt;
  // The lock covers both the registry lookup and the use of the ledger reference, which must not
  // outlive it.
  util::ReaderLock lock(&chain_.mu());
  std::optional<core::PeerRegistryEntry> e = chain_.LedgerLocked().peer_registry.GetEntry(address);
  if (!e) return std::nullopt;
  return e->peer_id;
}

// The same rule as BlockRange::RecentMiners, but reading straight from the chain, so it works
// without a window. If one of them changes, the other has to follow, or the two would name
// different recent miners for the same height.
std::vector<std::string> RecentBlockMinersBeforeHeight(const MetricsChain& chain, uint64_t height) {
  std::vector<std::string> out;
  for (uint64_t d = 1; d <= 3 && d <= height; ++d) {
    std::optional<core::Block> b = chain.BlockAt(height - d);
    if (b && Produced(*b)) out.push_back(std::move(b->miner_name));
  }
  return out;
}

// Larger pools tolerate fewer strikes: up to 29 names the maximum is 30, with 30 names it is 29,
// with 120 it is 20, and from 220 on it stays at 10.
int64_t StrikeMaxForPoolSize(int64_t n) {
  if (n <= 20) return 30;
  return std::max<int64_t>(10, 30 - (n - 20) / 10);
}

// After 30 seconds each full 3 seconds allow one more attempt: a gap of 32 gives 0, 36 gives 2,
// and from 174 the cap of 48 holds. A negative gap leaves through the first test, before the cast
// to unsigned could make it huge.
uint64_t ScheduleAttempts(int64_t gap_seconds) {
  if (gap_seconds <= 30) return 0;
  return std::min<uint64_t>(48, static_cast<uint64_t>(gap_seconds - 30) / 3);
}

// FNV-1a, whose result depends on the bytes alone, unlike std::hash, which differs between
// libraries; the cooldown jitter taken from it is therefore equal on all nodes. The bytes must be
// read as unsigned, or values from 0x80 on would be sign extended and change the hash.
uint64_t Fnv1a64(std::string_view s) {
  uint64_t h = 14695981039346656037ULL;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

// ---- Career cache

CareerCache::CareerCache(std::string data_dir) : data_dir_(std::move(data_dir)) {
  // Without a directory the cache lives in memory only. A file that cannot be read or decoded is
  // treated like none: the cache starts at height 0 and the first Get counts from the chain.
  if (data_dir_.empty()) return;
  util::Result<std::string> text = util::ReadFile(path());
  if (!text.ok()) return;
  std::optional<DecodedCareerCache> d = DecodeCareerCache(*text);
  if (!d) return;
  util::MutexLock lock(&mu_);
  height_ = d->height;
  anchor_ = std::move(d->anchor);
  nodes_ = std::move(d->nodes);
}

std::string CareerCache::path() const {
  return data_dir_.empty() ? std::string() : data_dir_ + "/" + std::string(kCareerCacheFile);
}

uint64_t CareerCache::height() const {
  util::MutexLock lock(&mu_);
  return height_;
}

std::string CareerCache::anchor() const {
  util::MutexLock lock(&mu_);
  return anchor_;
}

// The caller holds mu_. Height, anchor and counters must go together, since the counters are valid
// only for the blocks up to that height on that branch.
void CareerCache::ResetLocked() {
  height_ = 0;
  anchor_.clear();
  nodes_.clear();
}

void CareerCache::SaveLocked() {
  if (data_dir_.empty()) return;
  // A failed write leaves the counters valid in memory; the next change writes again.
  (void)util::WriteFileAtomic(path(), EncodeCareerCache(height_, anchor_, nodes_),
                              util::kPublicFileMode);
}

void CareerCache::Invalidate() {
  util::MutexLock lock(&mu_);
  ResetLocked();
  // Saves the empty state too; otherwise a restart would load the old counters again.
  SaveLocked();
}

std::map<std::string, CareerStats> CareerCache::Get(const MetricsChain& chain,
                                                    const std::vector<std::string>& names,
                                                    uint64_t up_to) {
  std::map<std::string, CareerStats> out;
  if (names.empty()) return out;
  util::MutexLock lock(&mu_);
  bool changed = false;
  // Counters cannot be taken back block by block, so a request below the counted height starts
  // over. At height 100, up_to = 105 just reads 101 to 105, while up_to = 90 reads again from 1.
  if (height_ > up_to) ResetLocked();
  if (height_ > 0) {
    std::optional<core::Block> at = chain.BlockAt(height_);
    // A different hash at the counted height means that the counted blocks were replaced, at least
    // in part.
    if (!at || anchor_.empty() || at->hash != anchor_) ResetLocked();
  }
  std::set<std::string> requested;
  for (const std::string& n : names) {
    if (!n.empty()) requested.insert(n);
  }
  bool rebuild = false;
  for (const std::string& n : requested) {
    // The blocks up to height_ were read without looking for this name, so its zeros would be
    // wrong and a full recount is needed. At height 0 nothing has been read yet and adding a name
    // costs nothing.
    if (nodes_.emplace(n, CareerStats{}).second && height_ > 0) rebuild = true;
  }
  if (rebuild || nodes_.size() > kCareerCacheMaxNames) {
    // Every name counted so far is kept (requested ones first, within the cap), so callers
    // asking for other subsets never cause each other a recount.
    std::map<std::string, CareerStats> fresh;
    // nodes_ already holds the requested names at this point; going through them first makes sure
    // that the cap pushes out others before them.
    for (const std::string& n : requested) {
      if (fresh.size() >= kCareerCacheMaxNames) break;
      fresh.emplace(n, CareerStats{});
    }
    for (const auto& [n, stats] : nodes_) {
      if (fresh.size() >= kCareerCacheMaxNames) break;
      fresh.emplace(n, CareerStats{});
    }
    if (rebuild) {
      // The counters are all zero again here, so the loop below must start at height 1 to match
      // them.
      height_ = 0;
      nodes_ = std::move(fresh);
    } else {
      // Over the cap without a rebuild: the dropped names' counters were complete, the
      // rest keep theirs.
      std::map<std::string, CareerStats> kept;
      for (const auto& [n, unused] : fresh) kept.emplace(n, nodes_[n]);
      nodes_ = std::move(kept);
    }
    changed = true;
  }

  // Moves only to heights that have a block. If up_to lies above the newest block, the heights
  // after it are asked for again next time instead of being taken as counted.
  uint64_t mark = height_;
  const uint64_t from = height_ == std::numeric_limits<uint64_t>::max() ? 1 : height_ + 1;
  for (uint64_t h = from; h <= up_to && h != 0; ++h) {
    std::optional<core::Block> b = chain.BlockAt(h);
    if (!b) continue;
    if (const auto it = nodes_.find(b->miner_name); it != nodes_.end() && !b->miner_name.empty()) {
      ++it->second.blocks_mined;
      if (it->second.first_seen_height == 0) it->second.first_seen_height = h;
      changed = true;
    }
    std::set<std::string_view> attested;
    for (const std::string& a : b->prev_block_attestations) {
      // A name listed twice in one block counts once. The views point into b, so the set must not
      // outlive this round of the loop.
      if (!attested.insert(a).second) continue;
      if (const auto it = nodes_.find(a); it != nodes_.end()) {
        ++it->second.attestations;
        changed = true;
      }
    }
    for (const core::Transaction& tx : b->transactions) {
      // Unlike attestations these are not reduced to one per block: two liveness transactions of a
      // name in a block count as 2.
      std::optional<core::ValidatorAliveData> d = AlivePayload(tx);
      if (!d) continue;
      if (const auto it = nodes_.find(d->node_name); it != nodes_.end()) {
        ++it->second.alive_txs;
        // Zero stands for not seen yet. Blocks and liveness set this height, attestations do not,
        // so a name that has only attested keeps 0.
        if (it->second.first_seen_height == 0) it->second.first_seen_height = h;
        changed = true;
      }
    }
    mark = h;
    if (h == std::numeric_limits<uint64_t>::max()) break;
  }
  if (mark > height_) {
    height_ = mark;
    changed = true;
  }
  if (height_ > 0) {
    // The anchor must be the hash of the block at height_, since the next Get compares exactly
    // these two. A changed hash is saved even if no counter moved.
    if (std::optional<core::Block> at = chain.BlockAt(height_); at && at->hash != anchor_) {
      anchor_ = at->hash;
      changed = true;
    }
  }
  // At most one write per call, after all counters, height and anchor agree with each other.
  if (changed) SaveLocked();
  for (const std::string& n : names) {
    const auto it = nodes_.find(n);
    // Each name asked for gets an entry, with zeros for an empty name or one that the cap left
    // out, so callers can look names up without a test.
    out[n] = it != nodes_.end() ? it->second : CareerStats{};
  }
  return out;
}

// The sorted map makes the text depend on the content alone: equal counters give equal bytes.
std::string EncodeCareerCache(uint64_t height, const std::string& anchor,
                              const std::map<std::string, CareerStats>& nodes) {
  std::string out;
  util::json::Writer w(&out, 2);
  w.BeginObject();
  w.Key("height");
  w.Uint(height);
  w.Key("anchor");
  w.String(anchor);
  w.Key("nodes");
  w.BeginObject();
  for (const auto& [name, s] : nodes) {  // std::map: byte order
    w.Key(name);
    w.BeginObject();
    w.Key("blocks_mined");
    w.Uint(s.blocks_mined);
    w.Key("attestations");
    w.Uint(s.attestations);
    w.Key("alive_txs");
    w.Uint(s.alive_txs);
    if (s.first_seen_height != 0) {
      w.Key("first_seen_height");
      w.Uint(s.first_seen_height);
    }
    w.EndObject();
  }
  w.EndObject();
  w.EndObject();
  return out;
}

// All or nothing: one unreadable entry rejects the whole text, because counters that are partly
// missing would look like valid ones for the stored height.
std::optional<DecodedCareerCache> DecodeCareerCache(std::string_view text) {
  util::Result<boost::json::object> o = util::json::ParseObject(text);
  if (!o.ok()) return std::nullopt;
  DecodedCareerCache d;
  if (!util::json::GetUint64(*o, "height", &d.height).ok()) return std::nullopt;
  if (!util::json::GetString(*o, "anchor", &d.anchor).ok()) return std::nullopt;
  const boost::json::value* nodes = o->if_contains("nodes");
  // A text without nodes is accepted. If its height is above 0, the first name asked for in Get is
  // new to the cache and triggers the recount.
  if (nodes == nullptr) return d;
  if (!nodes->is_object()) return std::nullopt;  // null included
  for (const auto& kv : nodes->as_object()) {
    if (!kv.value().is_object()) return std::nullopt;
    const boost::json::object& n = kv.value().as_object();
    CareerStats s;
    if (!util::json::GetUint64(n, "blocks_mined", &s.blocks_mined).ok() ||
        !util::json::GetUint64(n, "attestations", &s.attestations).ok() ||
        !util::json::GetUint64(n, "alive_txs", &s.alive_txs).ok() ||
        !util::json::GetUint64(n, "first_seen_height", &s.first_seen_height).ok()) {
      return std::nullopt;
    }
    d.nodes.emplace(std::string(kv.key()), s);
  }
  return d;
}

// ---- Scores

WindowActivity CountValidatorActivityInWindow(const MetricsChain& chain,
                                              const std::vector<std::string>& names, uint64_t start,
                                              uint64_t end) {
  WindowActivity out;
  // Both ends belong to the window. An end below the start gives no counts instead of running
  // upwards from start.
  if (names.empty() || end < start) return out;
  std::set<std::string, std::less<>> requested;
  for (const std::string& n : names) {
    if (!n.empty()) requested.insert(n);
  }
  for (uint64_t h = start; h <= end; ++h) {
    std::optional<core::Block> b = chain.BlockAt(h);
    if (b) {
      std::set<std::string_view> seen;
      for (const auto* list : {&b->prev_block_attestations, &b->block_attestations}) {
        for (const std::string& a : *list) {
          // The set spans both lists, so a name found in both attestation lists of one block
          // counts once for it. Names in two different blocks count twice.
          if (requested.contains(a) && seen.insert(a).second) ++out.attestations[a];
        }
      }
      for (const core::Transaction& tx : b->transactions) {
        if (auto d = AlivePayload(tx); d && requested.contains(d->node_name)) {
          ++out.alive_txs[d->node_name];
        }
      }
    }
    // Leaving here instead of through the loop condition keeps h from wrapping when end is the
    // largest value.
    if (h == end) break;
  }
  for (const std::string& n : requested) {
    if (out.alive_txs[n] != 0) continue;
    // A name without a liveness transaction in the blocks gets 1 if the chain's own record puts
    // its liveness inside the window. It is never added to a count found above, so nothing is
    // counted twice.
    if (std::optional<uint64_t> at = chain.AliveBlockOfName(n); at && *at >= start && *at <= end) {
      out.alive_txs[n] = 1;
    }
  }
  return out;
}

int64_t DeterministicPoRScore(uint64_t blocks, uint64_t alive_txs, uint64_t attestations,
                              uint64_t recent_blocks, uint64_t window_alive_txs,
                              uint64_t window_attestations, int64_t discipline,
                              uint64_t first_seen) {
  // Weights of the lifetime counters: 10 blocks, 20 liveness transactions and 30 attestations make
  // 100 + 60 + 150 = 310 points.
  int64_t raw = ClampToInt64(SaturatingMul(10, blocks)) +
                ClampToInt64(SaturatingMul(3, alive_txs)) +
                ClampToInt64(SaturatingMul(5, attestations));
  // Names first seen at heights 1 to 30 start with a large bonus: even without any other points
  // the logarithm below gives 56. A first_seen of 0 means unknown and gets none.
  if (first_seen >= 1 && first_seen <= 30) raw += 200000;
  int64_t career = 0;
  if (raw > 0) {
    // The logarithm flattens long careers: 310 points give 4.63 * ln(311), about 26.6, cut to 26.
    // The cap of 75 leaves 25 for recent activity, so a perfect name reaches 100.
    career = std::min<int64_t>(75, static_cast<int64_t>(4.63 * std::log(double(raw) + 1.0)));
  }
  // Full marks need 7 liveness transactions, 30 attestations or 5 blocks. 3, 15 and 2 of them give
  // 6 + 5 + 6 = 17. The three maxima add up to 40 but are capped at 25, so one kind of activity
  // can make up for another.
  const int64_t a = std::min<uint64_t>(15, SaturatingMul(15, window_alive_txs) / 7);
  const int64_t b = std::min<uint64_t>(10, SaturatingMul(10, window_attestations) / 30);
  const int64_t c = std::min<uint64_t>(15, SaturatingMul(3, recent_blocks));
  const int64_t recent = std::min<int64_t>(25, a + b + c);
  const int64_t penalty = discipline > std::numeric_limits<int64_t>::max() / 5
                              ? std::numeric_limits<int64_t>::max() / 2
                              : 5 * discipline;
  // With career 26, recent 17 and discipline 3 the result is 26 + 17 - 15 = 28. Discipline can
  // take away more than there is, so the lower bound matters.
  return std::clamp<int64_t>(career + recent - penalty, 0, 100);
}

PoolScoreBreakdown FairPoRPoolScoreBreakdown(uint64_t blocks, uint64_t attestations,
                                             uint64_t alive_txs, uint64_t recent_blocks,
                                             uint64_t window_attestations,
                                             uint64_t window_alive_txs, int64_t discipline) {
  PoolScoreBreakdown r;
  r.blocks_mined = blocks;
  r.attestations = attestations;
  r.alive_txs = alive_txs;
  r.recent_blocks_mined = recent_blocks;
  r.recent_attestations = window_attestations;
  r.recent_alive_txs = window_alive_txs;
  r.discipline_score = discipline;
  // Other weights than in DeterministicPoRScore: 10 per block, 2 per attestation and 1 per
  // liveness transaction. There is no bonus for early names here, and the two totals are not
  // comparable.
  r.raw_points = ClampToInt64(SaturatingMul(10, blocks)) +
                 ClampToInt64(SaturatingMul(2, attestations)) + ClampToInt64(alive_txs);
  if (r.raw_points > 0) {
    // 1000 points give 9.21 * ln(1001), about 63.6, cut to 63.
    r.career_score =
        std::min<int64_t>(100, static_cast<int64_t>(9.21 * std::log(double(r.raw_points) + 1.0)));
  }
  r.recent_alive_health = std::min<uint64_t>(100, SaturatingMul(100, window_alive_txs) / 25);
  r.recent_attestation_health =
      std::min<uint64_t>(100, SaturatingMul(100, window_attestations) / 30);
  r.recent_block_health = std::min<uint64_t>(100, SaturatingMul(100, recent_blocks) / 5);
  // The mix follows what the name has done over its career. Without blocks, block health is left
  // out, so a name that only attests is not held down by a zero; without attestations as well,
  // liveness alone decides.
  if (blocks > 0) {
    r.recent_health = (20 * r.recent_alive_health + 40 * r.recent_attestation_health +
                       40 * r.recent_block_health) /
                      100;
  } else if (attestations > 0) {
    r.recent_health = (60 * r.recent_attestation_health + 40 * r.recent_alive_health) / 100;
  } else {
    r.recent_health = r.recent_alive_health;
  }
  r.recent_health = std::min<int64_t>(100, r.recent_health);
  // Only perfect recent health lifts the cap. Career 100 with health 99 gives (3500 + 6435) / 100
  // = 99, which is cut to 85; with health 100 the same name gets 99.
  r.health_cap = r.recent_health == 100 ? 99 : 85;
  // A quarter of the range leaves room to multiply by 3 and subtract without overflow.
  const int64_t d = std::clamp<int64_t>(discipline, std::numeric_limits<int64_t>::min() / 4,
                                        std::numeric_limits<int64_t>::max() / 4);
  r.discipline_penalty = 3 * d;
  // Career 63 and health 80 give (2205 + 5200) / 100 = 74; discipline 2 takes 6 away and leaves
  // 68. The floor of 0 is applied before the cap.
  r.total = std::min<int64_t>(
      r.health_cap,
      std::max<int64_t>(0, (35 * r.career_score + 65 * r.recent_health) / 100 - 3 * d));
  return r;
}

boost::json::object PoolScoreBreakdown::ToJSON() const {
  boost::json::object o;
  o["blocks_mined"] = blocks_mined;
  o["attestations"] = attestations;
  o["alive_txs"] = alive_txs;
  o["recent_blocks_mined"] = recent_blocks_mined;
  o["recent_attestations"] = recent_attestations;
  o["recent_alive_txs"] = recent_alive_txs;
  o["discipline_score"] = discipline_score;
  o["raw_points"] = raw_points;
  o["career_score"] = career_score;
  o["recent_alive_health"] = recent_alive_health;
  o["recent_attestation_health"] = recent_attestation_health;
  o["recent_block_health"] = recent_block_health;
  o["recent_health"] = recent_health;
  o["discipline_penalty"] = discipline_penalty;
  o["health_cap"] = health_cap;
  o["total"] = total;
  return o;
}

// The window from here to h holds kRecentWindow heights, both ends included. A shorter chain
// starts at 1, without genesis.
uint64_t RecentWindowStart(uint64_t h) { return (h > kRecentWindow ? h - kRecentWindow : 0) + 1; }

// Rounds down to a multiple of 500 and takes the 500 heights before it: h = 1234 gives 500 to
// 1000. The range then stays the same until 1500, so MetricsMemo::CreditLevels can keep reusing
// its result. Below 500 it runs from 0 to h and moves with each new height.
HeightRange CreditWindow(uint64_t h) {
  const uint64_t e = h / 500 * 500;
  if (e >= 500) return {e - 500, e};
  return {0, h};
}

namespace {

// The inputs both score forms share.
struct ScoreInputs {
  // Lifetime blocks, attestations and liveness are in b, a and l, recent blocks in r, the window's
  // attestations and liveness in wa and wl, and the first seen height in f. The discipline value
  // goes into d.
  uint64_t b = 0, a = 0, l = 0, r = 0, wa = 0, wl = 0, f = 0;
  int64_t d = 0;
  bool fallback_with_activity = false;
};

std::map<std::string, ScoreInputs> GatherInputs(const MetricsChain& chain, CareerCache& career,
                                                const std::vector<std::string>& names,
                                                const std::map<std::string, int64_t>& discipline,
                                                uint64_t h) {
  const uint64_t s = RecentWindowStart(h);
  // One below s, as MinerBlocksSince takes the height before the window where the activity count
  // takes its first height.
  const uint64_t recent_from = h > kRecentWindow ? h - kRecentWindow : 0;
  const std::map<std::string, CareerStats> stats = career.Get(chain, names, h);
  const WindowActivity window = CountValidatorActivityInWindow(chain, names, s, h);
  std::map<std::string, ScoreInputs> out;
  for (const std::string& n : names) {
    // A repeated name is worked out once.
    if (out.contains(n)) continue;
    ScoreInputs in;
    const CareerStats c = stats.contains(n) ? stats.at(n) : CareerStats{};
    in.wa = window.attestations.contains(n) ? window.attestations.at(n) : 0;
    in.wl = window.alive_txs.contains(n) ? window.alive_txs.at(n) : 0;
    in.r = n.empty() ? 0 : chain.MinerBlocksSince(n, recent_from);
    in.d = discipline.contains(n) ? discipline.at(n) : 0;
    in.b = c.blocks_mined;
    in.a = c.attestations;
    in.l = c.alive_txs;
    in.f = c.first_seen_height;
    // The window can know activity that the career does not: it also reads block_attestations and
    // the chain's own liveness record. A name with no career counts is then scored on the window's
    // numbers, so the same activity fills both parts of the score.
    if (in.b == 0 && in.a == 0 && in.l == 0) {
      in.b = in.r;
      in.a = in.wa;
      in.l = in.wl;
      // The true first height is unknown, so the start of the window stands in for it.
      // Attestations alone do not set it, as in CareerCache::Get.
      if (in.f == 0 && (in.r > 0 || in.wl > 0)) in.f = s;
      in.fallback_with_activity = in.r > 0 || in.wa > 0 || in.wl > 0;
    }
    out.emplace(n, in);
  }
  return out;
}

}  // namespace

std::map<std::string, int64_t> ComputePoolScores(const MetricsChain& chain, CareerCache& career,
                                                 const std::vector<std::string>& names,
                                                 const std::map<std::string, int64_t>& discipline,
                                                 uint64_t h, bool* fallback_used) {
  std::map<std::string, int64_t> out;
  bool fallback = false;
  for (const auto& [n, in] : GatherInputs(chain, career, names, discipline, h)) {
    // Takes liveness before attestations, both for the career and for the window, while
    // FairPoRPoolScoreBreakdown takes them the other way round. All are plain integers, so a swap
    // would compile without a warning.
    out[n] = DeterministicPoRScore(in.b, in.l, in.a, in.r, in.wl, in.wa, in.d, in.f);
    fallback = fallback || in.fallback_with_activity;
  }
  if (fallback_used != nullptr) *fallback_used = fallback;
  return out;
}

std::map<std::string, PoolScoreBreakdown> ComputePoolScoreBreakdowns(
    const MetricsChain& chain, CareerCache& career, const std::vector<std::string>& names,
    const std::map<std::string, int64_t>& discipline, uint64_t h) {
  std::map<std::string, PoolScoreBreakdown> out;
  for (const auto& [n, in] : GatherInputs(chain, career, names, discipline, h)) {
    out[n] = FairPoRPoolScoreBreakdown(in.b, in.a, in.l, in.r, in.wa, in.wl, in.d);
  }
  return out;
}

// ---- Strikes and penalty

std::map<std::string, std::string> AddressToNameFromChain(const MetricsChain& chain) {
  std::map<std::string, std::string> out;
  for (const core::MinerInfo& v : chain.RegisteredValidators()) {
    // Registered validators are entered first and win: the second loop uses emplace, so a liveness
    // record cannot rename an address that is already registered.
    if (!v.address.empty() && !v.name.empty()) out[v.address] = v.name;
  }
  for (const core::MinerInfo& v : chain.AliveValidators(chain.Height())) {
    if (!v.address.empty() && !v.name.empty()) out.emplace(v.address, v.name);
  }
  return out;
}

StrikeResult ComputeOnChainStrikes(const MetricsChain& chain, const std::vector<std::string>& names,
                                   MetricsMemo* memo, const SlotSchedule* schedule) {
  StrikeResult out;
  // Below height 2 there is no block with a predecessor to judge it by.
  if (names.empty() || chain.Height() < 2) return out;
  const int64_t max = StrikeMaxForPoolSize(static_cast<int64_t>(names.size()));
  const consensus::NameWeights none;
  Window w = ScanWindow(chain, names, AddressToNameFromChain(chain), memo);
  const BlockRange& blocks = *w.blocks;
  std::vector<std::vector<std::string>> candidates;
  // The attempt-0 leader of each height, the same for every name: computed once.
  std::vector<std::optional<std::string>> leader0(w.H - w.S + 1);
  std::map<std::string, uint64_t> last_strike;
  // With a slot schedule the misses come from the epoch snapshots; without one they are derived
  // from the round-robin rotation further down. One run uses one of the two ways, never both.
  if (schedule != nullptr) {
    const std::vector<std::vector<std::string>> missed =
        ScheduledMisses(*schedule, blocks, w.S, w.H);
    for (uint64_t h = w.S; h <= w.H; ++h) {
      const core::Block* b = blocks.At(h);
      for (const std::string& e : missed[h - w.S]) {
        const auto have = out.counts.find(e);
        const int64_t q = have == out.counts.end() ? 0 : have->second;
        // At the maximum nothing more is recorded, and last_strike stays at the miss that reached
        // it. The cooldown for re-entry therefore runs from there, not from later misses.
        if (q < max && MissCounts(w, e, b->miner_name, h)) {
          out.counts[e] = q + 1;
          last_strike[e] = h;
          // Keeps all recorded misses. Decay and re-entry lower the count alone, so this list can
          // be longer than the final count.
          out.heights[e].push_back(h);
        }
      }
      AfterHeight(w, h);
    }
    // Decay: every 10 clean blocks since the name's most recent miss take one strike away.
    for (auto& [name, q] : out.counts) {
      if (q <= 0) continue;
      int64_t k = 0;
      for (uint64_t x = w.H; x >= w.S; --x) {
        const core::Block* b = blocks.At(x);
        if (b != nullptr && Produced(*b)) {
          // Ends the run at a scheduled miss even if MissCounts did not record it because of a
          // bond or a late first sighting; just a shared peer excuses it here. Heights without a
          // produced block neither add to the run nor end it.
          if (Contains(missed[x - w.S], name) && !w.SharePeer(name, b->miner_name)) break;
          ++k;
        }
        if (x == 0) break;
      }
      // 34 clean blocks take 3 away, so 7 strikes become 4; with 9 or fewer nothing changes.
      q = std::max<int64_t>(0, q - k / 10);
    }
  }
  for (uint64_t h = w.S; schedule == nullptr && h <= w.H; ++h) {
    // Stored for heights without a block too, so that candidates[x - S] fits in the decay. It must
    // be taken now, as the activity state moves on with AfterHeight.
    candidates.push_back(w.Candidates(h));
    const std::vector<std::string>& cand = candidates.back();
    const core::Block* b = blocks.At(h);
    if (b != nullptr && Produced(*b) && !blocks.FollowsEmpty(h)) {
      const std::string& m = b->miner_name;
      const std::vector<std::string> r = blocks.RecentMiners(h);
      // The time since the previous block decides how many attempts were open, and a miner
      // scheduled for one of them is in order. Otherwise the leader of attempt 0 is charged, not
      // the miner.
      if (!MatchesAt(memo, h, cand, m, blocks.Attempts(h), none, r)) {
        const std::string e = LeaderAt(memo, h, cand, r, none);
        leader0[h - w.S] = e;
        const auto have = out.counts.find(e);
        const int64_t q = have == out.counts.end() ? 0 : have->second;
        if (!e.empty() && e != m && q < max && MissCounts(w, e, m, h)) {
          out.counts[e] = q + 1;
          last_strike[e] = h;
          out.heights[e].push_back(h);
        }
      }
    }
    AfterHeight(w, h);
  }
  // Decay: every 10 clean blocks since the name's most recent miss take one strike away.
  for (auto& [name, q] : out.counts) {
    if (q <= 0 || schedule != nullptr) continue;
    int64_t k = 0;
    for (uint64_t x = w.H; x >= w.S; --x) {
      const core::Block* b = blocks.At(x);
      if (b != nullptr && Produced(*b)) {
        const std::vector<std::string>& cand = candidates[x - w.S];
        std::optional<std::string>& e = leader0[x - w.S];
        // Heights whose miner was in order have no leader yet; it is worked out here with the
        // candidates of that height, as the first pass would have done.
        if (!e) {
          e = LeaderAt(memo, x, cand, blocks.RecentMiners(x), none);
        }
        if (*e == name) {
          const std::vector<std::string> r = blocks.RecentMiners(x);
          const std::string& m = b->miner_name;
          // Own blocks, a shared peer, an empty predecessor and a miner scheduled for a later
          // attempt keep the run going. Bond and first sighting are not asked here, so a miss that
          // was not recorded can still end it.
          const bool excused = m == name || w.SharePeer(name, m) || blocks.FollowsEmpty(x) ||
                               MatchesAt(memo, x, cand, m, blocks.Attempts(x), none, r);
          if (!excused) break;
        }
        ++k;
      }
      if (x == 0) break;
    }
    if (k / 10 >= 1) {
      const int64_t before = q;
      q = std::max<int64_t>(0, q - k / 10);
      logging::Debug(logging::kCatConsensus, kComponent,
                     "Strike-Decay: %s %d→%d Strikes (%d saubere Blocks, -%d Decay)", name, before,
                     q, k, k / 10);
    }
  }
  // Re-entry: at the maximum, alive and past the cooldown → probation.
  for (auto& [name, q] : out.counts) {
    // Looks at the count after decay, so a name that has already fallen below the maximum needs no
    // re-entry. Without liveness in the window it stays at the maximum.
    if (q < max || !w.alive_in_window.contains(name)) continue;
    const uint64_t since = w.H - last_strike[name];
    // The jitter of 0 to 9 spreads the return of names struck at the same time over cooldowns of
    // 20 to 29 blocks. Coming from the name, it is the same in each run and on all nodes.
    const uint64_t jitter = Fnv1a64(name) % 10;
    if (since < 20 + jitter) {
      logging::Debug(logging::kCatConsensus, kComponent,
                     "Strike-ReEntry: %s letzter Strike vor %d/%d Cooldown-Blocks → noch gesperrt "
                     "(Strikes=%d)",
                     name, since, 20 + jitter, q);
      continue;
    }
    logging::Info(logging::kCatConsensus, kComponent,
                  "Strike-ReEntry: %s letzter Strike vor %d Blocks (>=%d+%d Cooldown+Jitter) + "
                  "Alive-TX → Probation (Strikes: %d→%d, max=%d)",
                  name, since, 20, jitter, q, max - 3, max);
    // Three strikes of room: with a maximum of 30 the name restarts at 27 and is back at the limit
    // after three more misses.
    q = max - 3;
  }
  return out;
}

// Follows the same walk as the strikes, but weighs the rotation with credit levels, adds 3 points
// per miss and gives points back for own blocks. The schedule, if there is one, replaces the
// rotation and the credit levels are then not used.
std::map<std::string, int64_t> ComputeDeterministicLeaderPenalty(
    const MetricsChain& chain, const std::vector<std::string>& names,
    const consensus::NameWeights& credit_levels, MetricsMemo* memo, const SlotSchedule* schedule) {
  std::map<std::string, int64_t> pen;
  if (names.empty() || chain.Height() < 2) return pen;
  Window w = ScanWindow(chain, names, AddressToNameFromChain(chain), memo);
  const BlockRange& blocks = *w.blocks;
  std::map<std::string, uint64_t> last_penalty;
  std::vector<std::vector<std::string>> missed;
  if (schedule != nullptr) {
    missed = ScheduledMisses(*schedule, blocks, w.S, w.H);
    for (uint64_t h = w.S; h <= w.H; ++h) {
      const core::Block* b = blocks.At(h);
      for (const std::string& e : missed[h - w.S]) {
        const auto it = pen.find(e);
        const int64_t v = it == pen.end() ? 0 : it->second;
        // Tested before adding, so the value can end up to 2 above kPenaltyMax; the re-entry test
        // below therefore asks for at least the maximum.
        if (v < kPenaltyMax && MissCounts(w, e, b->miner_name, h)) {
          pen[e] = v + 3;
          last_penalty[e] = h;
        }
      }
      AfterHeight(w, h);
    }
  }
  for (uint64_t h = w.S; schedule == nullptr && h <= w.H; ++h) {
    const core::Block* b = blocks.At(h);
    if (b == nullptr) continue;
    // Stricter than the strikes: the predecessor must be known, in the window or just below it.
    // Without it there is neither a gap nor an empty flag to judge by.
    if (Produced(*b) && h >= 2 && blocks.Present(h - 1) && !blocks.FollowsEmpty(h)) {
      const std::vector<std::string> cand = w.Candidates(h);
      const std::string& m = b->miner_name;
      const std::vector<std::string> r = blocks.RecentMiners(h);
      if (!MatchesAt(memo, h, cand, m, blocks.Attempts(h), credit_levels, r)) {
        const std::string e = LeaderAt(memo, h, cand, r, credit_levels);
        if (!e.empty() && e != m) {
          const auto it = pen.find(e);
          const int64_t v = it == pen.end() ? 0 : it->second;
          if (v < kPenaltyMax && MissCounts(w, e, m, h)) {
            pen[e] = v + 3;
            last_penalty[e] = h;
          }
        }
      }
    }
    AfterHeight(w, h);
  }
  // Every own block in the window earns 3 points back.
  for (uint64_t h = w.S; h <= w.H && !pen.empty(); ++h) {
    const core::Block* b = blocks.At(h);
    if (b == nullptr || !Produced(*b)) continue;
    // Runs after all misses are added, so it does not matter whether the block came before or
    // after them: 4 misses give 12 and 2 own blocks bring that to 6. Stopping at 0 means that
    // surplus blocks earn no credit.
    if (const auto it = pen.find(b->miner_name); it != pen.end() && it->second > 0) {
      it->second = std::max<int64_t>(0, it->second - 3);
    }
  }
  // The decay's leader of each height, the same for every name: computed once.
  std::vector<std::optional<std::string>> decay_leader(w.H - w.S + 1);
  for (auto& [name, v] : pen) {
    if (v <= 0) continue;
    int64_t c = 0;
    for (uint64_t x = w.H; x >= w.S; --x) {
      const core::Block* b = blocks.At(x);
      // Unlike in the strikes, heights without a produced block and those after an empty one count
      // as clean here, so the penalty also fades while the chain makes no progress.
      if (b == nullptr || !Produced(*b) || blocks.FollowsEmpty(x)) {
        ++c;
      } else if (schedule != nullptr) {
        if (Contains(missed[x - w.S], name) && !w.SharePeer(name, b->miner_name)) break;
        ++c;
      } else {
        std::optional<std::string>& e = decay_leader[x - w.S];
        if (!e) {
          // Takes the unpaused names without the activity filter, since last_activity now
          // describes the end of the window and not height x. Leaders can thus differ from the
          // first pass, which is why they have a cache of their own.
          e = LeaderAt(memo, x, w.Unpaused(x), blocks.RecentMiners(x), credit_levels);
        }
        // Any other miner at a height that was this name's turn ends the run, even one scheduled
        // for a later attempt; the strikes excuse that case.
        if (*e == name && b->miner_name != name && !w.SharePeer(name, b->miner_name)) break;
        ++c;
      }
      if (x == 0) break;
    }
    // One point per 10 clean heights, on top of what own blocks gave back: 45 heights bring 9 down
    // to 5.
    if (c / 10 >= 1) v = std::max<int64_t>(0, v - c / 10);
  }
  for (auto& [name, v] : pen) {
    // Applies after give-back and decay, and needs liveness in the window plus the same cooldown
    // of 20 to 29 as the strikes.
    if (v < kPenaltyMax || !w.alive_in_window.contains(name)) continue;
    const auto q = last_penalty.find(name);
    if (q == last_penalty.end()) continue;
    const uint64_t since = w.H - q->second;
    const uint64_t jitter = Fnv1a64(name) % 10;
    if (since < 20 + jitter) continue;
    logging::Info(logging::kCatConsensus, kComponent,
                  "DetPenalty-ReEntry: %s letzter Strike vor %d Blocks (>=%d+%d Cooldown+Jitter) + "
                  "Alive-TX → Probation (Score: %d→%d, max=%d)",
                  name, since, 20, jitter, v, kPenaltyProbation, kPenaltyMax);
    v = kPenaltyProbation;
  }
  for (auto& [name, v] : pen) v = std::max<int64_t>(0, v);
  return pen;
}

RefreshResult ComputeRefreshScores(const core::Blockchain& chain, CareerCache& career,
                                   MetricsMemo& memo, const std::vector<std::string>& validators,
                                   const std::vector<std::string>& names,
                                   const SlotSchedule* schedule) {
  RefreshResult out;
  if (names.empty()) return out;
  const BlockchainMetrics view(chain);
  const uint64_t h = view.Height();
  // The set sorts the names and drops repeats, so the order in which the caller lists the
  // validators affects neither the rotation nor the memo keys.
  std::set<std::string> penalty_set;
  for (const std::string& n : validators) {
    if (!n.empty()) penalty_set.insert(n);
  }
  const std::vector<std::string> penalty_names(penalty_set.begin(), penalty_set.end());
  std::map<std::string, int64_t> discipline;
  if (!penalty_names.empty()) {
    const HeightRange credit = CreditWindow(h);
    const consensus::NameWeights levels =
        memo.CreditLevels(chain, penalty_names, credit.start, credit.end);
    // Only validators can get a discipline value; other entries of names are scored with 0.
    // Without validators the map stays empty and the credit levels are not computed at all.
    discipline = ComputeDeterministicLeaderPenalty(view, penalty_names, levels, &memo, schedule);
  }
  // Uses the height read at the start for career, window and credit range, so that these parts
  // agree on where the chain ends.
  out.scores = ComputePoolScores(view, career, names, discipline, h, &out.fallback_used);
  return out;
}

}  // namespace zovuduv::node
