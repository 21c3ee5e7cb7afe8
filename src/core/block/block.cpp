/*
 * Computes a block's hash and Merkle root, checks a block against them, and converts blocks and
 * headers to and from JSON. Hashing works on a text built from selected fields, so the byte form
 * of that text is part of the ledger's rules. A new block gets its Merkle root at once, but its
 * hash must be computed after the remaining hashed fields are set. Encoding leaves out optional
 * fields that are zero or empty, and decoding starts from a default record, so a left-out field
 * reads back as its default. The null flags carry the one difference that defaults cannot express,
 * null against an empty list.
 */
#include "core/block/block.h"

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <utility>

#include "core/transaction/local_time.h"
#include "util/clock.h"
#include "util/format.h"
#include "util/json.h"
#include "util/sha256.h"
#include "util/strings.h"

namespace zovuduv::core {
namespace {

using util::AppendDecimal;

// Sorts views instead of strings, so neither the texts nor the caller's list are copied or moved;
// the views need `items` to stay alive during the call. For example {"b", "a", "b"} appends
// "a,b,b", and an empty list appends nothing.
void AppendSortedJoin(std::string* out, std::span<const std::string> items) {
  std::vector<std::string_view> sorted(items.begin(), items.end());
  std::sort(sorted.begin(), sorted.end());
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0) out->push_back(',');
    out->append(sorted[i]);
  }
}

// The flag counts only for an empty list: with entries present the list is written even if the
// flag is still set from the default record.
void WriteList(util::json::Writer* w, std::string_view key, const std::vector<std::string>& v,
               bool null_when_empty) {
  w->Key(key);
  if (v.empty() && null_when_empty) {
    w->Null();
  } else {
    w->StringList(v);
  }
}

// Leaving the key out loses nothing on a round trip, since the decoder leaves an absent string
// empty.
void WriteOptString(util::json::Writer* w, std::string_view key, const std::string& v) {
  if (v.empty()) return;
  w->Key(key);
  w->String(v);
}

void WriteOptList(util::json::Writer* w, std::string_view key, const std::vector<std::string>& v) {
  if (v.empty()) return;
  w->Key(key);
  w->StringList(v);
}

// A stated 0 and an absent key are the same to readers of this form; both decode to 0.
void WriteOptUint(util::json::Writer* w, std::string_view key, uint64_t v) {
  if (v == 0) return;
  w->Key(key);
  w->Uint(v);
}

// Only zero is skipped; a negative value is written.
void WriteOptInt(util::json::Writer* w, std::string_view key, int64_t v) {
  if (v == 0) return;
  w->Key(key);
  w->Int(v);
}

// Reads a list that keeps null apart from []: absent or null sets `*is_null`.
util::Result<> GetNullableStringList(const boost::json::object& o, std::string_view key,
                                     std::vector<std::string>* out, bool* is_null) {
  // if_contains gives a null pointer for an absent key, so that must be tested before asking
  // whether the value is null.
  const boost::json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) {
    out->clear();
    *is_null = true;
    return util::Ok();
  }
  // The flag is cleared only after the list was read, so on an error it keeps its former value.
  ZV_RETURN_IF_ERROR(util::json::GetStringList(o, key, out));
  *is_null = false;
  return util::Ok();
}

}  // namespace

std::string SortedJoin(std::span<const std::string> items) {
  std::string out;
  AppendSortedJoin(&out, items);
  return out;
}

// Two hex digests of 64 characters give a 128-character input; the order matters, so swapping left
// and right gives another hash.
std::string MerklePairHash(std::string_view left, std::string_view right) {
  std::string joined;
  joined.reserve(left.size() + right.size());
  joined.append(left);
  joined.append(right);
  return util::Sha256Hex(joined);
}

// For leaves a, b, c the first round gives H(a+b) and H(c+c), the second H(H(a+b)+H(c+c)), which
// is the root. Each round halves the count, rounding up, until one entry is left.
std::string MerkleRoot(std::span<const std::string> leaves) {
  if (leaves.empty()) return std::string(kEmptyMerkleRoot);
  std::vector<std::string> level(leaves.begin(), leaves.end());
  while (level.size() > 1) {
    std::vector<std::string> next;
    // Rounds up to make room for an unpaired last entry: 5 entries give 3 parents.
    next.reserve((level.size() + 1) / 2);
    for (size_t i = 0; i < level.size(); i += 2) {
      // Both choices are elements of `level`, so the reference binds without a copy. It stays
      // valid because `level` is replaced only after the inner loop.
      const std::string& right = i + 1 < level.size() ? level[i + 1] : level[i];
      next.push_back(MerklePairHash(level[i], right));
    }
    level = std::move(next);
  }
  // Exactly one entry is left here. A single leaf skips the loop and comes back unhashed. The
  // explicit move avoids a copy, as an element of a local vector is not moved out by itself.
  return std::move(level.front());
}

