// The wire records of the node protocol "/zovuduv/1.1.0": the `Message` envelope and one
// typed record per payload.
//
// A message travels as one line: the compact JSON of the envelope followed by "\n". Every
// record writes its keys in its listed order; keys marked "omitted when empty" are left out
// when their value is 0, "", false or an empty list. A list that is not marked so is written
// as null when empty (the zero value of the original encoder).
//
// Decoding is lenient in shape and strict in kind: unknown keys are ignored, missing keys and
// null read as zero, null and [] read alike as an empty list; an unsigned field refuses
// floats and negative numbers, and 64-bit integers are kept exact.
//
// Thread-safety: records are plain values; the functions are pure.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/block/block.h"
#include "core/merkle/merkle.h"
#include "core/transaction/transaction.h"
#include "util/json.h"
#include "util/result.h"

namespace zovuduv::network {

inline constexpr std::string_view kProtocolId = "/zovuduv/1.1.0";

// The message types.
namespace msg {
inline constexpr std::string_view kHandshake = "handshake";
inline constexpr std::string_view kNewBlock = "new_block";
inline constexpr std::string_view kNewTransaction = "new_transaction";
inline constexpr std::string_view kRequestChain = "request_chain";
inline constexpr std::string_view kResponseChain = "response_chain";
inline constexpr std::string_view kRequestBlocks = "request_blocks";
inline constexpr std::string_view kResponseBlocks = "response_blocks";
inline constexpr std::string_view kRoleAnnounce = "role_announce";
inline constexpr std::string_view kValidatorAnnounce = "validator_announce";
inline constexpr std::string_view kPing = "ping";
inline constexpr std::string_view kPong = "pong";
inline constexpr std::string_view kNotification = "notification";
inline constexpr std::string_view kUpdateProposal = "update_proposal";
inline constexpr std::string_view kUpdateTrigger = "update_trigger";
inline constexpr std::string_view kLeaderElection = "leader_election";
inline constexpr std::string_view kPreCommit = "pre_commit";
inline constexpr std::string_view kBlockProposal = "block_proposal";
inline constexpr std::string_view kBlockAttestation = "block_attestation";
inline constexpr std::string_view kBondRequest = "bond_request";
inline constexpr std::string_view kGovProposal = "gov_proposal";
inline constexpr std::string_view kGovVote = "gov_vote";
inline constexpr std::string_view kGovSync = "gov_sync";
inline constexpr std::string_view kPeerList = "peer_list";
inline constexpr std::string_view kMiningPrep = "mining_prep";
inline constexpr std::string_view kMiningStandby = "mining_standby";
inline constexpr std::string_view kGetHeaders = "get_headers";
inline constexpr std::string_view kHeaders = "headers";
inline constexpr std::string_view kGetMerkleProof = "get_merkle_proof";
inline constexpr std::string_view kMerkleProof = "merkle_proof";
}  // namespace msg

// Each payload record: `Write` appends its JSON; `FromJson` reads a parsed value (null gives
// the zero record; anything but an object or null is an error).
#define ZV_NETWORK_RECORD(T)                                    \
  void Write(util::json::Writer* w) const;                      \
  static util::Result<T> FromJson(const boost::json::value& v); \
  friend bool operator==(const T&, const T&) = default

struct BlockPayload {
  core::Block block;
  ZV_NETWORK_RECORD(BlockPayload);
};

struct TransactionPayload {
  core::Transaction transaction;
  ZV_NETWORK_RECORD(TransactionPayload);
};

struct ChainPayload {
  std::vector<core::Block> blocks;
  ZV_NETWORK_RECORD(ChainPayload);
};

// The proposal record belongs to the updater; it travels here as its own JSON text.
struct UpdateProposalPayload {
  std::string proposal_json;  // one JSON value; empty means null
  ZV_NETWORK_RECORD(UpdateProposalPayload);
};

struct HeadersPayload {
  std::vector<core::BlockHeader> headers;
  ZV_NETWORK_RECORD(HeadersPayload);
};

struct RequestBlocksPayload {
  uint64_t from_height = 0;
  int64_t max_blocks = 0;  // omitted when empty
  ZV_NETWORK_RECORD(RequestBlocksPayload);
};

struct GetHeadersPayload {
  uint64_t from_height = 0;
  int64_t max_headers = 0;
  ZV_NETWORK_RECORD(GetHeadersPayload);
};

struct GetMerkleProofPayload {
  uint64_t block_index = 0;
  std::string tx_hash;
  ZV_NETWORK_RECORD(GetMerkleProofPayload);
};

struct MerkleProofPayload {
  uint64_t block_index = 0;
  std::string tx_hash;
  std::string merkle_root;
  std::vector<core::MerkleProofNode> proof;
  bool found = false;
  ZV_NETWORK_RECORD(MerkleProofPayload);
};

struct PingPayload {
  int64_t sent_unix_ms = 0;  // omitted when empty
  ZV_NETWORK_RECORD(PingPayload);
};

struct PongPayload {
  int64_t ping_sent_unix_ms = 0;  // omitted when empty
  ZV_NETWORK_RECORD(PongPayload);
};

struct PeerExchangeEntry {
  std::string node_name;  // omitted when empty
  std::string peer_id;
  std::vector<std::string> addrs;
  uint64_t height = 0;  // omitted when empty
  ZV_NETWORK_RECORD(PeerExchangeEntry);
};

struct PeerExchangePayload {
  std::vector<PeerExchangeEntry> peers;
  ZV_NETWORK_RECORD(PeerExchangePayload);
};

struct SiblingNodeInfo {
  std::string name;
  std::string display_name;  // omitted when empty
  std::string role;
  std::string address;
  bool is_mining = false;
  std::string version;        // omitted when empty
  uint64_t chain_height = 0;  // omitted when empty
  ZV_NETWORK_RECORD(SiblingNodeInfo);
};

struct HandshakePayload {
  std::string node_name;
  std::string display_name;  // omitted when empty
  std::string role;
  std::string address;
  uint64_t chain_height = 0;
  std::string version;
  bool bootstrap_candidate = false;            // omitted when false
  bool premium_qualified = false;              // omitted when false
  std::string last_block_hash;                 // omitted when empty
  std::string genesis_hash;                    // omitted when empty
  std::string public_key;                      // omitted when empty
  std::vector<SiblingNodeInfo> sibling_nodes;  // omitted when empty
  std::vector<SiblingNodeInfo> known_nodes;    // omitted when empty
  std::string signature;                       // omitted when empty
  ZV_NETWORK_RECORD(HandshakePayload);
};

struct RoleAnnouncePayload {
  std::string node_name;
  std::string role;
  std::string address;
  ZV_NETWORK_RECORD(RoleAnnouncePayload);
};

struct ValidatorAnnouncePayload {
  std::string node_name;
  std::string display_name;  // omitted when empty
  std::string address;
  std::string role;
  bool is_mining = false;
  std::string version;               // omitted when empty
  bool bootstrap_candidate = false;  // omitted when false
  bool premium_qualified = false;    // omitted when false
  std::string public_key;            // omitted when empty
  // Over the announcement's fields and the sender's peer identity, by `public_key`; omitted
  // when empty (an unsigned announcement is not taken).
  std::string signature;
  ZV_NETWORK_RECORD(ValidatorAnnouncePayload);
};

struct NotificationPayload {
  std::string id;
  std::string level;
  std::string category;
  std::string title;
  std::string message;
  std::string source;
  int64_t timestamp = 0;
  std::string version;
  std::string demotion_address;  // omitted when empty
  uint64_t demotion_until = 0;   // omitted when empty
  ZV_NETWORK_RECORD(NotificationPayload);
};

struct UpdateTriggerPayload {
  std::string proposal_version;
  std::string triggered_by;
  int64_t timestamp = 0;
  ZV_NETWORK_RECORD(UpdateTriggerPayload);
};

struct BondRequestPayload {
  std::string candidate_address;
  std::string candidate_name;
  uint64_t amount_needed = 0;
  int64_t timestamp = 0;
  std::string message;  // omitted when empty
  ZV_NETWORK_RECORD(BondRequestPayload);
};

struct GovProposalPayload {
  std::string id;
  std::string type;
  std::string title;
  std::string description;
  std::string proposer;
  std::string proposer_addr;
  int64_t created_at = 0;
  int64_t ends_at = 0;
  std::string param_key;    // omitted when empty
  std::string param_value;  // omitted when empty
  std::string param_old;    // omitted when empty
  ZV_NETWORK_RECORD(GovProposalPayload);
};

struct GovVotePayload {
  std::string proposal_id;
  std::string validator;
  std::string address;
  bool choice = false;
  uint64_t weight = 0;
  int64_t timestamp = 0;
  std::string public_key;  // omitted when empty
  std::string signature;   // omitted when empty
  ZV_NETWORK_RECORD(GovVotePayload);
};

struct GovSyncPayload {
  std::vector<GovProposalPayload> proposals;
  std::vector<GovVotePayload> votes;
  ZV_NETWORK_RECORD(GovSyncPayload);
};

// Every field after `block` is omitted when empty.
struct BlockProposalPayload {
  core::Block block;
  uint64_t slot = 0;
  uint64_t attempt = 0;
  std::string round_id;
  std::string leader;
  std::string validator_set_hash;
  std::string committee_hash;
  int64_t slot_start = 0;
  int64_t slot_end = 0;
  int64_t attempt_start = 0;
  int64_t attempt_deadline = 0;
  std::string signature;
  std::string public_key;
  int64_t hop = 0;
  ZV_NETWORK_RECORD(BlockProposalPayload);
};

struct BlockAttestationPayload {
  std::string block_hash;
  uint64_t block_index = 0;
  std::string prev_hash;  // omitted when empty
  uint64_t slot = 0;      // omitted when empty
  uint64_t attempt = 0;   // omitted when empty
  std::string round_id;   // this and the next three omitted when empty
  std::string leader;
  std::string validator_set_hash;
  std::string committee_hash;
  std::string validator_name;
  std::string validator_address;
  std::string signature;
  std::string public_key;
  int64_t hop = 0;  // omitted when empty
  ZV_NETWORK_RECORD(BlockAttestationPayload);
};

struct PreCommitPayload {
  std::string leader;
  uint64_t round = 0;
  uint64_t slot = 0;
  uint64_t attempt = 0;
  std::string round_id;  // this and the next two omitted when empty
  std::string validator_set_hash;
  std::string committee_hash;
  uint64_t chain_height = 0;
  std::string last_block_hash;   // omitted when empty
  int64_t attempt_start = 0;     // omitted when empty
  int64_t attempt_deadline = 0;  // omitted when empty
  int64_t hop = 0;               // omitted when empty
  ZV_NETWORK_RECORD(PreCommitPayload);
};

struct LeaderPayload {
  std::string leader;
  std::string leader_address;  // omitted when empty
  std::vector<std::string> validators;
  std::vector<std::string> validator_addresses;  // this and the next two omitted when empty
  std::vector<std::string> committee;
  std::vector<std::string> committee_addresses;
  uint64_t round = 0;
  uint64_t slot = 0;
  uint64_t attempt = 0;
  std::string round_id;  // this and the next two omitted when empty
  std::string validator_set_hash;
  std::string committee_hash;
  uint64_t chain_height = 0;
  std::string last_block_hash;
  std::string seed;
  int64_t slot_start = 0;  // this and the next three omitted when empty
  int64_t slot_end = 0;
  int64_t attempt_start = 0;
  int64_t attempt_deadline = 0;
  int64_t hop = 0;  // omitted when empty
  ZV_NETWORK_RECORD(LeaderPayload);
};

struct MiningPrepPayload {
  std::string leader_name;
  uint64_t for_round = 0;
  uint64_t slot = 0;
  uint64_t block_height = 0;
  int64_t attempt_slot = 0;
  int64_t activates_at = 0;
  int64_t deadline_at = 0;                         // omitted when empty
  std::vector<std::string> attestation_committee;  // omitted when empty
  std::string validator_set_hash;                  // omitted when empty
  std::string committee_hash;                      // omitted when empty
  ZV_NETWORK_RECORD(MiningPrepPayload);
};

#undef ZV_NETWORK_RECORD

// The compact JSON of one record.
template <typename T>
util::Result<std::string> EncodePayload(const T& payload) {
  std::string out;
  util::json::Writer w(&out);
  payload.Write(&w);
  ZV_RETURN_IF_ERROR(w.status());
  return out;
}

// Whether the payload of `type` is a block list (ChainPayload).
bool IsBlockListType(std::string_view type);

// The envelope. `payload` holds the payload's JSON text for sending ("" writes null); a
// decoded message holds the parsed value in `parsed_payload` instead, which `PayloadAs`
// reads and which is written back verbatim when the message is passed on. A block list read
// as its line arrived (BlockListSink) holds its blocks, or why one failed to decode, in
// `streamed_blocks`, and the list is empty in `parsed_payload`.
struct Message {
  std::string type;
  std::string sender_name;
  std::string sender_id;
  std::string sender_role;  // always written
  std::string payload;
  uint64_t chain_height = 0;    // always written
  std::string last_block_hash;  // omitted when empty
  std::shared_ptr<const boost::json::value> parsed_payload;
  std::shared_ptr<const util::Result<ChainPayload>> streamed_blocks;

