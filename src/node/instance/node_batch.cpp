// Block batch application: what a "response_blocks" batch is good for (a quick bootstrap, a
// fork repair, or appending), and the gap and fork ladders that ask again from further back,
// heal by truncation and finally reset through fast sync.
//
// Every block goes through the chain's own checks; a batch nobody asked for is dropped.
#include <memory>
#include <string>
#include <vector>

#include "logging/logger.h"
#include "node/instance/node.h"
#include "node/instance/node_sync.h"
#include "node/instance/shared_sync_lock.h"
#include "util/format.h"

namespace zovuduv::node {

// True when the batch may replace the local chain instead of extending it. A node at height 0 or 1
// takes any batch that is long enough and starts above block 1; a node with more blocks also needs
// the distance test below.
bool QuickBootstrapApplies(uint64_t first_index, size_t size, uint64_t local,
                           uint64_t peer_height) {
  if (first_index <= 1 || size < kBootstrapMinBlocks) return false;
  if (local <= 1) return true;
  // The batch must start far past the local tip and close to the peer's own tip. With a jump of
  // 100, local height 50 and peer height 1000, it has to start above 900. Testing peer_height
  // against the jump first keeps the unsigned subtraction from wrapping.
  return first_index > local + kBootstrapJump && peer_height >= kBootstrapJump &&
         first_index > peer_height - kBootstrapJump;
}

// Each further attempt k reaches one step deeper, and the result stops at block 1. With a step of
// 10 and local height 25, attempts 1, 2 and 3 ask from 15, 5 and 1. Comparing before subtracting
// avoids unsigned wrap-around.
uint64_t ForkRequestFrom(uint64_t local, int k) {
  const uint64_t back = kLadderStep * static_cast<uint64_t>(k);
  return back < local ? local - back : 1;
}

// Goes back one fixed step however often it is asked, unlike ForkRequestFrom: a gap needs the
// blocks after the tip plus some overlap, not a deeper search for a common ancestor.
uint64_t GapRequestFrom(uint64_t local) { return local > kLadderStep ? local - kLadderStep : 1; }

// Rounds to the nearest second, with ties going to the even one, so 2.5 s is logged as 2 s.
std::string RoundedSeconds(util::Nanos d) {
  const auto s = std::chrono::round<std::chrono::seconds>(d);
  return util::FormatDuration(s);
}

void Node::HandleResponseBlocks(const network::Message& m, const p2p::PeerId& from) {
  // This only looks whether a request to the peer is open. The request is consumed further down,
  // once the first block index is known, or at once if the list is unusable.
  if (!RangeAnswerOpen(from)) {
    logging::Debug(logging::kCatChain, name_, "Unangeforderte Bloecke von %s verworfen",
                   m.sender_name);
    return;
  }
  auto list = m.BlockList();
  // An unreadable or empty answer still counts as the peer's answer, so the open request is taken
  // here; otherwise it would keep waiting. This check also guarantees that front() and back() are
  // valid in everything called below.
  if (!list.ok() || list.value()->blocks.empty() || chain_ == nullptr) {
    (void)TakeOpenRequest(network::msg::kResponseBlocks, from);
    return;
  }
  const std::vector<core::Block>& blocks = list.value()->blocks;
  SharedSyncLock shared(callbacks_);
  // A dropped batch leaves its request open: it may be the ladder's, which nothing else
  // would answer.
  if (shared.busy()) return;
  // Which request the batch answers is known only from where it starts.
  switch (TakeRangeAnswer(from, blocks.front().index)) {
    case RangeAnswer::kUnasked:
      logging::Debug(logging::kCatChain, name_, "Unangeforderte Bloecke von %s verworfen",
                     m.sender_name);
      return;
    case RangeAnswer::kDropped:
      logging::Debug(logging::kCatChain, name_,
                     "Vorab angeforderte Bloecke ab #%d von %s verworfen (vorheriger Batch nicht "
                     "uebernommen)",
                     blocks.front().index, m.sender_name);
      return;
    case RangeAnswer::kPlain:
    case RangeAnswer::kLadder:
      break;
  }
  if (engine_ != nullptr) {
    if (!m.sender_name.empty()) engine_->UpdateValidatorHeartbeat(m.sender_name);
    for (const core::Block& b : blocks) {
      // The sender was already counted above, so its own blocks do not count it again.
      if (!b.miner_name.empty() && b.miner_name != m.sender_name) {
        engine_->UpdateValidatorHeartbeat(b.miner_name);
      }
    }
  }
  // The next range is requested before this batch is applied, so it can travel in the meantime.
  // ApplyBatch returns along many paths, which is why settling the prefetch sits here after the
  // call and not inside it.
  PrefetchNextRange(blocks, from, m.chain_height);
  ApplyBatch(blocks, m.sender_name, from, m.chain_height);
  SettlePrefetch(from);
}

void Node::ApplyBatch(const std::vector<core::Block>& blocks, const std::string& sender,
                      const p2p::PeerId& peer, uint64_t peer_height) {
  // The height is read once and decides the bootstrap, repair and stale-batch tests as well as the
  // start of the append loop.
  const uint64_t h = chain_->GetHeight();
  const core::Block& first = blocks.front();

  // A bootstrap throws the local chain away: only for a peer whose identity and genesis are
  // proven.
  if (QuickBootstrapApplies(first.index, blocks.size(), h, peer_height)) {
    network::NodeHost* host_now = host();
    // A peer_proven guard, when set, replaces the node's own identity check.
    const bool proven =
        sync_guards_.peer_proven ? sync_guards_.peer_proven(peer) : IsProvenPeer(peer);
    const bool trusted =
        proven && host_now != nullptr && host_now->tables().IsPeerGenesisValidated(peer);
    if (!trusted) {
      // Refusing the bootstrap does not drop the batch. As after a failed bootstrap, it goes on to
      // fork repair and appending below.
      logging::Info(logging::kCatChain, name_,
                    "Quick Sync Bootstrap uebersprungen — Peer %s nicht verifiziert", sender);
    } else if (util::Result<> boot = chain_->BootstrapFromBlocks(blocks); boot.ok()) {
      logging::Info(logging::kCatChain, name_,
                    "Quick Sync Bootstrap: %d Bloecke von %s (Hoehe: %d)", blocks.size(), sender,
                    chain_->GetHeight());
      {
        util::WriterLock l(&mu_);
        promotion_.blocks_seen += blocks.size();
      }
      (void)SaveMetadata();
      if (callbacks_.on_chain_synced) callbacks_.on_chain_synced(blocks, sender, name_, false);
      return;
    } else {
      logging::Warn(logging::kCatChain, name_, "Quick Sync Bootstrap fehlgeschlagen: %v",
                    boot.error());
      logging::Info(logging::kCatChain, name_,
                    "Quick Sync Bootstrap uebersprungen — falle auf Gap-/HTTP-Sync zurueck");
    }
  }

  // A batch that starts below the tip overlaps the local chain and can show where the two part.
  // True from the repair means the batch is dealt with; on false the append path still gets its
  // turn.
  if (first.index < h && blocks.size() > 1 &&
      RepairForkWithBlocks(blocks, sender, peer, peer_height)) {
    return;
  }
  const core::Block& last = blocks.back();
  // Only a batch ending below the tip is stale. One that ends exactly at h goes on, because its
  // block at that index may differ from the local one.
  if (last.index < h) {
    logging::Debug(logging::kCatChain, name_,
                   "Partial Sync: %d Bloecke von %s verworfen (alle <= Hoehe %d, letzter: #%d)",
                   blocks.size(), sender, h, last.index);
    return;
  }

  // Index of the last accepted block. It moves with each success, so a later failure is measured
  // from the new tip and not from h.
  uint64_t pos = h;
  int appended = 0;
  // The signatures of the blocks ahead are checked on the chain's signature threads while the
  // earlier ones are accepted.
  const std::unique_ptr<core::Blockchain::BlocksAhead> ahead = chain_->CheckSignaturesAhead(blocks);
  for (size_t i = 0; i < blocks.size(); ++i) {
    const core::Block& b = blocks[i];
    if (b.index < pos) continue;
    // The second argument is the position in the batch, not the block index, so it must refer to
    // the same vector that was handed to CheckSignaturesAhead.
    util::Result<> added = chain_->AddBlockAhead(*ahead, i);
    if (!added.ok()) {
      logging::Debug(logging::kCatChain, name_, "Partial Sync Block #%d: %v", b.index,
                     added.error());
      const bool next = b.index == pos || b.index == pos + 1;
      // The case is recognised by the chain's error text, so rewording that message there would
      // silently switch this recovery off. It is limited to the block at pos or right after it; a
      // refusal further ahead is handled as a gap.
      if (next && added.error().message().find("bereits verarbeitet") != std::string::npos) {
        logging::Warn(logging::kCatChain, name_,
                      "State-Korruption erkannt: Block #%d TX '%v' — ProcessedTxHashes wird neu "
                      "aufgebaut",
                      b.index, added.error());
        // The rebuilt set holds exactly what the newest blocks applied, so a stale entry goes
        // and a transaction that really was applied stays refused. The block's own hashes are
        // never struck from it: that would let an applied transaction be applied twice.
        chain_->RebuildProcessedTxHashes();
        added = chain_->AddBlock(b);
        if (!added.ok()) {
          logging::Warn(logging::kCatChain, name_,
                        "Block #%d auch nach Neuaufbau der ProcessedTxHashes abgelehnt: %v — "
                        "eskaliere zu Fork-Repair",
                        b.index, added.error());
        }
      }
    }
    if (!added.ok()) {
      // With pos at 10, a refused block 10 or 11 conflicts with the local tip and is treated as a
      // fork, while a refused block 14 means that 11 to 13 are missing.
      if (b.index <= pos + 1) {
        ForkLadder(blocks, b.index, pos, sender, peer, peer_height);
      } else {
        GapLadder(b.index, pos, peer);
      }
      return;
    }
    pos = b.index;
    ++appended;
  }
  if (appended == 0) return;

  const uint64_t now_height = chain_->GetHeight();
  uint64_t seen = 0;
  {
    util::WriterLock l(&mu_);
    promotion_.blocks_seen += static_cast<uint64_t>(appended);
    seen = promotion_.blocks_seen;
  }
  {
    // Deep truncations add up only until a batch goes through; this success starts their count
    // afresh.
    util::MutexLock l(&ranges_mu_);
    deep_truncate_count_ = 0;
  }
  sync_fail_count_.store(0);
  // Single appended blocks are saved on every fifth block seen, larger batches right away.
  // One-block batches that bring the count to 11 through 14 skip the save, and 15 triggers it.
  if (seen % 5 == 0 || appended > 1) (void)SaveMetadata();
  logging::Info(logging::kCatChain, name_,
                "Partial Sync: %d/%d Bloecke von %s uebernommen (Hoehe: %d, BlocksSeen: %d)",
                appended, blocks.size(), sender, now_height, seen);
  if (callbacks_.on_block_received) callbacks_.on_block_received(blocks.back(), sender, name_);
  // More blocks are requested only when the peer is at least two ahead: at height 100, a peer at
  // 101 starts nothing and one at 102 does. A prefetch that is kept takes the place of a new
  // request.
  if (now_height + 1 < peer_height && !KeepPrefetch(peer, now_height)) {
    StartRangeRequest(peer, now_height);
  }
  NoteSyncProgress(0, 0);
}

// Climbs from harmless to drastic: requests from further back, then a cut just below the first
// differing block, then a blind deep cut, and at last a fast sync reset. Each call takes one rung,
// and the counters under ranges_mu_ carry the position over to the next answer.
void Node::ForkLadder(const std::vector<core::Block>& blocks, uint64_t block_index, uint64_t local,
                      const std::string& sender, const p2p::PeerId& peer, uint64_t peer_height) {
  // An older answer of the same fork says nothing new while the ladder waits for its own.
  if (LadderRequestPending()) {
    logging::Debug(logging::kCatChain, name_,
                   "Fork bei Block #%d: Antwort von %s auf fruehere Anfrage, warte auf "
                   "Fork-Repair-Antwort",
                   block_index, sender);
    return;
  }
  sync_fail_count_.fetch_add(1);
  int k = 0;
  {
    util::MutexLock l(&ranges_mu_);
    // Attempts belong to one local height. If the tip has moved since the last fork request, the
    // ladder starts again at attempt 1.
    if (last_fork_request_height_ == local) {
      ++fork_request_count_;
    } else {
      last_fork_request_height_ = local;
      fork_request_count_ = 1;
    }
    last_fork_request_time_ = clock_->Now();
    k = fork_request_count_;
  }
  if (k <= kLadderRequests) {
    const uint64_t from = ForkRequestFrom(local, k);
    logging::Info(logging::kCatChain, name_,
                  "Fork bei Block #%d: PrevHash stimmt nicht. Fordere Bloecke ab #%d fuer "
                  "Fork-Repair (Versuch %d).",
                  block_index, from, k);
    StartLadderRequest(peer, from);
    return;
  }
  logging::Warn(logging::kCatChain, name_,
                "Fork-Request-Loop erschoepft nach %d Versuchen bei Hoehe %d. Starte "
                "Self-Healing.",
                k, local);

  // Looks for the first block in the batch whose hash differs from the local block at the same
  // index. If 41 to 43 match and 44 differs, the chain is cut back to 43 and requested again from
  // there. This relies on the batch being in ascending order.
  for (const core::Block& b : blocks) {
    // Block 0 is skipped because j - 1 would wrap around; blocks above the tip have no local
    // counterpart to compare with.
    if (b.index == 0 || b.index > local) continue;
    const std::optional<core::Block> mine = chain_->GetBlockByIndex(b.index);
    if (!mine.has_value() || mine->hash == b.hash) continue;
    const uint64_t j = b.index;
    logging::Warn(logging::kCatChain, name_, "Self-Healing: Fork bei #%d erkannt, truncate auf #%d",
                  j, j - 1);
    // Asked before anything is cut; true ends the repair with the chain untouched by this
    // function. The request count stays exhausted, so the next fork at this height comes straight
    // back to self-healing.
    if (BlockDestructiveForkRepair(sender, peer_height, local, j - 1)) return;
    if (TruncateForRepair(j - 1)) {
      {
        util::MutexLock l(&ranges_mu_);
        // Without this, a chain that grew back to the same height and forked again would skip the
        // requests and be cut at once.
        fork_request_count_ = 0;
      }
      NoteSelfHealTruncation();
      StartRangeRequest(peer, j - 1);
    }
    return;
  }

  int d = 0;
  {
    util::MutexLock l(&ranges_mu_);
    d = ++deep_truncate_count_;
  }
  // The call that reaches the limit resets instead of cutting: with a limit of 3, two deep cuts
  // are tried and the third call wipes.
  if (d >= kDeepTruncatesBeforeReset) {
    logging::Warn(logging::kCatChain, name_,
                  "Self-Healing: %d Deep-Truncates ohne Fork-Punkt — Chain komplett divergiert. "
                  "Starte Full-Wipe (Fast-Sync-Reset).",
                  d);
    {
      util::MutexLock l(&ranges_mu_);
      fork_request_count_ = 0;
      deep_truncate_count_ = 0;
    }
    SetFastSyncGraceBypass();
    TriggerFastSyncReset();
    return;
  }
  // With a step of 50, height 120 is cut to 70, while height 50 or less gives 0, which
  // TruncateForRepair turns into a cut back to genesis.
  const uint64_t target = local > kDeepTruncateStep ? local - kDeepTruncateStep : 0;
  logging::Warn(logging::kCatChain, name_,
                "Self-Healing: Kein Fork-Punkt in Payload. Deep-Truncate auf #%d (von #%d, "
                "Versuch %d/3).",
                target, local, d);
  if (BlockDestructiveForkRepair(sender, peer_height, local, target)) return;
  if (TruncateForRepair(target)) {
    {
      util::MutexLock l(&ranges_mu_);
      fork_request_count_ = 0;
    }
    NoteSelfHealTruncation();
    StartRangeRequest(peer, target);
    return;
  }
  logging::Warn(logging::kCatChain, name_,
                "Self-Healing: Deep-Truncate fehlgeschlagen. Starte Fast-Sync-Reset.");
  {
    util::MutexLock l(&ranges_mu_);
    deep_truncate_count_ = 0;
  }
  SetFastSyncGraceBypass();
  TriggerFastSyncReset();
}

// The argument is the index of the last block that stays. It is 0 when the fork is at block 1 or
// when a deep cut reaches past the start of the chain.
bool Node::TruncateForRepair(uint64_t keep) {
  // Genesis is the one block every chain of this network shares, so a young chain is cut back
  // to it rather than given up to a reset.
  return keep == 0 ? chain_->TruncateToGenesis() : chain_->TruncateToHeight(keep);
}

// Handles a batch that starts too far above the tip. It repeats the same request while the height
// stands still, and resets only after the requests are used up and both the uptime and the height
// tests pass.
void Node::GapLadder(uint64_t block_index, uint64_t local, const p2p::PeerId& peer) {
  int g = 0;
  {
    util::MutexLock l(&ranges_mu_);
    if (gap_retry_height_ == local) {
      ++gap_retry_count_;
    } else {
      gap_retry_height_ = local;
      gap_retry_count_ = 1;
    }
    g = gap_retry_count_;
    // Cleared as soon as the requests are used up, even if one of the waits below holds the reset
    // back. The next gap at this height therefore gets a full round of requests before a reset is
    // considered again.
    if (g > kLadderRequests) gap_retry_count_ = 0;
  }
  if (g <= kLadderRequests) {
    const uint64_t from = GapRequestFrom(local);
    logging::Info(logging::kCatChain, name_,
                  "Luecke bei Block #%d (lokal: %d). Fordere Bloecke ab #%d fuer Sync (Versuch "
                  "%d/5).",
                  block_index, local, from, g);
    StartRangeRequest(peer, from);
    return;
  }
  const util::Nanos uptime = Uptime();
  if (uptime < kGapResetGrace) {
    logging::Info(logging::kCatChain, name_,
                  "Gap-Sync bei Height #%d (Peer ab #%d): Warte auf HTTP-Sync (Uptime: %s, "
                  "Grace: 2min)",
                  local, block_index, RoundedSeconds(uptime));
    return;
  }
  if (local < kGapResetMinHeight) {
    logging::Info(logging::kCatChain, name_,
                  "Gap-Sync bei Height #%d (Peer ab #%d): Chain zu kurz, warte auf HTTP-Sync",
                  local, block_index);
    return;
  }
  logging::Warn(logging::kCatChain, name_,
                "Gap-Sync-Loop erschoepft: %d Versuche bei Height #%d, Peer hat nur ab #%d. "
                "Starte Fast-Sync-Reset.",
                g, local, block_index);
  SetFastSyncGraceBypass();
  tasks_.StartTask([this] { TriggerFastSyncReset(); }, "triggerFastSyncReset");
}

}  // namespace zovuduv::node