// Numbers go in as plain decimals with no separator: index 1 and timestamp 1700000000 start the
// text with "11700000000", directly followed by prev_hash. Changing the order, the number format
// or a tag changes the hash of blocks that already exist.
std::string Block::CalculateHash() const {
  std::string text;
  // Only a size hint to save reallocations; long attestation lists simply make the string grow.
  text.reserve(160 + miner_name.size() + validator_state_hash.size());
  AppendDecimal(&text, index);
  AppendDecimal(&text, timestamp);
  text += prev_hash;
  AppendDecimal(&text, nonce);
  text += merkle_root;
  AppendDecimal(&text, difficulty);
  text += miner_name;
  // Each of these two suffixes appears only when its field is set, so a block without them hashes
  // the bare seven-field text.
  if (is_empty) text += "empty";
  if (!validator_state_hash.empty()) {
    text += "vs:";
    text += validator_state_hash;
  }
  // At height 20967 the lists are ignored, at 20968 they count. From there on the tags are written
  // even for empty lists, which then add "pa:ac:".
  if (index >= kAttestationHashHeight) {
    text += "pa:";
    // Sorting makes the hash independent of the order in which the names were collected, so two
    // blocks that differ only in that order have the same hash.
    AppendSortedJoin(&text, prev_block_attestations);
    text += "ac:";
    AppendSortedJoin(&text, attestation_committee);
  }
  return util::Sha256Hex(text);
}

// Works from each transaction's stored hash, so those must be final before the root is taken.
std::string Block::CalculateMerkleRoot() const {
  std::vector<std::string> hashes;
  hashes.reserve(transactions.size());
  for (const Transaction& tx : transactions) hashes.push_back(tx.hash);
  return MerkleRoot(hashes);
}

// Recomputes on every call and keeps no result, so it also notices a field changed after the hash
// was set.
bool Block::IsValid() const { return CalculateHash() == hash; }

// The checks build on each other: the block hash covers the stated Merkle root, the root covers
// the list of transaction hashes, and each of those covers its transaction's content. The cheap
// block hash comes first, and the first failure ends the check.
util::Result<> CheckBlockContent(const Block& b) {
  if (!b.IsValid()) return util::Errorf("Block #%d: Hash passt nicht", b.index);
  if (b.merkle_root != b.CalculateMerkleRoot()) {
    return util::Errorf("Block #%d: Merkle-Root passt nicht", b.index);
  }
  // The root is built from the stated hashes, so each must come from its transaction: the
  // unsigned kinds (coinbase, payouts) carry nothing else that binds their amounts.
  for (const Transaction& tx : b.transactions) {
    if (tx.CalculateHash() != tx.hash) {
      // The view is cut, not the string; a stated hash shorter than 16 characters is shown whole,
      // since substr clamps the length.
      return util::Errorf("Block #%d: TX %s Hash passt nicht zum Inhalt", b.index,
                          std::string_view(tx.hash).substr(0, 16));
    }
  }
  return util::Ok();
}

// Copies the stated hash and roots without recomputing them, so a header is only as good as the
// block it was taken from.
BlockHeader Block::Header() const {
  BlockHeader h;
  h.index = index;
  h.timestamp = timestamp;
  h.prev_hash = prev_hash;
  h.hash = hash;
  h.nonce = nonce;
  h.difficulty = difficulty;
  h.miner_name = miner_name;
  h.miner_address = miner_address;
  h.merkle_root = merkle_root;
  h.state_hash = state_hash;
  // Derived here, because a block has no count field of its own.
  h.tx_count = static_cast<int64_t>(transactions.size());
  h.validators = validators;
  // Must travel with the list, or an empty list would change between null and [] in the header's
  // JSON.
  h.validators_null = validators_null;
  h.size = size;
  h.validator_state_hash = validator_state_hash;
  return h;
}

util::Result<std::string> Block::Serialize() const { return EncodeBlock(*this); }

std::string Block::FormattedTime() const { return FormatLocalDateTime(timestamp); }