  // Decodes the payload into record T (a null payload gives the zero record).
  template <typename T>
  util::Result<T> PayloadAs() const {
    if constexpr (std::is_same_v<T, ChainPayload>) {
      if (streamed_blocks) return *streamed_blocks;
    }
    if (parsed_payload) return T::FromJson(*parsed_payload);
    if (payload.empty()) return T::FromJson(boost::json::value());
    ZV_ASSIGN_OR_RETURN(auto v, util::json::Parse(payload));
    return T::FromJson(v);
  }
  // PayloadAs<ChainPayload>, without copying blocks that were read as the line arrived.
  util::Result<std::shared_ptr<const ChainPayload>> BlockList() const;
};

// Decodes the blocks of a block-list line as each block's text closes, for a
// util::json::StreamParser (TakeElements(BlockListSink::Path(), &sink)), so that a batch of
// many megabytes is never held as one tree and its decoding overlaps its arrival. Clear before
// each line; Attach gives a message decoded from a line that parsed its blocks. What a line
// that fails hands out is never attached: its blocks reach nobody.
class BlockListSink final : public util::json::ElementSink {
 public:
  static const std::vector<std::string>& Path();

  void Clear();
  // Moves the blocks taken from `m`'s line into it (when its type is a block list).
  void Attach(Message* m);

  void TopString(std::string_view key, std::string_view value) override;
  void Start() override;
  bool Take() override;
  void Element(const boost::json::value& element) override;

 private:
  std::string type_;
  bool taken_ = false;
  std::vector<core::Block> blocks_;
  std::optional<util::Error> error_;  // of the first block that failed; the rest are skipped
};

// Appends the envelope's compact JSON (no newline). With `payload_at`, a payload held as text
// is left out and `*payload_at` set to the offset in `*out` where its text belongs, so that a
// payload of megabytes can be sent as it is instead of copied into the line; otherwise (and
// for a payload not held as text) `*payload_at` is std::string::npos.
util::Result<> EncodeMessage(const Message& m, std::string* out, size_t* payload_at = nullptr);
// The whole line: the JSON and "\n".
util::Result<std::string> EncodeLine(const Message& m);
// Reads one envelope (the line without its newline).
util::Result<Message> DecodeMessage(std::string_view line);
// Reads one envelope from its parsed line (DecodeMessage of the line is this of its value).
util::Result<Message> DecodeParsedMessage(boost::json::value line);

}  // namespace zovuduv::network
