/*
 * Turns the messages nodes exchange into JSON and back: an envelope with type, sender and chain
 * position around a payload whose shape depends on the type. A payload's Write uses Out and its
 * FromJson uses In, so a key has to be spelled the same in both, and the order of calls in Write
 * is the order in the text. Decoding reads the envelope and keeps the payload as a parsed tree for
 * a later typed read. Block lists can take a shorter path: BlockListSink collects blocks during
 * parsing and Attach hands them to the message, where BlockList and EncodeMessage pick them up.
 */
#include "network/messages.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "util/format.h"

namespace zovuduv::network {
namespace {

namespace json = util::json;
using boost::json::object;
using boost::json::value;

// Field writer: one call per key, in the record's order.
class Out {
 public:
  // The constructor opens the JSON object and the destructor closes it, so the text is complete
  // only once the Out has gone out of scope.
  explicit Out(json::Writer* w) : w_(w) { w_->BeginObject(); }
  ~Out() { w_->EndObject(); }
  // A copy would close the same object a second time.
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;

  void Str(std::string_view k, std::string_view v) {
    w_->Key(k);
    w_->String(v);
  }
  // The Opt writers drop the key when the value is empty, zero or false. The text then no longer
  // tells an unset field from one set to that value, so a field where the difference counts needs
  // the plain writer.
  void StrOpt(std::string_view k, std::string_view v) {
    if (!v.empty()) Str(k, v);
  }
  void Uint(std::string_view k, uint64_t v) {
    w_->Key(k);
    w_->Uint(v);
  }
  void UintOpt(std::string_view k, uint64_t v) {
    if (v != 0) Uint(k, v);
  }
  void Int(std::string_view k, int64_t v) {
    w_->Key(k);
    w_->Int(v);
  }
  void IntOpt(std::string_view k, int64_t v) {
    if (v != 0) Int(k, v);
  }
  void Bool(std::string_view k, bool v) {
    w_->Key(k);
    w_->Bool(v);
  }
  void BoolOpt(std::string_view k, bool v) {
    if (v) Bool(k, v);
  }
  void Strings(std::string_view k, const std::vector<std::string>& v) {
    w_->Key(k);
    // An empty list becomes null and not [], which is also how Go's encoding/json writes a nil
    // slice. StringsOpt leaves out the key as well.
    if (v.empty()) {
      w_->Null();
    } else {
      w_->StringList(v);
    }
  }
  void StringsOpt(std::string_view k, const std::vector<std::string>& v) {
    if (!v.empty()) Strings(k, v);
  }
  // Calls write_one once per item, and that call has to write exactly one JSON value. Empty lists
  // become null, as in Strings.
  template <typename T, typename F>
  void List(std::string_view k, const std::vector<T>& v, F write_one) {
    w_->Key(k);
    if (v.empty()) {
      w_->Null();
      return;
    }
    w_->BeginArray();
    for (const T& item : v) write_one(item, w_);
    w_->EndArray();
  }
  template <typename T>
  void Records(std::string_view k, const std::vector<T>& v) {
    List(k, v, [](const T& item, json::Writer* w) { item.Write(w); });
  }
  template <typename T>
  void RecordsOpt(std::string_view k, const std::vector<T>& v) {
    if (!v.empty()) Records(k, v);
  }
  // Writes the key and hands out the writer for a value Out has no method for. The caller must
  // write one value before the next field, or the key stays without one.
  json::Writer* raw(std::string_view k) {
    w_->Key(k);
    return w_;
  }

 private:
  json::Writer* w_;
};

// Field reader: keeps the first error, so a record reads all its fields in a row.
class In {
 public:
  // Keeps a reference, so the parsed object has to outlive the reader.
  explicit In(const object& o) : o_(o) {}

  // The scalar readers still run after an earlier error, but Run drops their result. List and
  // Record stop at once, which saves decoding elements of a record that is already lost.
  void Str(std::string_view k, std::string* v) { Run(json::GetString(o_, k, v)); }
  void Uint(std::string_view k, uint64_t* v) { Run(json::GetUint64(o_, k, v)); }
  void Int(std::string_view k, int64_t* v) { Run(json::GetInt64(o_, k, v)); }
  void Bool(std::string_view k, bool* v) { Run(json::GetBool(o_, k, v)); }
  void Strings(std::string_view k, std::vector<std::string>* v) {
    Run(json::GetStringList(o_, k, v));
  }
  // Each element of the list under `k` through `read_one(value) -> Result<T>`.
  template <typename T, typename F>
  void List(std::string_view k, std::vector<T>* v, F read_one) {
    if (!status_.ok()) return;
    const boost::json::array* arr = nullptr;
    Run(json::GetArray(o_, k, &arr));
    // When no array was handed back and there is no error, the vector keeps what it held.
    if (!status_.ok() || arr == nullptr) return;
    v->clear();
    v->reserve(arr->size());
    for (const value& item : *arr) {
      auto r = read_one(item);
      if (!r.ok()) {
        // Elements read so far stay in the vector, but Done then returns the error and the
        // half-filled record does not reach the caller.
        status_ = r.error();
        return;
      }
      v->push_back(std::move(r).value());
    }
  }
  template <typename T>
  void Records(std::string_view k, std::vector<T>* v) {
    List(k, v, [](const value& item) { return T::FromJson(item); });
  }
  template <typename T, typename F>
  void Record(std::string_view k, T* v, F read) {
    // A missing key and an explicit null both leave *v at its default, without an error. This is
    // what makes the null written for an empty proof or proposal readable again.
    if (!status_.ok()) return;
    auto it = o_.find(k);
    if (it == o_.end() || it->value().is_null()) return;
    auto r = read(it->value());
    if (!r.ok()) {
      status_ = r.error();
      return;
    }
    *v = std::move(r).value();
  }