// The strings and the transactions are taken by value and moved in, so a caller that moves its
// arguments pays for no copy.
Block NewBlock(uint64_t index, std::string prev_hash, std::vector<Transaction> transactions,
               std::string miner_name, int64_t difficulty, std::string miner_address) {
  Block b;
  b.index = index;
  b.timestamp = util::GetClock().UnixSeconds();
  b.prev_hash = std::move(prev_hash);
  b.miner_name = std::move(miner_name);
  b.difficulty = difficulty;
  b.miner_address = std::move(miner_address);
  // A default record would write its empty lists as null; clearing both flags makes a new block
  // write [] instead.
  b.validators_null = false;
  b.transactions = std::move(transactions);
  b.transactions_null = false;
  // Has to follow the move into b.transactions; taken earlier, it would be the root of an empty
  // list.
  b.merkle_root = b.CalculateMerkleRoot();
  return b;
}

// The order of the calls is the key order in the output. As this text is also the stored and the
// wire form, moving a call changes the bytes of every encoded block.
void WriteBlockJson(const Block& b, util::json::Writer* w) {
  w->BeginObject();
  w->Key("index");
  w->Uint(b.index);
  w->Key("timestamp");
  w->Int(b.timestamp);
  w->Key("prev_hash");
  w->String(b.prev_hash);
  w->Key("hash");
  w->String(b.hash);
  w->Key("nonce");
  w->Uint(b.nonce);
  w->Key("difficulty");
  w->Int(b.difficulty);
  w->Key("miner_name");
  w->String(b.miner_name);
  w->Key("miner_address");
  w->String(b.miner_address);
  WriteList(w, "validators", b.validators, b.validators_null);
  w->Key("transactions");
  // The same null rule as in WriteList, spelled out because the elements are objects and not
  // strings.
  if (b.transactions.empty() && b.transactions_null) {
    w->Null();
  } else {
    w->BeginArray();
    for (const Transaction& tx : b.transactions) WriteTransactionJson(tx, w);
    w->EndArray();
  }
  w->Key("merkle_root");
  w->String(b.merkle_root);
  w->Key("state_hash");
  w->String(b.state_hash);
  w->Key("size");
  w->Int(b.size);
  w->Key("mine_time");
  w->Double(b.mine_time);
  w->Key("pow_retries");
  w->Uint(b.pow_retries);
  // NaN compares unequal to 0, so it is not skipped as unset but reaches the writer, where it
  // counts as an error.
  if (b.miner_hash_rate != 0) {
    w->Key("miner_hash_rate");
    w->Double(b.miner_hash_rate);
  }
  WriteOptString(w, "supported_version", b.supported_version);
  WriteOptList(w, "prev_block_attestations", b.prev_block_attestations);
  WriteOptList(w, "attestation_committee", b.attestation_committee);
  WriteOptUint(w, "consensus_round", b.consensus_round);
  WriteOptUint(w, "consensus_slot", b.consensus_slot);
  WriteOptUint(w, "consensus_attempt", b.consensus_attempt);
  WriteOptString(w, "consensus_prev_hash", b.consensus_prev_hash);
  WriteOptString(w, "consensus_leader", b.consensus_leader);
  WriteOptString(w, "consensus_validator_set", b.consensus_validator_set);
  WriteOptString(w, "consensus_committee", b.consensus_committee);
  WriteOptString(w, "consensus_round_id", b.consensus_round_id);
  WriteOptList(w, "block_attestations", b.block_attestations);
  WriteOptInt(w, "quorum_required", b.quorum_required);
  WriteOptInt(w, "quorum_received", b.quorum_received);
  WriteOptList(w, "missed_proposers", b.missed_proposers);
  // False is never written; a reader gets it from the default when the key is absent.
  if (b.is_empty) {
    w->Key("is_empty");
    w->Bool(true);
  }
  WriteOptString(w, "validator_state_hash", b.validator_state_hash);
  w->EndObject();
}

util::Result<> EncodeBlockTo(const Block& b, std::string* out) {
  // A guess at the final size: 1024 for the block, and per transaction 256 plus its three long
  // texts. One transaction with lengths 100, 50 and 6 gives 1024 + 256 + 156 = 1436. A wrong guess
  // costs only a reallocation.
  size_t estimate = 1024;
  for (const Transaction& tx : b.transactions) {
    estimate += 256 + tx.signature.size() + tx.public_key.size() + tx.data.size();
  }
  out->clear();
  out->reserve(estimate);
  util::json::Writer w(out);
  WriteBlockJson(b, &w);
  // The writer gathers errors while WriteBlockJson runs, so this is the one place where they
  // surface. After a failure the text in `*out` must not be used.
  return w.status();
}

