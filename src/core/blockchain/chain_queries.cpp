/*
 * Writes the result records as JSON by pushing keys and values, in call order, into a streaming
 * writer that the caller owns. Each record's WriteJson opens and closes one whole object, so it
 * can stand alone or follow another record's Key as a nested value. ChainStats takes its keys from
 * its entries at run time, while the other records have their keys fixed in the code. Nothing here
 * computes or checks the values; they go out as the record holds them.
 */
#include "core/blockchain/chain_queries.h"

#include "util/json.h"

namespace zovuduv::core {

// Scans the entries in order, so the first of two equal keys would win. The pointer leads into
// `entries`: it ends with the record and with any change that moves the vector's elements.
const StatValue* ChainStats::Find(std::string_view key) const {
  for (const auto& [k, v] : entries) {
    if (k == key) return &v;
  }
  return nullptr;
}

void ChainStats::WriteJson(util::json::Writer* w) const {
  w->BeginObject();
  for (const auto& [key, value] : entries) {
    w->Key(key);
    std::visit(
        [w](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, uint64_t>) {
            w->Uint(v);
          } else if constexpr (std::is_same_v<T, int64_t>) {
            w->Int(v);
          } else if constexpr (std::is_same_v<T, double>) {
            w->Double(v);
          } else if constexpr (std::is_same_v<T, std::string>) {
            w->String(v);
          } else {
            // Of StatValue's alternatives only bool is left here. A type added to the variant
            // needs its own branch above, or it would reach Bool too.
            w->Bool(v);
          }
        },
        value);
  }
  w->EndObject();
}

std::string ChainStats::ToJSON() const {
  std::string out;
  util::json::Writer w(&out);
  WriteJson(&w);
  return out;
}

void ChainInfo::WriteJson(util::json::Writer* w) const {
  w->BeginObject();
  w->Key("difficulty");
  w->Int(difficulty);
  w->Key("height");
  w->Uint(height);
  w->Key("last_hash");
  w->String(last_hash);
  w->Key("pending_tx");
  w->Int(pending_tx);
  w->Key("total_tx");
  w->Int(total_tx);
  w->Key("total_wallets");
  w->Int(total_wallets);
  w->EndObject();
}

void BurnHistoryResult::WriteJson(util::json::Writer* w) const {
  w->BeginObject();
  w->Key("entries");
  w->BeginArray();
  for (const BurnBlockEntry& e : entries) {
    w->BeginObject();
    w->Key("block_height");
    w->Uint(e.block_height);
    w->Key("timestamp");
    w->Int(e.timestamp);
    w->Key("burned_zivi");
    w->Uint(e.burned_zivi);
    w->Key("burned_zide");
    w->Double(e.burned_zide);
    w->Key("tx_count");
    w->Int(e.tx_count);
    if (e.slash_burn) {
      w->Key("slash_burn");
      w->Bool(true);
    }
    w->EndObject();
  }
  w->EndArray();
  w->Key("total_count");
  w->Int(total_count);
  w->Key("total_pages");
  w->Int(total_pages);
  w->Key("page");
  w->Int(page);
  w->Key("page_size");
  w->Int(page_size);
  w->Key("total_burned_zide");
  w->Double(total_burned_zide);
  // The key differs from the field's name. Renaming the field must leave the key alone, since
  // readers of the JSON know only the key.
  w->Key("equivocation_slash_zide");
  w->Double(equiv_slash_burned_zide);
  w->Key("fee_burned_zide");
  w->Double(fee_burned_zide);
  w->EndObject();
}

void TxHistoryEntry::WriteJson(util::json::Writer* w) const {
  w->BeginObject();
  w->Key("block_index");
  w->Uint(block_index);
  w->Key("block_hash");
  w->String(block_hash);
  w->Key("tx_hash");
  w->String(tx_hash);
  w->Key("type");
  w->String(type);
  w->Key("from");
  w->String(from);
  w->Key("to");
  w->String(to);
  w->Key("amount");
  w->Uint(amount);
  w->Key("amount_zide");
  w->Double(amount_zide);
  w->Key("fee");
  w->Uint(fee);
  w->Key("fee_zide");
  w->Double(fee_zide);
  w->Key("timestamp");
  w->Int(timestamp);
  w->Key("direction");
  w->String(direction);
  w->Key("is_leader_reward");
  w->Bool(is_leader_reward);
  w->EndObject();
}

void TxDetail::WriteJson(util::json::Writer* w) const {
  w->BeginObject();
  w->Key("transaction");
  WriteTransactionJson(transaction, w);
  w->Key("block_index");
  w->Uint(block_index);
  w->Key("block_hash");
  w->String(block_hash);
  w->Key("block_time");
  w->Int(block_time);
  w->Key("miner_name");
  w->String(miner_name);
  w->EndObject();
}

void AddressInfo::WriteJson(util::json::Writer* w) const {
  w->BeginObject();
  w->Key("address");
  w->String(address);
  w->Key("balance_zivi");
  w->Uint(balance_zivi);
  w->Key("balance_zide");
  w->Double(balance_zide);
  w->Key("tx_count");
  w->Int(tx_count);
  w->Key("blocks_mined");
  w->Int(blocks_mined);
  w->Key("first_seen");
  w->Int(first_seen);
  w->Key("last_seen");
  w->Int(last_seen);
  w->Key("total_sent");
  w->Uint(total_sent);
  w->Key("total_received");
  w->Uint(total_received);
  w->EndObject();
}

void SearchResult::WriteJson(util::json::Writer* w) const {
  w->BeginObject();
  w->Key("type");
  w->String(type);
  // The three optionals are tested one by one and `type` is not consulted, so whoever fills the
  // record keeps them in step. With type "tx" and only `tx` set, the object has the keys type and
  // tx.
  if (block) {
    w->Key("block");
    WriteBlockJson(*block, w);
  }
  if (tx) {
    w->Key("tx");
    tx->WriteJson(w);
  }
  if (address) {
    w->Key("address");
    address->WriteJson(w);
  }
  w->EndObject();
}

}  // namespace zovuduv::core
