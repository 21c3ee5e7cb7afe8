#include "core/transaction/transaction.h"

#include <algorithm>
#include <array>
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

constexpr std::array<TxKindInfo, 31> kKinds = {{
    {kTxTransfer, true},
    {kTxCoinbase, false},
    {kTxStake, true},
    {kTxBond, true},
    {kTxUnbond, true},
    {kTxAutoUnbond, true},
    {kTxSlash, false},
    {kTxPeerReport, true},
    {kTxPeerRegister, true},
    {kTxPeerCheck, true},
    {kTxValidatorAlive, true},
    {kTxValidatorPause, true},
    {kTxEmergencyUnban, true},
    {kTxEmergencyPromote, true},
    {kTxEquivocationProof, true},
    {kTxNameRegister, true},
    {kTxNameTransfer, true},
    {kTxTokenCreate, true},
    {kTxTokenTransfer, true},
    {kTxTokenTransferFrom, true},
    {kTxTokenApprove, true},
    {kTxTokenMint, true},
    {kTxTokenBurn, true},
    {kTxDidUpdate, true},
    {kTxDidRecovery, true},
    {kTxDidAttestation, true},
    {kTxTotmannConfigure, true},
    {kTxTotmannHeartbeat, true},
    {kTxTotmannClaim, true},
    {kTxTotmannAutoPayout, false},
    {kTxBodrrPayout, false},
}};

const TxKindInfo* FindKind(std::string_view kind) {
  const auto it = std::find_if(kKinds.begin(), kKinds.end(),
                               [kind](const TxKindInfo& k) { return k.kind == kind; });
  return it == kKinds.end() ? nullptr : &*it;
}

}  // namespace

std::span<const TxKindInfo> TxKinds() { return kKinds; }

bool IsKnownTxType(std::string_view kind) { return FindKind(kind) != nullptr; }

bool IsSignedTxType(std::string_view kind) {
  const TxKindInfo* k = FindKind(kind);
  return k == nullptr || k->is_signed;
}

std::string Transaction::CalculateHash() const {
  std::string text;
  // Four decimals of at most 20 characters each.
  text.reserve(type.size() + from.size() + to.size() + size_t{80});
  text += type;
  text += from;
  text += to;
  util::AppendDecimal(&text, amount);
  util::AppendDecimal(&text, fee);
  util::AppendDecimal(&text, timestamp);
  util::AppendDecimal(&text, nonce);
  return util::Sha256Hex(text);
}

std::string Transaction::FormattedTime() const { return FormatLocalDateTime(timestamp); }

Transaction NewTransaction(std::string_view kind, std::string from, std::string to, uint64_t amount,
                           uint64_t fee) {
  Transaction tx;
  tx.type = std::string(kind);
  tx.from = std::move(from);
  tx.to = std::move(to);
  tx.amount = amount;
  tx.fee = fee;
  tx.timestamp = util::GetClock().UnixSeconds();
  tx.hash = tx.CalculateHash();
  return tx;
}

Transaction NewCoinbaseTransaction(std::string to, uint64_t amount) {
  return NewTransaction(kTxCoinbase, "", std::move(to), amount, 0);
}

void WriteTransactionJson(const Transaction& tx, util::json::Writer* w) {
  w->BeginObject();
  w->Key("hash");
  w->String(tx.hash);
  w->Key("type");
  w->String(tx.type);
  w->Key("from");
  w->String(tx.from);
  w->Key("to");
  w->String(tx.to);
  w->Key("amount");
  w->Uint(tx.amount);
  w->Key("fee");
  w->Uint(tx.fee);
  w->Key("timestamp");
  w->Int(tx.timestamp);
  w->Key("signature");
  w->String(tx.signature);
  if (!tx.public_key.empty()) {
    w->Key("public_key");
    w->String(tx.public_key);
  }
  w->Key("nonce");
  w->Uint(tx.nonce);
  if (!tx.data.empty()) {
    w->Key("data");
    w->String(tx.data);
  }
  w->EndObject();
}

std::string EncodeTransaction(const Transaction& tx) {
  std::string out;
  out.reserve(256 + tx.signature.size() + tx.public_key.size() + tx.data.size());
  util::json::Writer w(&out);
  WriteTransactionJson(tx, &w);
  return out;
}

util::Result<Transaction> TransactionFromJson(const boost::json::value& v, std::string_view field) {
  Transaction tx;
  const boost::json::object* o = nullptr;
  ZV_RETURN_IF_ERROR(util::json::Decode(v, field, &o));
  if (o == nullptr) return tx;  // null
  namespace json = util::json;
  ZV_RETURN_IF_ERROR(json::GetString(*o, "hash", &tx.hash));
  ZV_RETURN_IF_ERROR(json::GetString(*o, "type", &tx.type));
  ZV_RETURN_IF_ERROR(json::GetString(*o, "from", &tx.from));
  ZV_RETURN_IF_ERROR(json::GetString(*o, "to", &tx.to));
  ZV_RETURN_IF_ERROR(json::GetUint64(*o, "amount", &tx.amount));
  ZV_RETURN_IF_ERROR(json::GetUint64(*o, "fee", &tx.fee));
  ZV_RETURN_IF_ERROR(json::GetInt64(*o, "timestamp", &tx.timestamp));
  ZV_RETURN_IF_ERROR(json::GetString(*o, "signature", &tx.signature));
  ZV_RETURN_IF_ERROR(json::GetString(*o, "public_key", &tx.public_key));
  ZV_RETURN_IF_ERROR(json::GetUint64(*o, "nonce", &tx.nonce));
  ZV_RETURN_IF_ERROR(json::GetString(*o, "data", &tx.data));
  return tx;
}

util::Result<Transaction> DecodeTransaction(std::string_view json) {
  ZV_ASSIGN_OR_RETURN(boost::json::value v, util::json::Parse(json));
  return TransactionFromJson(v);
}

}  // namespace zovuduv::core