util::Result<std::string> EncodeBlock(const Block& b) {
  std::string out;
  ZV_RETURN_IF_ERROR(EncodeBlockTo(b, &out));
  return out;
}

// Stops at the first field that fails, so a caller gets either a complete block or an error. No
// hash is checked here; that is left to CheckBlockContent.
util::Result<Block> BlockFromJson(const boost::json::value& v, std::string_view field) {
  namespace json = util::json;
  Block b;
  const boost::json::object* o = nullptr;
  ZV_RETURN_IF_ERROR(json::Decode(v, field, &o));
  // JSON null gives a default block with both null flags set, not an error.
  if (o == nullptr) return b;  // null
  // Keys are looked up by name, so the order of these reads does not depend on the order in the
  // text. It only decides which error is reported when several fields are bad.
  ZV_RETURN_IF_ERROR(json::GetUint64(*o, "index", &b.index));
  ZV_RETURN_IF_ERROR(json::GetInt64(*o, "timestamp", &b.timestamp));
  ZV_RETURN_IF_ERROR(json::GetString(*o, "prev_hash", &b.prev_hash));
  ZV_RETURN_IF_ERROR(json::GetString(*o, "hash", &b.hash));
  ZV_RETURN_IF_ERROR(json::GetUint64(*o, "nonce", &b.nonce));
  ZV_RETURN_IF_ERROR(json::GetInt64(*o, "difficulty", &b.difficulty));
  ZV_RETURN_IF_ERROR(json::GetString(*o, "miner_name", &b.miner_name));
  ZV_RETURN_IF_ERROR(json::GetString(*o, "miner_address", &b.miner_address));
  ZV_RETURN_IF_ERROR(GetNullableStringList(*o, "validators", &b.validators, &b.validators_null));
  const boost::json::array* txs = nullptr;
  ZV_RETURN_IF_ERROR(json::GetArray(*o, "transactions", &txs));
  // Without an array the default transactions_null = true stands, and the block encodes as null
  // again. An empty array clears the flag and encodes as [].
  if (txs != nullptr) {
    b.transactions_null = false;
    b.transactions.reserve(txs->size());
    for (const boost::json::value& e : *txs) {
      // One bad transaction rejects the whole block.
      ZV_ASSIGN_OR_RETURN(Transaction tx, TransactionFromJson(e, "transactions"));
      b.transactions.push_back(std::move(tx));
    }
  }
  ZV_RETURN_IF_ERROR(json::GetString(*o, "merkle_root", &b.merkle_root));
  ZV_RETURN_IF_ERROR(json::GetString(*o, "state_hash", &b.state_hash));
  ZV_RETURN_IF_ERROR(json::GetInt64(*o, "size", &b.size));
  ZV_RETURN_IF_ERROR(json::GetDouble(*o, "mine_time", &b.mine_time));
  ZV_RETURN_IF_ERROR(json::GetUint64(*o, "pow_retries", &b.pow_retries));
  ZV_RETURN_IF_ERROR(json::GetDouble(*o, "miner_hash_rate", &b.miner_hash_rate));
  ZV_RETURN_IF_ERROR(json::GetString(*o, "supported_version", &b.supported_version));
  ZV_RETURN_IF_ERROR(
      json::GetStringList(*o, "prev_block_attestations", &b.prev_block_attestations));
  ZV_RETURN_IF_ERROR(json::GetStringList(*o, "attestation_committee", &b.attestation_committee));
  ZV_RETURN_IF_ERROR(json::GetUint64(*o, "consensus_round", &b.consensus_round));
  ZV_RETURN_IF_ERROR(json::GetUint64(*o, "consensus_slot", &b.consensus_slot));
  ZV_RETURN_IF_ERROR(json::GetUint64(*o, "consensus_attempt", &b.consensus_attempt));
  ZV_RETURN_IF_ERROR(json::GetString(*o, "consensus_prev_hash", &b.consensus_prev_hash));
  ZV_RETURN_IF_ERROR(json::GetString(*o, "consensus_leader", &b.consensus_leader));
  ZV_RETURN_IF_ERROR(json::GetString(*o, "consensus_validator_set", &b.consensus_validator_set));
  ZV_RETURN_IF_ERROR(json::GetString(*o, "consensus_committee", &b.consensus_committee));
  ZV_RETURN_IF_ERROR(json::GetString(*o, "consensus_round_id", &b.consensus_round_id));
  ZV_RETURN_IF_ERROR(json::GetStringList(*o, "block_attestations", &b.block_attestations));
  ZV_RETURN_IF_ERROR(json::GetInt64(*o, "quorum_required", &b.quorum_required));
  ZV_RETURN_IF_ERROR(json::GetInt64(*o, "quorum_received", &b.quorum_received));
  ZV_RETURN_IF_ERROR(json::GetStringList(*o, "missed_proposers", &b.missed_proposers));
  ZV_RETURN_IF_ERROR(json::GetBool(*o, "is_empty", &b.is_empty));
  ZV_RETURN_IF_ERROR(json::GetString(*o, "validator_state_hash", &b.validator_state_hash));
  return b;
}

