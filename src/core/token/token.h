// DOD-1 tokens: user-made tokens with a supply, an optional cap, balances and allowances,
// driven by the six token transaction kinds.
//
// Symbols are compared, reserved and indexed in one form: trimmed of Unicode white space and
// upper-cased. The token id keeps the symbol exactly as the payload gives it, and the creation
// time is the timestamp of the block that applies the `token_create`, so every node applying
// the block derives the same id. Amounts are plain unsigned 64-bit integers; `decimals` is only
// carried. A balance or allowance that falls to 0 stays as a 0 entry; listings skip it.
//
// Ownership: a TokenManager owns its maps; readers get copies, and a copy of a manager shares
// nothing with the original (a rollback copy stays as it was).
// Thread-safety: every method may be called from any thread; the writers take the manager's
// own read-write lock exclusively, the readers shared, each for its own duration. Lock order:
// the chain's lock before this one; no other manager's lock is held together with it.
// Errors: the German texts given with each function; a writer that fails changes nothing.
#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/transaction/transaction.h"
#include "util/result.h"
#include "util/sync.h"
#include "util/thread_annotations.h"

namespace zovuduv::util::json {
class Writer;
}  // namespace zovuduv::util::json

namespace zovuduv::core {

inline constexpr std::string_view kTokenStandard = "DOD-1";
inline constexpr size_t kTokenNameMinBytes = 3;
inline constexpr size_t kTokenNameMaxBytes = 32;
inline constexpr size_t kTokenSymbolMinBytes = 2;
inline constexpr size_t kTokenSymbolMaxBytes = 8;
inline constexpr uint64_t kTokenMaxDecimals = 18;
// The largest initial supply, and the cap of a token created with max supply 0.
inline constexpr uint64_t kTokenDefaultMaxSupply = 10'000'000'000;
// Compared without regard to case.
inline constexpr std::string_view kReservedTokenSymbols[] = {"ZIDE", "ZIVI", "DOD", "BTC", "ETH"};

// The transaction kinds (kTxTokenCreate …) come from the transaction header.

struct TokenContract {
  std::string token_id;  // 64 lower-case hex digits (GenerateTokenID)
  std::string standard;  // "DOD-1"
  std::string name;      // the payload's name, untrimmed
  std::string symbol;    // trimmed and upper-cased
  uint8_t decimals = 0;
  uint64_t total_supply = 0;
  uint64_t max_supply = 0;
  std::string creator;  // the only address that may mint
  bool mintable = false;
  bool burnable = false;
  int64_t created_at = 0;  // Unix seconds: the creating block's timestamp
  uint64_t created_block = 0;
  std::string tx_hash;

  // Keys token_id, standard, name, symbol, decimals, total_supply, max_supply, creator,
  // mintable, burnable, created_at, created_block, tx_hash; all always written.
  void WriteJson(util::json::Writer* w) const;
  std::string ToJSON() const;

  friend bool operator==(const TokenContract&, const TokenContract&) = default;
};
util::Result<TokenContract> TokenContractFromJson(const boost::json::object& o);

using TokenAmounts = std::map<std::string, uint64_t, std::less<>>;  // address -> amount

// The manager's three maps, as snapshots hold them; every map is ordered, so every walk is the
// same on every node.
struct TokenManagerState {
  std::map<std::string, TokenContract, std::less<>> tokens;   // by token id
  std::map<std::string, TokenAmounts, std::less<>> balances;  // token id -> holder -> amount
  // token id -> owner -> spender -> amount
  std::map<std::string, std::map<std::string, TokenAmounts, std::less<>>, std::less<>> allowances;

  // {"tokens":{...},"balances":{...},"allowances":{...}}, keys in byte order.
  void WriteJson(util::json::Writer* w) const;
  std::string ToJSON() const;
  friend bool operator==(const TokenManagerState&, const TokenManagerState&) = default;
};
// Reads the form WriteJson writes; absent or null maps read as empty.
util::Result<TokenManagerState> TokenManagerStateFromJson(const boost::json::object& o);
util::Result<TokenManagerState> ParseTokenManagerState(std::string_view text);

// Payloads (the transaction's `data`). ToJSON writes every key in the listed order; the
// parsers fail only with the decoding error (a wrong type, a decimals value above 255, text
// that is not one JSON object); the operations check the values.
struct TokenCreateData {
  std::string name;
  std::string symbol;
  uint8_t decimals = 0;
  uint64_t total_supply = 0;
  uint64_t max_supply = 0;  // 0: kTokenDefaultMaxSupply
  bool mintable = false;
  bool burnable = false;

