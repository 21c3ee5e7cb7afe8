// The ledger block, its hash, its Merkle root and its header form.
//
// The JSON form (EncodeBlock) is at once the stored, the wire and the API form of a block.
// Blocks are plain values: whoever builds one owns it until it is handed to the chain; once
// its hash is fixed only `state_hash` (filled by acceptance when empty) and
// `block_attestations` may change, and neither enters the hash.
//
// Thread-safety: no lock; concurrent reads are safe.
// Errors: decoding fails with the JSON reader's texts; encoding fails only for a NaN or
// infinite `mine_time` / `miner_hash_rate`.
#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/transaction/transaction.h"
#include "util/result.h"

namespace zovuduv::util::json {
class Writer;
}  // namespace zovuduv::util::json

namespace zovuduv::core {

// From this height on the attestation lists enter the block hash.
inline constexpr uint64_t kAttestationHashHeight = 20968;

// The Merkle root of a block without transactions: SHA-256 of "empty".
inline constexpr std::string_view kEmptyMerkleRoot =
    "2e1cfa82b035c26cbbbdae632cea070514eb8b773f616aaeaf668e2f0be8f10d";

// Go tells a nil list (JSON null) from an empty one ([]). The records keep that difference in
// a `*_null` flag so that a decoded block re-encodes to the same bytes: an empty list whose
// flag is set is written as null; a non-empty list is always written as a list. A default
// record has its flags set (Go's zero value); NewBlock and the genesis block clear them.
struct BlockHeader {
  uint64_t index = 0;
  int64_t timestamp = 0;
  std::string prev_hash;
  std::string hash;
  uint64_t nonce = 0;
  int64_t difficulty = 0;
  std::string miner_name;
  std::string miner_address;
  std::string merkle_root;
  std::string state_hash;
  int64_t tx_count = 0;
  std::vector<std::string> validators;
  bool validators_null = true;
  int64_t size = 0;
  std::string validator_state_hash;  // optional

  friend bool operator==(const BlockHeader&, const BlockHeader&) = default;
};

struct Block {
  uint64_t index = 0;     // height; 0 for the genesis block
  int64_t timestamp = 0;  // Unix seconds
  std::string prev_hash;  // the previous block's hash
  std::string hash;       // CalculateHash() once all hashed fields are final
  uint64_t nonce = 0;     // 0 in every block the system builds
  int64_t difficulty = 0;
  std::string miner_name;
  std::string miner_address;
  std::vector<std::string> validators;  // the slot committee's names
  bool validators_null = true;
  std::vector<Transaction> transactions;
  bool transactions_null = true;
  std::string merkle_root;
  std::string state_hash;  // ledger state hash after the block
  int64_t size = 0;        // carried as received
  double mine_time = 0;    // seconds the producer spent building the block
  uint64_t pow_retries = 0;
  // The fields below are left out of the JSON when zero or empty.
  double miner_hash_rate = 0;
  std::string supported_version;  // e.g. "0.30.22"
  std::vector<std::string> prev_block_attestations;
  std::vector<std::string> attestation_committee;
  uint64_t consensus_round = 0;
  uint64_t consensus_slot = 0;
  uint64_t consensus_attempt = 0;
  std::string consensus_prev_hash;
  std::string consensus_leader;
  std::string consensus_validator_set;  // hash of the round's validator name set
  std::string consensus_committee;      // hash of the round's committee name set
  std::string consensus_round_id;
  std::vector<std::string> block_attestations;
  int64_t quorum_required = 0;
  int64_t quorum_received = 0;
  std::vector<std::string> missed_proposers;
  bool is_empty = false;
  std::string validator_state_hash;

  // SHA-256 (lower-case hex) of index, timestamp, prev_hash, nonce, merkle_root, difficulty
  // and miner_name run together ("%d%d%s%d%s%d%s"), followed by a suffix: "empty" when
  // is_empty, "vs:" + validator_state_hash when that is set, and from kAttestationHashHeight
  // on "pa:" + SortedJoin(prev_block_attestations) + "ac:" + SortedJoin(attestation_committee).
  // No other field enters the hash. Does not change the block.
  std::string CalculateHash() const;
  // MerkleRoot() of the transactions' stored hashes, in block order.
  std::string CalculateMerkleRoot() const;
  // CalculateHash() equals `hash` exactly (case matters).
  bool IsValid() const;
  BlockHeader Header() const;
  // EncodeBlock(*this).
  util::Result<std::string> Serialize() const;
  // `timestamp` in local time, e.g. "2026-04-26 16:10:00".
  std::string FormattedTime() const;

  friend bool operator==(const Block&, const Block&) = default;
};

// A block stamped with the project clock's current second: nonce 0, an empty validator list,
// the given transactions and their Merkle root; `hash` stays empty for the caller to set once
// the remaining fields are filled.
Block NewBlock(uint64_t index, std::string prev_hash, std::vector<Transaction> transactions,
               std::string miner_name, int64_t difficulty, std::string miner_address);

// Whether a block from outside is what its hash claims: the block hash recomputes, the stated
// Merkle root is the root of its transactions' hashes and every transaction's hash recomputes
// from its content, signed kind or not. Only hashed content is proven (a transaction's hash
// leaves out its data, key and signature). Errors name the block and the first failing
// part: "Block #%d: Hash passt nicht", "Block #%d: Merkle-Root passt nicht", "Block #%d: TX
// %s Hash passt nicht zum Inhalt" (the first 16 characters of the stated hash).
util::Result<> CheckBlockContent(const Block& b);

// The strings sorted ascending by bytes (duplicates kept) and joined with ","; "" when empty.
// The list itself is not reordered.
std::string SortedJoin(std::span<const std::string> items);

// Lower-case hex SHA-256 of `left` followed by `right` (the texts, not their decoded bytes).
std::string MerklePairHash(std::string_view left, std::string_view right);
// The Merkle root over `leaves`: kEmptyMerkleRoot for none, the leaf itself for one; otherwise
// pairs are hashed level by level from the left, a last unpaired entry with itself.
std::string MerkleRoot(std::span<const std::string> leaves);

// JSON form, compact, keys in the record's field order. `validators` and `transactions` are
// always written; the optional fields only when set. Errors land in the writer's status().
void WriteBlockJson(const Block& b, util::json::Writer* w);
util::Result<std::string> EncodeBlock(const Block& b);
// The same into `*out`, replacing what it held and keeping its capacity, so that a caller
// encoding block after block reuses one buffer instead of fresh memory for each block.
util::Result<> EncodeBlockTo(const Block& b, std::string* out);
// Reads the JSON form: unknown keys are ignored, absent or null keys leave fields empty,
// integers must be exact and in range.
util::Result<Block> DecodeBlock(std::string_view json);
util::Result<Block> BlockFromJson(const boost::json::value& v, std::string_view field = "block");

// Header JSON: index, timestamp, prev_hash, hash, nonce, difficulty, miner_name,
// miner_address, merkle_root, state_hash, tx_count, validators, size, validator_state_hash
// (left out when empty).
void WriteHeaderJson(const BlockHeader& h, util::json::Writer* w);
std::string EncodeHeader(const BlockHeader& h);
util::Result<BlockHeader> DecodeHeader(std::string_view json);
util::Result<BlockHeader> HeaderFromJson(const boost::json::value& v,
                                         std::string_view field = "header");

}  // namespace zovuduv::core
