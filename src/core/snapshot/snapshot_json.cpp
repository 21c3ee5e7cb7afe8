// The snapshot file form: one JSON object, members in a fixed order, maps by key.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/snapshot/snapshot.h"
#include "util/format.h"
#include "util/json.h"

namespace zovuduv::core {
namespace {

namespace json = util::json;

// Writes a map as an object of its entries in key order; `value` writes one mapped value.
template <typename Map, typename F>
void WriteMap(json::Writer* w, const Map& m, F value) {
  w->BeginObject();
  for (const auto& [k, v] : m) {
    // The mapped value must be written right after its key. `value` gets the writer as an
    // argument, so one WriteMap call can serve as the value writer of another, as the token maps
    // do.
    w->Key(k);
    value(w, v);
  }
  w->EndObject();
}

// A template because the amount maps differ in type: the ledger's own maps and the inner
// TokenAmounts maps both go through here. Each amount is written as an unsigned number.
template <typename Map>
void WriteAmountMap(json::Writer* w, const Map& m) {
  WriteMap(w, m, [](json::Writer* w2, uint64_t v) { w2->Uint(v); });
}

// Works for a map whose mapped type has a `WriteJson(Writer*)` member. A type without one, such as
// ValidatorAliveRecord here, needs its own function passed to WriteMap.
template <typename Map>
void WriteRecordMap(json::Writer* w, const Map& m) {
  WriteMap(w, m, [](json::Writer* w2, const auto& r) { r.WriteJson(w2); });
}

// Reads an object value entry by entry; null leaves `*out` empty.
template <typename Map, typename F>
util::Result<> ReadMapValue(const boost::json::value& v, std::string_view field, Map* out, F read) {
  const boost::json::object* m = nullptr;
  ZV_RETURN_IF_ERROR(json::Decode(v, field, &m));
  // Clearing comes before the null check, so a null value also empties a map that held entries
  // before the call.
  out->clear();
  if (m == nullptr) return util::Ok();
  for (const auto& [k, item_value] : *m) {
    // A fresh item for each entry: the record readers leave their output untouched on null, so a
    // reused item would carry the previous entry's data into a null one.
    typename Map::mapped_type item{};
    ZV_RETURN_IF_ERROR(read(item_value, field, &item));
    // The key is a view into the parsed document, so it is copied into a string of its own that
    // can outlive the document.
    out->insert_or_assign(std::string(k), std::move(item));
  }
  return util::Ok();
}

// The same for a member; absent reads as empty.
template <typename Map, typename F>
util::Result<> ReadMap(const boost::json::object& o, std::string_view key, Map* out, F read) {
  // Cleared before the lookup, so an absent member gives an empty map and not whatever the
  // caller's map held.
  out->clear();
  const auto it = o.find(key);
  if (it == o.end()) return util::Ok();
  return ReadMapValue(it->value(), key, out, read);
}

// Gives json::Decode one fixed signature. Decode is used with several output types, so its bare
// name could not be passed as the `read` argument of ReadMap.
util::Result<> ReadUint(const boost::json::value& v, std::string_view field, uint64_t* out) {
  return json::Decode(v, field, out);
}
util::Result<> ReadString(const boost::json::value& v, std::string_view field, std::string* out) {
  return json::Decode(v, field, out);
}

// A record read by its FromJson function; null reads as the empty record.
template <typename T, typename FromJson>
auto RecordReader(FromJson from_json) {
  // The returned function holds its own copy of `from_json`, so it stays usable after RecordReader
  // has returned. Its parameters match what ReadMapValue and ReadList call.
  return
      [from_json](const boost::json::value& v, std::string_view field, T* out) -> util::Result<> {
        const boost::json::object* o = nullptr;
        ZV_RETURN_IF_ERROR(json::Decode(v, field, &o));
        // `*out` stays as the caller made it. Both callers pass a value-initialised item and store
        // it afterwards, so `{"a": null}` gives an entry "a" with an empty record, not a missing
        // entry.
        if (o == nullptr) return util::Ok();
        ZV_ASSIGN_OR_RETURN(*out, from_json(*o));
        return util::Ok();
      };
}

// Keeps the array's order. A null array gives an empty list, while a null element still adds an
// empty record, so `[null]` gives one element. The first element that fails ends the read with its
// error, and the list read so far is dropped.
template <typename T, typename FromJson>
util::Result<std::vector<T>> ReadList(const boost::json::object& o, std::string_view key,
                                      FromJson from_json) {
  const boost::json::array* a = nullptr;
  ZV_RETURN_IF_ERROR(json::GetArray(o, key, &a));
  std::vector<T> out;
  if (a == nullptr) return out;
  const auto read = RecordReader<T>(from_json);
  for (const boost::json::value& v : *a) {
    T item{};
    ZV_RETURN_IF_ERROR(read(v, key, &item));
    out.push_back(std::move(item));
  }
  return out;
}

// The keys are spelled in capitals, unlike the snake_case members around them, and `block` is
// stored as "LastBlock". ReadAlive looks up exactly these spellings, so the two functions must
// change together.
void WriteAlive(json::Writer* w, const ValidatorAliveRecord& r) {
  w->BeginObject();
  w->Key("NodeName");
  w->String(r.node_name);
  w->Key("LastBlock");
  w->Uint(r.block);
  w->Key("Version");
  w->String(r.version);
  w->EndObject();
}

util::Result<> ReadAlive(const boost::json::value& v, std::string_view field,
                         ValidatorAliveRecord* out) {
  const boost::json::object* o = nullptr;
  ZV_RETURN_IF_ERROR(json::Decode(v, field, &o));
  // A null value keeps the default record the caller passed in, as RecordReader does for the other
  // record types.
  if (o == nullptr) return util::Ok();
  ZV_RETURN_IF_ERROR(json::GetString(*o, "NodeName", &out->node_name));
  ZV_RETURN_IF_ERROR(json::GetUint64(*o, "LastBlock", &out->block));
  ZV_RETURN_IF_ERROR(json::GetString(*o, "Version", &out->version));
  return util::Ok();
}

// Appends to `*out` without clearing it, which relies on ReadMapValue passing a fresh vector for
// each miner. Null gives an empty list.
util::Result<> ReadHeights(const boost::json::value& v, std::string_view field,
                           std::vector<uint64_t>* out) {
  if (v.is_null()) return util::Ok();
  // `get_array` below requires the value to be an array, so other kinds are turned into an error
  // first.
  if (!v.is_array()) {
    return util::Errorf("json: cannot unmarshal value into field %q of type []uint64", field);
  }
  for (const boost::json::value& h : v.get_array()) {
    uint64_t n = 0;
    // Heights pushed before a bad element do no harm: ReadMapValue returns the error before it
    // stores the item.
    ZV_RETURN_IF_ERROR(json::Decode(h, field, &n));
    out->push_back(n);
  }
  return util::Ok();
}

}  // namespace

void MinerStats::WriteJson(json::Writer* w) const {
  w->BeginObject();
  w->Key("blocks_mined");
  w->Int(blocks_mined);
  w->Key("total_reward_zivi");
  w->Uint(total_reward_zivi);
  w->Key("last_mined_block");
  w->Uint(last_mined_block);
  w->Key("last_mined_time");
  w->Int(last_mined_time);
  w->Key("miner_address");
  w->String(miner_address);
  w->Key("version");
  w->String(version);
  w->Key("hash_rate");
  w->Double(hash_rate);
  w->EndObject();
}

// Fills a local record and returns at the first member that fails, so a caller gets either a
// complete record or the error.
util::Result<MinerStats> MinerStatsFromJson(const boost::json::object& o) {
  MinerStats s;
  ZV_RETURN_IF_ERROR(json::GetInt64(o, "blocks_mined", &s.blocks_mined));
  ZV_RETURN_IF_ERROR(json::GetUint64(o, "total_reward_zivi", &s.total_reward_zivi));
  ZV_RETURN_IF_ERROR(json::GetUint64(o, "last_mined_block", &s.last_mined_block));
  ZV_RETURN_IF_ERROR(json::GetInt64(o, "last_mined_time", &s.last_mined_time));
  ZV_RETURN_IF_ERROR(json::GetString(o, "miner_address", &s.miner_address));
  ZV_RETURN_IF_ERROR(json::GetString(o, "version", &s.version));
  ZV_RETURN_IF_ERROR(json::GetDouble(o, "hash_rate", &s.hash_rate));
  return s;
}

std::string StateSnapshot::ComputeHash() const {
  // Of the token state only the balances go into the hash: a change to contracts or allowances
  // alone leaves it the same. Without a token manager a null pointer is passed instead of an empty
  // map.
  return ComputeStateHash(ledger, tokens ? &tokens->balances : nullptr);
}

SnapshotJsonParts StateSnapshot::Parts() const {
  // The pointers and string views refer into this snapshot, so it must outlive the result and stay
  // unchanged while the result is used. `zide_scores` is not set and stays null, which makes the
  // writer take the ledger's own scores.
  return {.version = version,
          .protocol_version = protocol_version,
          .height = height,
          .block_hash = block_hash,
          .created_at = created_at,
          .chain = &chain,
          .ledger = &ledger,
          .tokens = tokens ? &*tokens : nullptr,
          .state_hash = state_hash,
          .validator_state = validator_state ? &*validator_state : nullptr};
}

// Goes through the same function as a chain writing its live state, so both routes give one file
// form and a new member needs adding in one place only.
void StateSnapshot::WriteJson(json::Writer* w) const { WriteSnapshotJson(w, Parts()); }

void WriteSnapshotJson(json::Writer* w, const SnapshotJsonParts& parts) {
  // Static, so the reference `chain` below has an object to refer to for the whole call when no
  // counters are given. The counter members are then still written, with zeros and empty objects.
  static const ChainCounters kNoCounters;
  // Dereferenced without a check: the caller must set `ledger`.
  const LedgerState& l = *parts.ledger;
  const ChainCounters& chain = parts.chain != nullptr ? *parts.chain : kNoCounters;
  const TokenManagerState* tokens = parts.tokens;
  w->BeginObject();
  w->Key("version");
  w->Int(parts.version);
  // Version 0 is expressed by leaving the member out. StateSnapshotFromJson sets the field to 0
  // before reading, so such a snapshot comes back with 0 and not with the current number.
  if (parts.protocol_version != 0) {
    w->Key("protocol_version");
    w->Int(parts.protocol_version);
  }
  w->Key("height");
  w->Uint(parts.height);
  w->Key("block_hash");
  w->String(parts.block_hash);
  w->Key("created_at");
  w->Time(parts.created_at);
  w->Key("difficulty");
  w->Int(chain.difficulty);
  w->Key("balances");
  WriteAmountMap(w, l.balances);
  w->Key("nonces");
  WriteAmountMap(w, l.nonces);
  w->Key("total_burned");
  w->Uint(l.total_burned);

  w->Key("bonds");
  // Bonds and requests are arrays in the order the bond manager returns them; nothing is sorted
  // here.
  w->BeginArray();
  for (const BondRecord& b : l.bond_mgr.GetAllBonds()) b.WriteJson(w);
  w->EndArray();
  w->Key("bond_requests");
  w->BeginArray();
  for (const BondRequest& r : l.bond_mgr.GetAllRequests()) r.WriteJson(w);
  w->EndArray();
  w->Key("peer_registry");
  w->BeginObject();
  for (const PeerRegistryEntry& e : l.peer_registry.GetAllEntries()) {
    // The address serves as the member name only. On reading, the key is dropped and the registry
    // is rebuilt from the entry bodies alone.
    w->Key(e.validator_address);
    e.WriteJson(w);
  }
  w->EndObject();

  w->Key("validator_alive_blocks");
  WriteMap(w, l.validator_alive_blocks, WriteAlive);
  // Leaves out the whole member when the map is empty. ReadMap turns an absent member into an
  // empty map, so the state read back is the same. `balances` and `nonces` bypass this and are
  // written even when empty.
  const auto amounts_if_any = [w](std::string_view key, const auto& m) {
    if (m.empty()) return;
    w->Key(key);
    WriteAmountMap(w, m);
  };
  amounts_if_any("validator_pause_start", l.validator_pause_start);
  amounts_if_any("validator_pause_end", l.validator_pause_end);
  amounts_if_any("equivocation_last_slash_block", l.equivocation_last_slash_block);
  if (!l.totmann_by_owner.empty()) {
    w->Key("totmann");
    WriteRecordMap(w, l.totmann_by_owner);
  }

  w->Key("token_contracts");
  // Null and `{}` mean different things here: null says there is no token manager, `{}` says there
  // is one without entries. The reader decides from this whether to create `tokens`, so an empty
  // manager must not be written as null or left out.
  if (tokens) {
    WriteRecordMap(w, tokens->tokens);
  } else {
    w->Null();
  }
  w->Key("token_balances");
  if (tokens) {
    WriteMap(w, tokens->balances,
             [](json::Writer* w2, const TokenAmounts& m) { WriteAmountMap(w2, m); });
  } else {
    w->Null();
  }
  w->Key("token_allowances");
  if (tokens) {
    // Allowances nest three levels deep, one WriteMap per level with the amounts innermost, as in
    // `{"A": {"B": {"C": 5}}}`.
    WriteMap(w, tokens->allowances, [](json::Writer* w2, const auto& owners) {
      WriteMap(w2, owners, [](json::Writer* w3, const TokenAmounts& m) { WriteAmountMap(w3, m); });
    });
  } else {
    w->Null();
  }

  // The set of hashes is written as an object with the value true for each hash. The reader turns
  // it back into a set.
  w->Key("processed_tx_hashes");
  w->BeginObject();
  for (const std::string& h : l.processed_tx_hashes) {
    w->Key(h);
    w->Bool(true);
  }
  w->EndObject();
  w->Key("total_tx_count");
  w->Int(chain.total_tx_count);
  w->Key("total_coinbase_tx");
  w->Int(chain.total_coinbase_tx);
  w->Key("total_transfer_tx");
  w->Int(chain.total_transfer_tx);
  w->Key("total_mined_zivi");
  w->Uint(chain.total_mined_zivi);
  w->Key("total_mine_time_ms");
  w->Int(chain.total_mine_time_ms);
  w->Key("mine_time_count");
  w->Int(chain.mine_time_count);
  w->Key("miner_stats");
  WriteRecordMap(w, chain.miner_stats);
  w->Key("miner_block_heights");
  WriteMap(w, chain.miner_block_heights, [](json::Writer* w2, const std::vector<uint64_t>& hs) {
    w2->BeginArray();
    for (uint64_t h : hs) w2->Uint(h);
    w2->EndArray();
  });
  w->Key("bodrr_pool_zivi");
  w->Uint(l.bodrr_pool_zivi);
  w->Key("bodrr_last_payout_day");
  w->String(l.bodrr_last_payout_day);
  if (!l.totmann_auto_last_sweep_day.empty()) {
    w->Key("totmann_auto_last_sweep_day");
    w->String(l.totmann_auto_last_sweep_day);
  }

  // One export supplies both name members, so the entries and the address-to-name map written
  // below come from the same call. Each of the two is left out on its own when empty.
  const NameRegistryState names = l.name_reg.ExportState();
  if (!names.names.empty()) {
    w->Key("name_registry");
    WriteRecordMap(w, names.names);
  }
  const auto strings_if_any = [w](std::string_view key, const auto& m) {
    if (m.empty()) return;
    w->Key(key);
    WriteMap(w, m, [](json::Writer* w2, const std::string& s) { w2->String(s); });
  };
  strings_if_any("name_registry_addr", names.addr_to_name);
  const DIDRegistryState dids = l.did_reg.ExportState();
  if (!dids.docs.empty()) {
    w->Key("did_docs");
    WriteRecordMap(w, dids.docs);
  }
  strings_if_any("did_addr_to_name", dids.addr_to_name);
  if (!l.credit_scores.empty()) {
    w->Key("credit_scores");
    WriteRecordMap(w, l.credit_scores);
  }
  // A given score map replaces the ledger's even when it is empty. In that case the member is left
  // out, with no fallback to the ledger's scores.
  amounts_if_any("validator_zide_scores",
                 parts.zide_scores != nullptr ? *parts.zide_scores : l.validator_zide_scores);
  if (!parts.state_hash.empty()) {
    w->Key("state_hash");
    w->String(parts.state_hash);
  }
  if (parts.validator_state != nullptr) {
    w->Key("validator_state");
    parts.validator_state->WriteJson(w);
  }
  w->EndObject();
}

util::Result<std::string> StateSnapshot::ToJSON() const {
  std::string out;
  json::Writer w(&out);
  WriteJson(&w);
  // The writer's status is checked once, after the whole text is written. On an error the text
  // built so far is dropped and the error is returned.
  ZV_RETURN_IF_ERROR(w.status());
  return out;
}

// Fills a local snapshot member by member and returns the first error, so no partly read snapshot
// gets out. Plain maps are read straight into the ledger, while bonds, peers, names and identity
// documents are collected first and then handed to their managers.
util::Result<StateSnapshot> StateSnapshotFromJson(const boost::json::object& o) {
  StateSnapshot s;
  // A new snapshot starts with the current versions, 1 and 6. Both are zeroed so that a file
  // lacking these members is not taken for a current one when the version is checked later.
  s.version = 0;
  s.protocol_version = 0;
  LedgerState& l = s.ledger;
  ZV_RETURN_IF_ERROR(json::GetInt64(o, "version", &s.version));
  ZV_RETURN_IF_ERROR(json::GetInt64(o, "protocol_version", &s.protocol_version));
  ZV_RETURN_IF_ERROR(json::GetUint64(o, "height", &s.height));
  ZV_RETURN_IF_ERROR(json::GetString(o, "block_hash", &s.block_hash));
  ZV_RETURN_IF_ERROR(json::GetTime(o, "created_at", &s.created_at));
  ZV_RETURN_IF_ERROR(json::GetInt64(o, "difficulty", &s.chain.difficulty));
  ZV_RETURN_IF_ERROR(ReadMap(o, "balances", &l.balances, ReadUint));
  ZV_RETURN_IF_ERROR(ReadMap(o, "nonces", &l.nonces, ReadUint));
  ZV_RETURN_IF_ERROR(json::GetUint64(o, "total_burned", &l.total_burned));

  ZV_ASSIGN_OR_RETURN(std::vector<BondRecord> bonds,
                      ReadList<BondRecord>(o, "bonds", BondRecordFromJson));
  l.bond_mgr.RebuildFromBonds(std::move(bonds));
  ZV_ASSIGN_OR_RETURN(std::vector<BondRequest> requests,
                      ReadList<BondRequest>(o, "bond_requests", BondRequestFromJson));
  l.bond_mgr.RebuildRequests(std::move(requests));
  // The file holds an object but the registry takes a list, so the entries pass through a map.
  // They reach ReplaceEntries in key order, at most one per key.
  std::map<std::string, PeerRegistryEntry, std::less<>> entries;
  ZV_RETURN_IF_ERROR(ReadMap(o, "peer_registry", &entries,
                             RecordReader<PeerRegistryEntry>(PeerRegistryEntryFromJson)));
  std::vector<PeerRegistryEntry> entry_list;
  for (auto& [address, e] : entries) entry_list.push_back(std::move(e));
  l.peer_registry.ReplaceEntries(std::move(entry_list));

  ZV_RETURN_IF_ERROR(ReadMap(o, "validator_alive_blocks", &l.validator_alive_blocks, ReadAlive));
  ZV_RETURN_IF_ERROR(ReadMap(o, "validator_pause_start", &l.validator_pause_start, ReadUint));
  ZV_RETURN_IF_ERROR(ReadMap(o, "validator_pause_end", &l.validator_pause_end, ReadUint));
  ZV_RETURN_IF_ERROR(
      ReadMap(o, "equivocation_last_slash_block", &l.equivocation_last_slash_block, ReadUint));
  ZV_RETURN_IF_ERROR(
      ReadMap(o, "totmann", &l.totmann_by_owner, RecordReader<TotmannState>(TotmannStateFromJson)));

  // The token manager exists when any of its three members is present and not null.
  const bool has_tokens = [&o] {
    // An empty object counts as present: with `token_contracts` null and `token_balances` `{}` the
    // result is true, and the contracts then read as empty. With none of the three, `tokens` stays
    // absent and ComputeHash passes a null pointer.
    for (std::string_view key : {"token_contracts", "token_balances", "token_allowances"}) {
      const auto it = o.find(key);
      if (it != o.end() && !it->value().is_null()) return true;
    }
    return false;
  }();
  if (has_tokens) {
    TokenManagerState& t = s.tokens.emplace();
    ZV_RETURN_IF_ERROR(ReadMap(o, "token_contracts", &t.tokens,
                               RecordReader<TokenContract>(TokenContractFromJson)));
    // Reads one innermost amount map. It serves as the value reader for `token_balances` and for
    // the last level of `token_allowances`, where ReadMap takes the outer level and the lambda
    // below the middle one. `field` is passed down unchanged, so each level hands Decode the name
    // of the top member.
    const auto read_amounts = [](const boost::json::value& v, std::string_view field,
                                 TokenAmounts* out) {
      return ReadMapValue(v, field, out, ReadUint);
    };
    ZV_RETURN_IF_ERROR(ReadMap(o, "token_balances", &t.balances, read_amounts));
    ZV_RETURN_IF_ERROR(
        ReadMap(o, "token_allowances", &t.allowances,
                [&read_amounts](const boost::json::value& v, std::string_view field, auto* out) {
                  return ReadMapValue(v, field, out, read_amounts);
                }));
  }

  const auto read_processed = [](const boost::json::value& v, std::string_view field, bool* out) {
    return json::Decode(v, field, out);
  };
  std::map<std::string, bool, std::less<>> processed;
  ZV_RETURN_IF_ERROR(ReadMap(o, "processed_tx_hashes", &processed, read_processed));
  for (const auto& [hash, seen] : processed) {
    // Only hashes marked true enter the set: `{"a": true, "b": false}` gives just "a".
    if (seen) l.processed_tx_hashes.insert(hash);
  }
  ZV_RETURN_IF_ERROR(json::GetInt64(o, "total_tx_count", &s.chain.total_tx_count));
  ZV_RETURN_IF_ERROR(json::GetInt64(o, "total_coinbase_tx", &s.chain.total_coinbase_tx));
  ZV_RETURN_IF_ERROR(json::GetInt64(o, "total_transfer_tx", &s.chain.total_transfer_tx));
  ZV_RETURN_IF_ERROR(json::GetUint64(o, "total_mined_zivi", &s.chain.total_mined_zivi));
  ZV_RETURN_IF_ERROR(json::GetInt64(o, "total_mine_time_ms", &s.chain.total_mine_time_ms));
  ZV_RETURN_IF_ERROR(json::GetInt64(o, "mine_time_count", &s.chain.mine_time_count));
  ZV_RETURN_IF_ERROR(ReadMap(o, "miner_stats", &s.chain.miner_stats,
                             RecordReader<MinerStats>(MinerStatsFromJson)));
  ZV_RETURN_IF_ERROR(ReadMap(o, "miner_block_heights", &s.chain.miner_block_heights, ReadHeights));
  ZV_RETURN_IF_ERROR(json::GetUint64(o, "bodrr_pool_zivi", &l.bodrr_pool_zivi));
  ZV_RETURN_IF_ERROR(json::GetString(o, "bodrr_last_payout_day", &l.bodrr_last_payout_day));
  ZV_RETURN_IF_ERROR(
      json::GetString(o, "totmann_auto_last_sweep_day", &l.totmann_auto_last_sweep_day));

  NameRegistryState names;
  ZV_RETURN_IF_ERROR(
      ReadMap(o, "name_registry", &names.names, RecordReader<NameEntry>(NameEntryFromJson)));
  ZV_RETURN_IF_ERROR(ReadMap(o, "name_registry_addr", &names.addr_to_name, ReadString));
  // Both maps are read before the import because ImportState takes them together as one state. The
  // identity documents below follow the same pattern.
  l.name_reg.ImportState(std::move(names));
  DIDRegistryState dids;
  ZV_RETURN_IF_ERROR(
      ReadMap(o, "did_docs", &dids.docs, RecordReader<DIDDocument>(DIDDocumentFromJson)));
  ZV_RETURN_IF_ERROR(ReadMap(o, "did_addr_to_name", &dids.addr_to_name, ReadString));
  l.did_reg.ImportState(std::move(dids));
  ZV_RETURN_IF_ERROR(ReadMap(o, "credit_scores", &l.credit_scores,
                             RecordReader<CreditScoreEntry>(CreditScoreEntryFromJson)));
  ZV_RETURN_IF_ERROR(ReadMap(o, "validator_zide_scores", &l.validator_zide_scores, ReadUint));
  // Taken as written; it is not compared with ComputeHash here.
  ZV_RETURN_IF_ERROR(json::GetString(o, "state_hash", &s.state_hash));
  const boost::json::object* vs = nullptr;
  ZV_RETURN_IF_ERROR(json::GetObject(o, "validator_state", &vs));
  // Without such an object `validator_state` stays empty, which keeps a snapshot that carries none
  // distinct from one that carries an empty state.
  if (vs != nullptr) {
    ZV_ASSIGN_OR_RETURN(s.validator_state, ValidatorStateFromJson(*vs));
  }
  return s;
}

util::Result<StateSnapshot> ParseStateSnapshot(std::string_view text) {
  // The parsed object lives until this function returns. The snapshot holds its own strings and
  // maps, so it does not depend on the object or on `text` afterwards.
  ZV_ASSIGN_OR_RETURN(const boost::json::object o, json::ParseObject(text));
  return StateSnapshotFromJson(o);
}

}  // namespace zovuduv::core