  std::string ToJSON() const;
  friend bool operator==(const TokenCreateData&, const TokenCreateData&) = default;
};
struct TokenTransferData {
  std::string token_id;
  std::string to;
  uint64_t amount = 0;

  std::string ToJSON() const;
  friend bool operator==(const TokenTransferData&, const TokenTransferData&) = default;
};
struct TokenMintData {
  std::string token_id;
  std::string to;
  uint64_t amount = 0;

  std::string ToJSON() const;
  friend bool operator==(const TokenMintData&, const TokenMintData&) = default;
};
struct TokenBurnData {
  std::string token_id;
  uint64_t amount = 0;

  std::string ToJSON() const;
  friend bool operator==(const TokenBurnData&, const TokenBurnData&) = default;
};
struct TokenApproveData {
  std::string token_id;
  std::string spender;
  uint64_t amount = 0;

  std::string ToJSON() const;
  friend bool operator==(const TokenApproveData&, const TokenApproveData&) = default;
};
struct TokenTransferFromData {
  std::string token_id;
  std::string from;  // the owner whose allowance the sender spends
  std::string to;
  uint64_t amount = 0;

  std::string ToJSON() const;
  friend bool operator==(const TokenTransferFromData&, const TokenTransferFromData&) = default;
};
util::Result<TokenCreateData> ParseTokenCreateData(std::string_view data);
util::Result<TokenTransferData> ParseTokenTransferData(std::string_view data);
util::Result<TokenMintData> ParseTokenMintData(std::string_view data);
util::Result<TokenBurnData> ParseTokenBurnData(std::string_view data);
util::Result<TokenApproveData> ParseTokenApproveData(std::string_view data);
util::Result<TokenTransferFromData> ParseTokenTransferFromData(std::string_view data);

// SHA-256 of "dod1:<creator>:<symbol>:<created_at>" as 64 lower-case hex digits.
std::string GenerateTokenID(std::string_view creator, std::string_view symbol, int64_t created_at);

// The one form symbols are compared in: Unicode white space trimmed, ASCII letters
// upper-cased (a valid symbol holds ASCII letters and digits only).
std::string NormalizeTokenSymbol(std::string_view symbol);

// The payload checks of a creation, first failing one decides: "token name muss 3-32 Zeichen
// lang sein", "token symbol muss 2-8 Zeichen lang sein", "token symbol darf nur
// alphanumerische Zeichen enthalten", "decimals darf maximal 18 sein", "initial supply muss
// groesser 0 sein", "total supply darf maximal 10000000000 sein", "total supply (%d) darf
// nicht groesser als max supply (%d) sein", "symbol '%s' ist reserviert" (trimmed symbol).
util::Result<> ValidateTokenCreate(const TokenCreateData& data);

// One token the address holds (GetTokensForAddress).
struct TokenHolding {
  std::string token_id;
  std::string symbol;
  std::string name;
  uint64_t balance = 0;
  uint8_t decimals = 0;

  // Keys token_id, symbol, name, balance, decimals.
  void WriteJson(util::json::Writer* w) const;
  friend bool operator==(const TokenHolding&, const TokenHolding&) = default;
};

class TokenManager {
 public:
  TokenManager() = default;
  TokenManager(const TokenManager& other) ZV_EXCLUDES(other.mu_);
  TokenManager& operator=(const TokenManager& other) ZV_EXCLUDES(mu_, other.mu_);

