// A small stand-in for the chain in snapshot tests: the ledger state, a token manager, the
// chain counters and a list of blocks (hash, state hash) by index.
#pragma once

#include <string>
#include <vector>

#include "core/snapshot/snapshot.h"
#include "util/clock.h"

namespace zovuduv::core::testing {

struct TestChain {
  util::FakeClock clock;
  LedgerState ledger;
  TokenManager tokens;
  ChainCounters counters;
  // The index is the block's height.
  std::vector<SnapshotBlockRef> blocks;
  // What the score function in Source() returns, read at the time of the call. It is empty unless
  // a test fills it.
  AddressAmounts provider_scores;

  // Blocks 0..n-1 with hashes "hash-<i>-…" (longer than 16 characters) and no state hash.
  void AddBlocks(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      // Numbering goes on from the blocks already there: after five blocks, AddBlocks(3) appends
      // hash-5 to hash-7.
      blocks.push_back({"hash-" + std::to_string(blocks.size()) + "-0123456789abcdef", ""});
    }
  }
  // The number of blocks, so one more than the tip's height: five blocks give 5, with the tip at
  // 4.
  uint64_t height() const { return blocks.size(); }
  // Gives the tip the state hash of the current state, as block acceptance does.
  void SealTip() { blocks.back().state_hash = ComputeStateHash(ledger, &tokens); }

  SnapshotBlockLookup Lookup() const {
    // Holds a pointer to the chain and reads its current blocks, so later changes are seen and the
    // chain must outlive the function.
    return [this](uint64_t h) -> std::optional<SnapshotBlockRef> {
      if (h >= blocks.size()) return std::nullopt;
      return blocks[h];
    };
  }
  SnapshotSource Source() const {
    SnapshotSource s;
    // The state is passed by pointer and the tip by copy: a test can alter the returned tip
    // without touching the chain, but state changes made before the snapshot is taken do count.
    s.ledger = &ledger;
    s.tokens = &tokens;
    s.chain = &counters;
    if (!blocks.empty()) {
      s.tip_height = blocks.size() - 1;
      s.tip = blocks.back();
    }
    s.zide_scores = [this] { return provider_scores; };
    // Source() is const while the snapshot source takes a non-const clock pointer.
    s.clock = const_cast<util::FakeClock*>(&clock);
    return s;
  }
  SnapshotTarget Target() { return {&ledger, &tokens, &counters}; }

  // A state with something in every snapshotted member.
  void Populate() {
    // The zero balance is deliberate data too: an address with 0 is a record of its own.
    ledger.balances = {{"zidea", 700}, {"zideb", 300}, {"zidez", 0}};
    ledger.nonces = {{"zidea", 4}};
    ledger.processed_tx_hashes = {"tx1", "tx2"};
    ledger.total_burned = 11;
    ledger.validator_pause_start = {{"node-a", 5}};
    ledger.validator_pause_end = {{"node-a", 9}};
    ledger.equivocation_last_slash_block = {{"zideb", 3}};
    ledger.validator_alive_blocks["zidea"] = {7, "node-a", "1.2.3"};
    ledger.totmann_by_owner["zidea"] = {"zideb", 2, 6};
    ledger.totmann_auto_last_sweep_day = "2026-12-15";
    ledger.bodrr_pool_zivi = 42;
    ledger.bodrr_last_payout_day = "2026-12-14";
    ledger.credit_scores["zidea"] = {120, 2};
    ledger.validator_zide_scores = {{"zidea", 50}};
    ledger.emergency_unbans = {{"zidex", 8}};
    // The two bonds differ only in their hash, so a test can remove one and still have the other.
    for (const char* h : {"bond-1", "bond-2"}) {
      ledger.bond_mgr.AddBond({"zidea", "zideb", 2 * kMinBondZivi, 1, h, true, 0, ""});
    }
    ledger.bond_mgr.AddRequest({"zideb", "node-b", kMinBondZivi, 1'700'000'000, "bitte"});
    PeerRegistryEntry peer;
    peer.validator_address = "zideb";
    peer.peer_id = "12D3KooWpeer";
    peer.multiaddr = "/ip4/10.0.0.2/tcp/4001/p2p/12D3KooWpeer";
    peer.node_name = "node-b";
    peer.register_block = 2;
    peer.active = true;
    peer.tx_hash = "reg-1";
    (void)ledger.peer_registry.Register(peer);
    (void)ledger.name_reg.Register("alice", "zidea", 3, "name-tx");
    DIDUpdateData did;
    did.display_name = "Alice";
    did.recovery_guardians = {"zideb"};
    ledger.did_reg.Upsert("alice", "zidea", "pk", did, 4, "did-tx");
    // Created with a lower-case symbol, while TokenId() asks for "GOLD"; the lookup has to ignore
    // letter case.
    TokenCreateData t{"Gold Coin", "gold", 2, 1000, 5000, true, true};
    (void)tokens.CreateToken(t, "zidea", 5, 1'700'000'100, "tok-tx");
    counters.difficulty = 3;
    counters.total_tx_count = 12;
    counters.total_coinbase_tx = 5;
    counters.total_transfer_tx = 6;
    counters.total_mined_zivi = 5000;
    counters.total_mine_time_ms = 1500;
    counters.mine_time_count = 5;
    counters.miner_stats["node-a"] = {5, 5000, 4, 1'700'000'040, "zidea", "1.2.3", 1.5};
    // One height for each of the five blocks that miner_stats counts for this node.
    counters.miner_block_heights["node-a"] = {0, 1, 2, 3, 4};
  }

  // Needs the token from Populate: the lookup result is used without a check, so call it only
  // while that token exists.
  std::string TokenId() const { return tokens.GetTokenBySymbol("GOLD")->token_id; }
};

}  // namespace zovuduv::core::testing