// The parsed tree lives only during this call; the block holds its own strings and does not point
// into it.
util::Result<Block> DecodeBlock(std::string_view json) {
  ZV_ASSIGN_OR_RETURN(boost::json::value v, util::json::Parse(json));
  return BlockFromJson(v);
}

// Carries tx_count in place of the transactions and none of the consensus fields, so a full block
// cannot be rebuilt from it.
void WriteHeaderJson(const BlockHeader& h, util::json::Writer* w) {
  w->BeginObject();
  w->Key("index");
  w->Uint(h.index);
  w->Key("timestamp");
  w->Int(h.timestamp);
  w->Key("prev_hash");
  w->String(h.prev_hash);
  w->Key("hash");
  w->String(h.hash);
  w->Key("nonce");
  w->Uint(h.nonce);
  w->Key("difficulty");
  w->Int(h.difficulty);
  w->Key("miner_name");
  w->String(h.miner_name);
  w->Key("miner_address");
  w->String(h.miner_address);
  w->Key("merkle_root");
  w->String(h.merkle_root);
  w->Key("state_hash");
  w->String(h.state_hash);
  w->Key("tx_count");
  w->Int(h.tx_count);
  WriteList(w, "validators", h.validators, h.validators_null);
  w->Key("size");
  w->Int(h.size);
  WriteOptString(w, "validator_state_hash", h.validator_state_hash);
  w->EndObject();
}

// Returns a plain string because a header has no floating-point field, and NaN or infinite numbers
// are the only stated cause of an encoding error.
std::string EncodeHeader(const BlockHeader& h) {
  std::string out;
  util::json::Writer w(&out);
  WriteHeaderJson(h, &w);
  return out;
}

// Follows the same rules as BlockFromJson: null gives a default header and the first bad field
// ends the read. tx_count is taken as stated, since there is no transaction list to count.
util::Result<BlockHeader> HeaderFromJson(const boost::json::value& v, std::string_view field) {
  namespace json = util::json;
  BlockHeader h;
  const boost::json::object* o = nullptr;
  ZV_RETURN_IF_ERROR(json::Decode(v, field, &o));
  if (o == nullptr) return h;  // null
  ZV_RETURN_IF_ERROR(json::GetUint64(*o, "index", &h.index));
  ZV_RETURN_IF_ERROR(json::GetInt64(*o, "timestamp", &h.timestamp));
  ZV_RETURN_IF_ERROR(json::GetString(*o, "prev_hash", &h.prev_hash));
  ZV_RETURN_IF_ERROR(json::GetString(*o, "hash", &h.hash));
  ZV_RETURN_IF_ERROR(json::GetUint64(*o, "nonce", &h.nonce));
  ZV_RETURN_IF_ERROR(json::GetInt64(*o, "difficulty", &h.difficulty));
  ZV_RETURN_IF_ERROR(json::GetString(*o, "miner_name", &h.miner_name));
  ZV_RETURN_IF_ERROR(json::GetString(*o, "miner_address", &h.miner_address));
  ZV_RETURN_IF_ERROR(json::GetString(*o, "merkle_root", &h.merkle_root));
  ZV_RETURN_IF_ERROR(json::GetString(*o, "state_hash", &h.state_hash));
  ZV_RETURN_IF_ERROR(json::GetInt64(*o, "tx_count", &h.tx_count));
  ZV_RETURN_IF_ERROR(GetNullableStringList(*o, "validators", &h.validators, &h.validators_null));
  ZV_RETURN_IF_ERROR(json::GetInt64(*o, "size", &h.size));
  ZV_RETURN_IF_ERROR(json::GetString(*o, "validator_state_hash", &h.validator_state_hash));
  return h;
}

util::Result<BlockHeader> DecodeHeader(std::string_view json) {
  ZV_ASSIGN_OR_RETURN(boost::json::value v, util::json::Parse(json));
  return HeaderFromJson(v);
}

}  // namespace zovuduv::core