  // ValidateTokenCreate's errors, then "token symbol '%s' existiert bereits" (the payload's
  // symbol as given). Credits the whole supply to the creator. `block_time` is the Unix-seconds
  // timestamp of the block being applied.
  util::Result<TokenContract> CreateToken(const TokenCreateData& data, std::string_view creator,
                                          uint64_t block_index, int64_t block_time,
                                          std::string_view tx_hash) ZV_EXCLUDES(mu_);
  // "token %s nicht gefunden", "absender und empfaenger identisch", "betrag muss groesser 0
  // sein", "unzureichendes token-guthaben: hat %d, braucht %d".
  util::Result<> Transfer(std::string_view token_id, std::string_view from, std::string_view to,
                          uint64_t amount) ZV_EXCLUDES(mu_);
  // "token %s nicht gefunden", "token %s ist nicht mintable" (symbol), "nur der creator kann
  // tokens minten", "betrag muss groesser 0 sein", "max supply ueberschritten: aktuell %d + %d >
  // max %d". The sum is taken without wrapping, so no mint can pass 2^64 - 1.
  util::Result<> Mint(std::string_view token_id, std::string_view caller, std::string_view to,
                      uint64_t amount) ZV_EXCLUDES(mu_);
  // "token %s nicht gefunden", "token %s ist nicht burnable" (symbol), "betrag muss groesser 0
  // sein", "unzureichendes guthaben zum verbrennen: hat %d, braucht %d". The cap stays.
  util::Result<> Burn(std::string_view token_id, std::string_view from, uint64_t amount)
      ZV_EXCLUDES(mu_);
  // "token %s nicht gefunden", "owner und spender identisch"; sets the allowance, 0 included.
  util::Result<> Approve(std::string_view token_id, std::string_view owner,
                         std::string_view spender, uint64_t amount) ZV_EXCLUDES(mu_);
  // "token %s nicht gefunden", "betrag muss groesser 0 sein", "allowance unzureichend: erlaubt
  // %d, angefordert %d", "unzureichendes guthaben: hat %d, braucht %d".
  util::Result<> TransferFrom(std::string_view token_id, std::string_view spender,
                              std::string_view owner, std::string_view to, uint64_t amount)
      ZV_EXCLUDES(mu_);
  // Replaces the three maps and rebuilds the symbol index from the contracts.
  void ImportState(TokenManagerState state) ZV_EXCLUDES(mu_);

  std::optional<TokenContract> GetToken(std::string_view token_id) const ZV_EXCLUDES(mu_);
  // The symbol is normalised (NormalizeTokenSymbol) before the lookup.
  std::optional<TokenContract> GetTokenBySymbol(std::string_view symbol) const ZV_EXCLUDES(mu_);
  // 0 when there is no entry.
  uint64_t GetBalance(std::string_view token_id, std::string_view address) const ZV_EXCLUDES(mu_);
  uint64_t GetAllowance(std::string_view token_id, std::string_view owner,
                        std::string_view spender) const ZV_EXCLUDES(mu_);
  // By token id.
  std::vector<TokenContract> GetAllTokens() const ZV_EXCLUDES(mu_);
  // The non-zero balances of the token.
  TokenAmounts GetTokenHolders(std::string_view token_id) const ZV_EXCLUDES(mu_);
  // The tokens with a contract in which the address holds a non-zero balance, by token id.
  std::vector<TokenHolding> GetTokensForAddress(std::string_view address) const ZV_EXCLUDES(mu_);
  size_t TokenCount() const ZV_EXCLUDES(mu_);
  TokenManagerState ExportState() const ZV_EXCLUDES(mu_);
  // Calls `visit` once with the balance table under the manager's read lock, so that a reader
  // walking every balance needs no copy. `visit` must not call back into the manager.
  void VisitBalances(
      const std::function<void(const std::map<std::string, TokenAmounts, std::less<>>&)>& visit)
      const ZV_EXCLUDES(mu_);
  // The compact JSON of ExportState(); read back with ParseTokenManagerState and ImportState.
  std::string ToJSON() const ZV_EXCLUDES(mu_);

 private:
  mutable util::RWLock mu_;
  TokenManagerState state_ ZV_GUARDED_BY(mu_);
  // Normalised symbol -> token id; derived from state_.tokens, never serialised.
  std::map<std::string, std::string, std::less<>> symbol_index_ ZV_GUARDED_BY(mu_);
};

}  // namespace zovuduv::core