  template <typename T>
  util::Result<T> Done(T record) {
    // The single place where a collected error comes out, so a FromJson has to end here for its
    // field errors to count.
    if (!status_.ok()) return status_.error();
    return record;
  }

 private:
  void Run(util::Result<> r) {
    // With two bad fields the one read first is reported, so the order of the reads decides the
    // error text.
    if (status_.ok() && !r.ok()) status_ = std::move(r);
  }
  const object& o_;
  util::Result<> status_;
};

// The object behind a payload value; null reads as an empty object.
util::Result<const object*> AsObject(const value& v, std::string_view what) {
  // Static, because the returned pointer has to stay valid after the call.
  static const object kEmpty;
  if (v.is_null()) return &kEmpty;
  if (!v.is_object()) {
    // The wording follows Go's JSON errors but tells just arrays from the rest. A number in place
    // of a PingPayload gives "json: cannot unmarshal non-object into Go value of type
    // network.PingPayload".
    return util::Errorf("json: cannot unmarshal %s into Go value of type network.%s",
                        v.is_array() ? "array" : "non-object", what);
  }
  return &v.as_object();
}

// Opens T::FromJson and leaves its body open. The lines up to ZV_READ_END are ordinary statements
// that see the raw object as o, the record being filled as r and the reader as in.
#define ZV_READ_BEGIN(T)                                   \
  util::Result<T> T::FromJson(const value& v) {            \
    ZV_ASSIGN_OR_RETURN(const object* o, AsObject(v, #T)); \
    T r;                                                   \
    In in(*o);
// Closes the function opened by ZV_READ_BEGIN, so the two must be used as a pair.
#define ZV_READ_END             \
  return in.Done(std::move(r)); \
  }

}  // namespace

void BlockPayload::Write(json::Writer* w) const {
  Out o(w);
  // Evaluating the argument o.raw("block") writes the key, and this happens before the function
  // writes the block after it.
  core::WriteBlockJson(block, o.raw("block"));
}
// A payload of null, or one without a block, gives a default block and no error, so callers can't
// take success as proof that a block was sent.
ZV_READ_BEGIN(BlockPayload)
in.Record("block", &r.block, [](const value& x) { return core::BlockFromJson(x, "block"); });
ZV_READ_END

void TransactionPayload::Write(json::Writer* w) const {
  Out o(w);
  core::WriteTransactionJson(transaction, o.raw("transaction"));
}
ZV_READ_BEGIN(TransactionPayload)
in.Record("transaction", &r.transaction,
          [](const value& x) { return core::TransactionFromJson(x, "transaction"); });
ZV_READ_END

void ChainPayload::Write(json::Writer* w) const {
  Out o(w);
  o.List("blocks", blocks,
         [](const core::Block& b, json::Writer* bw) { core::WriteBlockJson(b, bw); });
}
// BlockListSink::Element decodes with the same function and label, so both paths report a bad
// block alike. A change to one belongs in the other.
ZV_READ_BEGIN(ChainPayload)
in.List("blocks", &r.blocks, [](const value& x) { return core::BlockFromJson(x, "blocks"); });
ZV_READ_END

void UpdateProposalPayload::Write(json::Writer* w) const {
  // The proposal is carried as JSON text and is not interpreted here.
  Out o(w);
  json::Writer* pw = o.raw("proposal");
  if (proposal_json.empty()) {
    pw->Null();
  } else {
    // Inserted as it stands, so proposal_json must itself be one complete JSON value.
    pw->Raw(proposal_json);
  }
}
ZV_READ_BEGIN(UpdateProposalPayload)
if (auto it = o->find("proposal"); it != o->end() && !it->value().is_null()) {
  // The text is made anew from the parsed tree, so its spacing need not match what arrived. A
  // missing or null proposal leaves it empty, which Write turns back into null. This read goes
  // past the reader, so a failure returns from FromJson directly.
  ZV_ASSIGN_OR_RETURN(r.proposal_json, json::MarshalOrdered(it->value()));
}
ZV_READ_END

void HeadersPayload::Write(json::Writer* w) const {
  Out o(w);
  o.List("headers", headers,
         [](const core::BlockHeader& h, json::Writer* hw) { core::WriteHeaderJson(h, hw); });
}
ZV_READ_BEGIN(HeadersPayload)
in.List("headers", &r.headers, [](const value& x) { return core::HeaderFromJson(x, "headers"); });
ZV_READ_END

void RequestBlocksPayload::Write(json::Writer* w) const {
  Out o(w);
  o.Uint("from_height", from_height);
  // A limit of 0 is left out here, whereas GetHeadersPayload writes its max_headers even when it
  // is 0.
  o.IntOpt("max_blocks", max_blocks);
}
ZV_READ_BEGIN(RequestBlocksPayload)
in.Uint("from_height", &r.from_height);
in.Int("max_blocks", &r.max_blocks);
ZV_READ_END

void GetHeadersPayload::Write(json::Writer* w) const {
  Out o(w);
  o.Uint("from_height", from_height);
  o.Int("max_headers", max_headers);
}
ZV_READ_BEGIN(GetHeadersPayload)
in.Uint("from_height", &r.from_height);
in.Int("max_headers", &r.max_headers);
ZV_READ_END

void GetMerkleProofPayload::Write(json::Writer* w) const {
  Out o(w);
  o.Uint("block_index", block_index);
  o.Str("tx_hash", tx_hash);
}
ZV_READ_BEGIN(GetMerkleProofPayload)
in.Uint("block_index", &r.block_index);
in.Str("tx_hash", &r.tx_hash);
ZV_READ_END

void MerkleProofPayload::Write(json::Writer* w) const {
  Out o(w);
  o.Uint("block_index", block_index);
  o.Str("tx_hash", tx_hash);
  o.Str("merkle_root", merkle_root);
  json::Writer* pw = o.raw("proof");
  // An empty proof is written as null, and Record skips that null when reading, so it comes back
  // empty.
  if (proof.empty()) {
    pw->Null();
  } else {
    core::WriteProofJson(proof, pw);
  }
  // Written when false too, so a reply without a match says so openly.
  o.Bool("found", found);
}
ZV_READ_BEGIN(MerkleProofPayload)
in.Uint("block_index", &r.block_index);
in.Str("tx_hash", &r.tx_hash);
in.Str("merkle_root", &r.merkle_root);
in.Record("proof", &r.proof, [](const value& x) { return core::ProofFromJson(x, "proof"); });
in.Bool("found", &r.found);
ZV_READ_END

void PingPayload::Write(json::Writer* w) const {
  Out o(w);
  // With the time at 0 the whole payload is just {}.
  o.IntOpt("sent_unix_ms", sent_unix_ms);
}
ZV_READ_BEGIN(PingPayload)
in.Int("sent_unix_ms", &r.sent_unix_ms);
ZV_READ_END

void PongPayload::Write(json::Writer* w) const {
  Out o(w);
  o.IntOpt("ping_sent_unix_ms", ping_sent_unix_ms);
}
ZV_READ_BEGIN(PongPayload)
in.Int("ping_sent_unix_ms", &r.ping_sent_unix_ms);
ZV_READ_END

void PeerExchangeEntry::Write(json::Writer* w) const {
  Out o(w);
  o.StrOpt("node_name", node_name);
  o.Str("peer_id", peer_id);
  // The addrs key is present even without addresses, as null, while an empty name or a height of 0
  // drops its key.
  o.Strings("addrs", addrs);
  o.UintOpt("height", height);
}
ZV_READ_BEGIN(PeerExchangeEntry)
in.Str("node_name", &r.node_name);
in.Str("peer_id", &r.peer_id);
in.Strings("addrs", &r.addrs);
in.Uint("height", &r.height);
ZV_READ_END

void PeerExchangePayload::Write(json::Writer* w) const {
  Out o(w);
  o.Records("peers", peers);
}
// One malformed entry fails the whole exchange: List stops there and Done returns the error
// instead of the entries before it.
ZV_READ_BEGIN(PeerExchangePayload)
in.Records("peers", &r.peers);
ZV_READ_END

void SiblingNodeInfo::Write(json::Writer* w) const {
  Out o(w);
  o.Str("name", name);
  o.StrOpt("display_name", display_name);
  o.Str("role", role);
  o.Str("address", address);
  // Written even when false, unlike the BoolOpt flags of the handshake.
  o.Bool("is_mining", is_mining);
  o.StrOpt("version", version);
  o.UintOpt("chain_height", chain_height);
}
ZV_READ_BEGIN(SiblingNodeInfo)
in.Str("name", &r.name);
in.Str("display_name", &r.display_name);
in.Str("role", &r.role);
in.Str("address", &r.address);
in.Bool("is_mining", &r.is_mining);
in.Str("version", &r.version);
in.Uint("chain_height", &r.chain_height);
ZV_READ_END

void HandshakePayload::Write(json::Writer* w) const {
  // The keys up to version, apart from display_name, are present in every handshake. Those written
  // through an Opt call disappear when unset, so two empty node lists add nothing to the text.
  Out o(w);
  o.Str("node_name", node_name);
  o.StrOpt("display_name", display_name);
  o.Str("role", role);
  o.Str("address", address);
  o.Uint("chain_height", chain_height);
  o.Str("version", version);
  o.BoolOpt("bootstrap_candidate", bootstrap_candidate);
  o.BoolOpt("premium_qualified", premium_qualified);
  o.StrOpt("last_block_hash", last_block_hash);
  o.StrOpt("genesis_hash", genesis_hash);
  o.StrOpt("public_key", public_key);
  o.RecordsOpt("sibling_nodes", sibling_nodes);
  o.RecordsOpt("known_nodes", known_nodes);
  o.StrOpt("signature", signature);
}
// Fields are looked up by key, so the sender's key order doesn't matter.
ZV_READ_BEGIN(HandshakePayload)
in.Str("node_name", &r.node_name);
in.Str("display_name", &r.display_name);
in.Str("role", &r.role);
in.Str("address", &r.address);
in.Uint("chain_height", &r.chain_height);
in.Str("version", &r.version);
in.Bool("bootstrap_candidate", &r.bootstrap_candidate);
in.Bool("premium_qualified", &r.premium_qualified);
in.Str("last_block_hash", &r.last_block_hash);
in.Str("genesis_hash", &r.genesis_hash);
in.Str("public_key", &r.public_key);
in.Records("sibling_nodes", &r.sibling_nodes);
in.Records("known_nodes", &r.known_nodes);
in.Str("signature", &r.signature);
ZV_READ_END

void RoleAnnouncePayload::Write(json::Writer* w) const {
  Out o(w);
  o.Str("node_name", node_name);
  o.Str("role", role);
  o.Str("address", address);
}
ZV_READ_BEGIN(RoleAnnouncePayload)
in.Str("node_name", &r.node_name);
in.Str("role", &r.role);
in.Str("address", &r.address);
ZV_READ_END

void ValidatorAnnouncePayload::Write(json::Writer* w) const {
  Out o(w);
  o.Str("node_name", node_name);
  o.StrOpt("display_name", display_name);
  o.Str("address", address);
  o.Str("role", role);
  o.Bool("is_mining", is_mining);
  o.StrOpt("version", version);
  // A missing flag stands for false, while is_mining above is spelled out either way.
  o.BoolOpt("bootstrap_candidate", bootstrap_candidate);
  o.BoolOpt("premium_qualified", premium_qualified);
  o.StrOpt("public_key", public_key);
  o.StrOpt("signature", signature);
}
ZV_READ_BEGIN(ValidatorAnnouncePayload)
in.Str("node_name", &r.node_name);
in.Str("display_name", &r.display_name);
in.Str("address", &r.address);
in.Str("role", &r.role);
in.Bool("is_mining", &r.is_mining);
in.Str("version", &r.version);
in.Bool("bootstrap_candidate", &r.bootstrap_candidate);
in.Bool("premium_qualified", &r.premium_qualified);
in.Str("public_key", &r.public_key);
in.Str("signature", &r.signature);
ZV_READ_END

void NotificationPayload::Write(json::Writer* w) const {
  Out o(w);
  o.Str("id", id);
  o.Str("level", level);
  o.Str("category", category);
  o.Str("title", title);
  o.Str("message", message);
  o.Str("source", source);
  o.Int("timestamp", timestamp);
  o.Str("version", version);
  // Both demotion fields drop out when unset, so an ordinary notification shows no trace of them.
  o.StrOpt("demotion_address", demotion_address);
  o.UintOpt("demotion_until", demotion_until);
}
ZV_READ_BEGIN(NotificationPayload)
in.Str("id", &r.id);
in.Str("level", &r.level);
in.Str("category", &r.category);
in.Str("title", &r.title);
in.Str("message", &r.message);
in.Str("source", &r.source);
in.Int("timestamp", &r.timestamp);
in.Str("version", &r.version);
in.Str("demotion_address", &r.demotion_address);
in.Uint("demotion_until", &r.demotion_until);
ZV_READ_END

void UpdateTriggerPayload::Write(json::Writer* w) const {
  Out o(w);
  o.Str("proposal_version", proposal_version);
  o.Str("triggered_by", triggered_by);
  o.Int("timestamp", timestamp);
}
ZV_READ_BEGIN(UpdateTriggerPayload)
in.Str("proposal_version", &r.proposal_version);
in.Str("triggered_by", &r.triggered_by);
in.Int("timestamp", &r.timestamp);
ZV_READ_END

void BondRequestPayload::Write(json::Writer* w) const {
  Out o(w);
  o.Str("candidate_address", candidate_address);
  o.Str("candidate_name", candidate_name);
  // An amount of 0 is still written; of this record just an empty message is left out.
  o.Uint("amount_needed", amount_needed);
  o.Int("timestamp", timestamp);
  o.StrOpt("message", message);
}
ZV_READ_BEGIN(BondRequestPayload)
in.Str("candidate_address", &r.candidate_address);
in.Str("candidate_name", &r.candidate_name);
in.Uint("amount_needed", &r.amount_needed);
in.Int("timestamp", &r.timestamp);
in.Str("message", &r.message);
ZV_READ_END

void GovProposalPayload::Write(json::Writer* w) const {
  Out o(w);
  o.Str("id", id);
  o.Str("type", type);
  o.Str("title", title);
  o.Str("description", description);
  o.Str("proposer", proposer);
  o.Str("proposer_addr", proposer_addr);
  o.Int("created_at", created_at);
  o.Int("ends_at", ends_at);
  // The three param fields are left out one by one, so a proposal can carry a key and a value
  // without the old value.
  o.StrOpt("param_key", param_key);
  o.StrOpt("param_value", param_value);
  o.StrOpt("param_old", param_old);
}
ZV_READ_BEGIN(GovProposalPayload)
in.Str("id", &r.id);
in.Str("type", &r.type);
in.Str("title", &r.title);
in.Str("description", &r.description);
in.Str("proposer", &r.proposer);
in.Str("proposer_addr", &r.proposer_addr);
in.Int("created_at", &r.created_at);
in.Int("ends_at", &r.ends_at);
in.Str("param_key", &r.param_key);
in.Str("param_value", &r.param_value);
in.Str("param_old", &r.param_old);
ZV_READ_END

void GovVotePayload::Write(json::Writer* w) const {
  Out o(w);
  o.Str("proposal_id", proposal_id);
  o.Str("validator", validator);
  o.Str("address", address);
  // A false choice is written out and so differs in the text from a vote that lacks the key.
  o.Bool("choice", choice);
  o.Uint("weight", weight);
  o.Int("timestamp", timestamp);
  o.StrOpt("public_key", public_key);
  o.StrOpt("signature", signature);
}
ZV_READ_BEGIN(GovVotePayload)
in.Str("proposal_id", &r.proposal_id);
in.Str("validator", &r.validator);
in.Str("address", &r.address);
in.Bool("choice", &r.choice);
in.Uint("weight", &r.weight);
in.Int("timestamp", &r.timestamp);
in.Str("public_key", &r.public_key);
in.Str("signature", &r.signature);
ZV_READ_END

void GovSyncPayload::Write(json::Writer* w) const {
  Out o(w);
  // Both keys are present even when there is nothing to sync, and an empty side is then null.
  o.Records("proposals", proposals);
  o.Records("votes", votes);
}
ZV_READ_BEGIN(GovSyncPayload)
in.Records("proposals", &r.proposals);
in.Records("votes", &r.votes);
ZV_READ_END

void BlockProposalPayload::Write(json::Writer* w) const {
  Out o(w);
  core::WriteBlockJson(block, o.raw("block"));
  // Slot and attempt vanish at 0 here and in the attestation, while PreCommitPayload and
  // LeaderPayload write them in any case.
  o.UintOpt("slot", slot);
  o.UintOpt("attempt", attempt);
  o.StrOpt("round_id", round_id);
  o.StrOpt("leader", leader);
  o.StrOpt("validator_set_hash", validator_set_hash);
  o.StrOpt("committee_hash", committee_hash);
  o.IntOpt("slot_start", slot_start);
  o.IntOpt("slot_end", slot_end);
  o.IntOpt("attempt_start", attempt_start);
  o.IntOpt("attempt_deadline", attempt_deadline);
  o.StrOpt("signature", signature);
  o.StrOpt("public_key", public_key);
  // A hop of 0 leaves no key; the count appears in the text from 1 on.
  o.IntOpt("hop", hop);
}
ZV_READ_BEGIN(BlockProposalPayload)
in.Record("block", &r.block, [](const value& x) { return core::BlockFromJson(x, "block"); });
in.Uint("slot", &r.slot);
in.Uint("attempt", &r.attempt);
in.Str("round_id", &r.round_id);
in.Str("leader", &r.leader);
in.Str("validator_set_hash", &r.validator_set_hash);
in.Str("committee_hash", &r.committee_hash);
in.Int("slot_start", &r.slot_start);
in.Int("slot_end", &r.slot_end);
in.Int("attempt_start", &r.attempt_start);
in.Int("attempt_deadline", &r.attempt_deadline);
in.Str("signature", &r.signature);
in.Str("public_key", &r.public_key);
in.Int("hop", &r.hop);
ZV_READ_END

void BlockAttestationPayload::Write(json::Writer* w) const {
  Out o(w);
  o.Str("block_hash", block_hash);
  o.Uint("block_index", block_index);
  o.StrOpt("prev_hash", prev_hash);
  o.UintOpt("slot", slot);
  o.UintOpt("attempt", attempt);
  o.StrOpt("round_id", round_id);
  o.StrOpt("leader", leader);
  o.StrOpt("validator_set_hash", validator_set_hash);
  o.StrOpt("committee_hash", committee_hash);
  o.Str("validator_name", validator_name);
  o.Str("validator_address", validator_address);
  // Signature and public key are written even when empty, unlike in BlockProposalPayload, where
  // empty ones are left out.
  o.Str("signature", signature);
  o.Str("public_key", public_key);
  o.IntOpt("hop", hop);
}
ZV_READ_BEGIN(BlockAttestationPayload)
in.Str("block_hash", &r.block_hash);
in.Uint("block_index", &r.block_index);
in.Str("prev_hash", &r.prev_hash);
in.Uint("slot", &r.slot);
in.Uint("attempt", &r.attempt);
in.Str("round_id", &r.round_id);
in.Str("leader", &r.leader);
in.Str("validator_set_hash", &r.validator_set_hash);
in.Str("committee_hash", &r.committee_hash);
in.Str("validator_name", &r.validator_name);
in.Str("validator_address", &r.validator_address);
in.Str("signature", &r.signature);
in.Str("public_key", &r.public_key);
in.Int("hop", &r.hop);
ZV_READ_END

void PreCommitPayload::Write(json::Writer* w) const {
  Out o(w);
  o.Str("leader", leader);
  o.Uint("round", round);
  // Round, slot, attempt and chain height are written at 0 as well, so a reader of the text can
  // tell the first slot or attempt from a missing one.
  o.Uint("slot", slot);
  o.Uint("attempt", attempt);
  o.StrOpt("round_id", round_id);
  o.StrOpt("validator_set_hash", validator_set_hash);
  o.StrOpt("committee_hash", committee_hash);
  o.Uint("chain_height", chain_height);
  o.StrOpt("last_block_hash", last_block_hash);
  o.IntOpt("attempt_start", attempt_start);
  o.IntOpt("attempt_deadline", attempt_deadline);
  o.IntOpt("hop", hop);
}
ZV_READ_BEGIN(PreCommitPayload)
in.Str("leader", &r.leader);
in.Uint("round", &r.round);
in.Uint("slot", &r.slot);
in.Uint("attempt", &r.attempt);
in.Str("round_id", &r.round_id);
in.Str("validator_set_hash", &r.validator_set_hash);
in.Str("committee_hash", &r.committee_hash);
in.Uint("chain_height", &r.chain_height);
in.Str("last_block_hash", &r.last_block_hash);
in.Int("attempt_start", &r.attempt_start);
in.Int("attempt_deadline", &r.attempt_deadline);
in.Int("hop", &r.hop);
ZV_READ_END

void LeaderPayload::Write(json::Writer* w) const {
  Out o(w);
  o.Str("leader", leader);
  o.StrOpt("leader_address", leader_address);
  // An empty validator list is written as null, but the address and committee lists below lose
  // their keys when empty.
  o.Strings("validators", validators);
  o.StringsOpt("validator_addresses", validator_addresses);
  o.StringsOpt("committee", committee);
  o.StringsOpt("committee_addresses", committee_addresses);
  o.Uint("round", round);
  o.Uint("slot", slot);
  o.Uint("attempt", attempt);
  o.StrOpt("round_id", round_id);
  o.StrOpt("validator_set_hash", validator_set_hash);
  o.StrOpt("committee_hash", committee_hash);
  o.Uint("chain_height", chain_height);
  o.Str("last_block_hash", last_block_hash);
  o.Str("seed", seed);
  o.IntOpt("slot_start", slot_start);
  o.IntOpt("slot_end", slot_end);
  o.IntOpt("attempt_start", attempt_start);
  o.IntOpt("attempt_deadline", attempt_deadline);
  o.IntOpt("hop", hop);
}
ZV_READ_BEGIN(LeaderPayload)
in.Str("leader", &r.leader);
in.Str("leader_address", &r.leader_address);
in.Strings("validators", &r.validators);
in.Strings("validator_addresses", &r.validator_addresses);
in.Strings("committee", &r.committee);
in.Strings("committee_addresses", &r.committee_addresses);
in.Uint("round", &r.round);
in.Uint("slot", &r.slot);
in.Uint("attempt", &r.attempt);
in.Str("round_id", &r.round_id);
in.Str("validator_set_hash", &r.validator_set_hash);
in.Str("committee_hash", &r.committee_hash);
in.Uint("chain_height", &r.chain_height);
in.Str("last_block_hash", &r.last_block_hash);
in.Str("seed", &r.seed);
in.Int("slot_start", &r.slot_start);
in.Int("slot_end", &r.slot_end);
in.Int("attempt_start", &r.attempt_start);
in.Int("attempt_deadline", &r.attempt_deadline);
in.Int("hop", &r.hop);
ZV_READ_END

void MiningPrepPayload::Write(json::Writer* w) const {
  Out o(w);
  o.Str("leader_name", leader_name);
  o.Uint("for_round", for_round);
  o.Uint("slot", slot);
  o.Uint("block_height", block_height);
  o.Int("attempt_slot", attempt_slot);
  o.Int("activates_at", activates_at);
  // A deadline of 0 is left out, while activates_at is written whatever its value.
  o.IntOpt("deadline_at", deadline_at);
  o.StringsOpt("attestation_committee", attestation_committee);
  o.StrOpt("validator_set_hash", validator_set_hash);
  o.StrOpt("committee_hash", committee_hash);
}
ZV_READ_BEGIN(MiningPrepPayload)
in.Str("leader_name", &r.leader_name);
in.Uint("for_round", &r.for_round);
in.Uint("slot", &r.slot);
in.Uint("block_height", &r.block_height);
in.Int("attempt_slot", &r.attempt_slot);
in.Int("activates_at", &r.activates_at);
in.Int("deadline_at", &r.deadline_at);
in.Strings("attestation_committee", &r.attestation_committee);
in.Str("validator_set_hash", &r.validator_set_hash);
in.Str("committee_hash", &r.committee_hash);
ZV_READ_END

util::Result<> EncodeMessage(const Message& m, std::string* out, size_t* payload_at) {
  // A caller that passes payload_at can get the envelope without a copy of a non-empty text
  // payload. *payload_at is then the offset in out where m.payload belongs, between the payload
  // key and the fields after it. If it stays npos, out already holds the whole message.
  const bool payload_apart = payload_at != nullptr && !m.payload.empty();
  if (payload_at != nullptr) *payload_at = std::string::npos;
  // Counts on top of what out already holds, and includes the payload only if it is written here.
  out->reserve(out->size() + (payload_apart ? 0 : m.payload.size()) + 160);
  json::Writer w(out);
  {
    // The inner block ends the Out, and with it writes the closing brace, before the status is
    // read.
    Out o(&w);
    o.Str("type", m.type);
    o.Str("sender_name", m.sender_name);
    o.Str("sender_id", m.sender_id);
    o.Str("sender_role", m.sender_role);
    json::Writer* pw = o.raw("payload");
    if (payload_apart) {
      pw->Raw("");  // the value's place: what follows is written after it
      *payload_at = out->size();
    } else if (!m.payload.empty()) {
      // The text goes in without being parsed, so m.payload must be valid JSON by itself. It wins
      // over a parsed or streamed payload.
      pw->Raw(m.payload);
    } else if (m.streamed_blocks && m.streamed_blocks->ok() && m.parsed_payload &&
               m.parsed_payload->is_object()) {
      // The list left the tree as it arrived: written back in its place.
      pw->BeginObject();
      // Walks the parsed payload in its own order and replaces the value under "blocks" with the
      // streamed blocks, so the other keys keep their place and value.
      for (const auto& kv : m.parsed_payload->get_object()) {
        pw->Key(kv.key());
        if (kv.key() != "blocks") {
          pw->Value(kv.value(), json::KeyOrder::kInsertion);
          continue;
        }
        // A streamed list without blocks is written as [], not as the null Out::List would give.
        pw->BeginArray();
        for (const core::Block& b : m.streamed_blocks->value().blocks) core::WriteBlockJson(b, pw);
        pw->EndArray();
      }
      pw->EndObject();
    } else if (m.parsed_payload) {
      // A received message passed on: its payload keys keep their order.
      pw->Value(*m.parsed_payload, json::KeyOrder::kInsertion);
    } else {
      // A message without any payload still has the key, and decoding its null gives no payload
      // again.
      pw->Null();
    }
    // Written after the payload, which is why a payload kept apart has to be inserted at the
    // offset and can't be appended.
    o.Uint("chain_height", m.chain_height);
    o.StrOpt("last_block_hash", m.last_block_hash);
  }
  // On an error out may already hold part of the message, so the caller should not use it.
  return w.status();
}

// The newline marks the end of one message. On an error the partly written text is dropped with
// the local string.
util::Result<std::string> EncodeLine(const Message& m) {
  std::string out;
  ZV_RETURN_IF_ERROR(EncodeMessage(m, &out));
  out.push_back('\n');
  return out;
}

util::Result<Message> DecodeMessage(std::string_view line) {
  json::ParseLimits limits;
  // The limit follows the length of the line, so it does not reject a line for its size. The other
  // limits keep their defaults.
  limits.max_bytes = line.size() + 1;
  ZV_ASSIGN_OR_RETURN(value v, json::Parse(line, limits));
  return DecodeParsedMessage(std::move(v));
}

// Takes the value as its own because the payload is moved out of it. The envelope is read first,
// while o and in still point into an untouched tree.
util::Result<Message> DecodeParsedMessage(value v) {
  ZV_ASSIGN_OR_RETURN(const object* o, AsObject(v, "Message"));
  Message m;
  In in(*o);
  in.Str("type", &m.type);
  in.Str("sender_name", &m.sender_name);
  in.Str("sender_id", &m.sender_id);
  in.Str("sender_role", &m.sender_role);
  in.Uint("chain_height", &m.chain_height);
  in.Str("last_block_hash", &m.last_block_hash);
  // The message moves through Done and back, so an envelope error leaves the function before the
  // payload is touched.
  ZV_ASSIGN_OR_RETURN(m, in.Done(std::move(m)));
  // A null line passes AsObject as an empty object and gives a message of defaults, but v itself
  // is then no object and as_object would fail.
  if (v.is_object()) {
    auto& obj = v.as_object();
    if (auto it = obj.find("payload"); it != obj.end() && !it->value().is_null()) {
      // Moved, not copied, so a large payload costs no second tree. Copies of the message share
      // this one, which is const for that reason.
      m.parsed_payload = std::make_shared<const value>(std::move(it->value()));
    }
  }
  return m;
}

// Take and Attach both ask this, so a new message type with a block list has to be added here to
// be streamed.
bool IsBlockListType(std::string_view type) {
  return type == msg::kResponseBlocks || type == msg::kResponseChain;
}

util::Result<std::shared_ptr<const ChainPayload>> Message::BlockList() const {
  // A bad block met during streaming is reported here, when the list is asked for, and not while
  // the message is decoded.
  if (streamed_blocks) {
    if (!streamed_blocks->ok()) return streamed_blocks->error();
    // The pointer aims at the payload inside the result but shares ownership of the whole result,
    // so nothing is copied and the list may outlive the message.
    return std::shared_ptr<const ChainPayload>(streamed_blocks, &streamed_blocks->value());
  }
  // Without a streamed list each call decodes the payload again into a new object, so a caller
  // that needs it twice should keep the pointer.
  ZV_ASSIGN_OR_RETURN(ChainPayload p, PayloadAs<ChainPayload>());
  return std::make_shared<const ChainPayload>(std::move(p));
}

const std::vector<std::string>& BlockListSink::Path() {
  static const std::vector<std::string> kPath = {"payload", "blocks"};
  return kPath;
}

// Forgets the type as well, which Start does not. Without this, a line that names its type late
// would be judged by the type of the line before.
void BlockListSink::Clear() {
  type_.clear();
  Start();
}

void BlockListSink::Attach(Message* m) {
  // Leaves the message alone unless a list was taken and the decoded type is one for block lists
  // too. Nothing is reset on this way out, so the state stays until Clear.
  if (!taken_ || !IsBlockListType(m->type)) return;
  if (error_) {
    // The failure is stored as a result, so BlockList can tell it from a message that was not
    // streamed.
    m->streamed_blocks = std::make_shared<const util::Result<ChainPayload>>(*error_);
  } else {
    m->streamed_blocks =
        std::make_shared<const util::Result<ChainPayload>>(ChainPayload{std::move(blocks_)});
  }
  // The blocks were moved away, so the sink goes back to a defined empty state.
  Start();
}

void BlockListSink::TopString(std::string_view key, std::string_view value) {
  // If the key comes twice, the later value replaces the earlier one.
  if (key == "type") type_ = value;
}

void BlockListSink::Start() {
  taken_ = false;
  blocks_.clear();
  error_.reset();
}

// The type comes first in every envelope we write; a line that names it later is read whole.
bool BlockListSink::Take() {
  // When the type has not been seen yet, type_ is still empty from Clear and the answer is false.
  // The list then stays in the tree, Attach does nothing and BlockList decodes the payload.
  taken_ = IsBlockListType(type_);
  return taken_;
}

// As ChainPayload::FromJson reads the list: the first block that fails is the error.
void BlockListSink::Element(const boost::json::value& element) {
  // If the second of three blocks fails, the first is dropped, the third is not decoded, and
  // Attach passes on the error of the second.
  if (error_) return;
  auto b = core::BlockFromJson(element, "blocks");
  if (!b.ok()) {
    error_ = b.error();
    // A failed list is not handed out in part, so the blocks before the error can be freed now.
    blocks_.clear();
    return;
  }
  blocks_.push_back(std::move(b).value());
}

}  // namespace zovuduv::network
