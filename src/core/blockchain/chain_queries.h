// The result records of the chain's read operations (blocks, miners, validators, statistics,
// histories and the explorer), with their JSON forms where the API serves them.
//
// Records are plain values that share nothing with the chain that made them.
// Thread-safety: none needed; the JSON writers are pure.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/block/block.h"
#include "core/merkle/merkle.h"
#include "core/transaction/transaction.h"

namespace zovuduv::util::json {
class Writer;
}  // namespace zovuduv::util::json

namespace zovuduv::core {

// A page of blocks, newest first, and the chain height it was cut from.
struct BlockPage {
  std::vector<Block> blocks;
  uint64_t height = 0;
};

// A transaction's inclusion proof and the Merkle root of its block.
struct MerkleProofResult {
  std::vector<MerkleProofNode> proof;
  std::string merkle_root;
};

// One miner or validator of a list. `first_seen` is a block timestamp for the miner lists, the
// registration height for registered validators and 0 for alive validators.
struct MinerInfo {
  std::string name;
  std::string address;
  int64_t first_seen = 0;
  friend bool operator==(const MinerInfo&, const MinerInfo&) = default;
};

// One value of the chain statistics table.
using StatValue = std::variant<uint64_t, int64_t, double, std::string, bool>;

// The chain statistics: keys in a fixed order (an empty chain has only "height").
struct ChainStats {
  std::vector<std::pair<std::string_view, StatValue>> entries;  // keys are static texts

  const StatValue* Find(std::string_view key) const;
  // One object, keys in entry order.
  void WriteJson(util::json::Writer* w) const;
  std::string ToJSON() const;
};

struct ChainInfo {
  uint64_t height = 0;
  int64_t difficulty = 0;
  std::string last_hash;  // newest block of the window; "" when the window is empty
  int64_t total_tx = 0;
  int64_t total_wallets = 0;
  int64_t pending_tx = 0;
  // Keys sorted by bytes, as a table is written: difficulty, height, last_hash, pending_tx,
  // total_tx, total_wallets.
  void WriteJson(util::json::Writer* w) const;
};

struct BlockchainMemoryStats {
  int64_t ram_blocks = 0;
  int64_t tx_pool_pending = 0;
  int64_t balances = 0;
  int64_t nonces = 0;
  int64_t processed_tx_hashes = 0;
  int64_t validator_alive_blocks = 0;
  int64_t emergency_unbans = 0;
  int64_t emergency_promotions = 0;
  int64_t equivocation_slash_refs = 0;
  int64_t totmann_states = 0;
  int64_t credit_scores = 0;
  int64_t validator_zide_scores = 0;
  friend bool operator==(const BlockchainMemoryStats&, const BlockchainMemoryStats&) = default;
};

struct BurnBlockEntry {
  uint64_t block_height = 0;
  int64_t timestamp = 0;
  uint64_t burned_zivi = 0;
  double burned_zide = 0;
  int64_t tx_count = 0;
  bool slash_burn = false;  // left out of the JSON when false
  friend bool operator==(const BurnBlockEntry&, const BurnBlockEntry&) = default;
};

struct BurnHistoryResult {
  std::vector<BurnBlockEntry> entries;  // written as [] when empty
  int64_t total_count = 0;
  int64_t total_pages = 0;
  int64_t page = 0;
  int64_t page_size = 0;
  double total_burned_zide = 0;
  double equiv_slash_burned_zide = 0;
  double fee_burned_zide = 0;
  void WriteJson(util::json::Writer* w) const;
};

inline constexpr std::string_view kDirectionIn = "in";
inline constexpr std::string_view kDirectionOut = "out";
inline constexpr std::string_view kDirectionReward = "reward";

struct TxHistoryEntry {
  uint64_t block_index = 0;
  std::string block_hash;
  std::string tx_hash;
  std::string type;
  std::string from;
  std::string to;
  uint64_t amount = 0;
  double amount_zide = 0;
  uint64_t fee = 0;
  double fee_zide = 0;
  int64_t timestamp = 0;
  std::string direction;  // "in", "out" or "reward"
  bool is_leader_reward = false;
  void WriteJson(util::json::Writer* w) const;
  friend bool operator==(const TxHistoryEntry&, const TxHistoryEntry&) = default;
};

struct TxHistoryPage {
  std::vector<TxHistoryEntry> entries;
  bool has_more = false;
};

struct TxDetail {
  Transaction transaction;
  uint64_t block_index = 0;
  std::string block_hash;
  int64_t block_time = 0;
  std::string miner_name;
  void WriteJson(util::json::Writer* w) const;
  friend bool operator==(const TxDetail&, const TxDetail&) = default;
};

struct AddressInfo {
  std::string address;
  uint64_t balance_zivi = 0;
  double balance_zide = 0;
  int64_t tx_count = 0;
  int64_t blocks_mined = 0;
  int64_t first_seen = 0;  // Unix seconds; 0 when no transaction
  int64_t last_seen = 0;
  uint64_t total_sent = 0;
  uint64_t total_received = 0;
  void WriteJson(util::json::Writer* w) const;
  friend bool operator==(const AddressInfo&, const AddressInfo&) = default;
};

inline constexpr std::string_view kSearchBlock = "block";
inline constexpr std::string_view kSearchTx = "tx";
inline constexpr std::string_view kSearchAddress = "address";

struct SearchResult {
  std::string type;  // "block", "tx" or "address"
  std::optional<Block> block;
  std::optional<TxDetail> tx;
  std::optional<AddressInfo> address;
  // "type", then whichever of "block", "tx", "address" is present.
  void WriteJson(util::json::Writer* w) const;
};

// Validator name -> credit level.
using CreditLevels = std::map<std::string, int64_t, std::less<>>;

}  // namespace zovuduv::core
