/*
 * Keeps user-made tokens: creation, supply, balances and allowances, with the JSON forms of
 * records, payloads and the whole state. Payload text goes through a parser that checks types
 * only; the manager's operations then check the values and change the maps. Each writer takes the
 * manager's lock, runs its checks and only then writes, so an error leaves the maps untouched. The
 * symbol index is a second view of the contracts and must change under the same lock as they do.
 * State leaves as a copy or JSON and comes back through ImportState, which rebuilds that index.
 */
#include "core/token/token.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <utility>

#include "core/name_service/unicode_text.h"
#include "util/format.h"
#include "util/json.h"
#include "util/sha256.h"
#include "util/strings.h"

namespace zovuduv::core {
namespace json = util::json;

namespace {

// Shared by the five operations on an existing token, so an unknown id gives the same text in
// each.
util::Error NotFound(std::string_view token_id) {
  return util::Errorf("token %s nicht gefunden", token_id);
}

// Used by the operations that move, make or destroy tokens. Approve does not use it, because an
// allowance of 0 is a valid way to withdraw one.
util::Error ZeroAmount() { return util::Error("betrag muss groesser 0 sein"); }

bool IsAsciiAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The size test comes first, so strings of unequal length are told apart without building lowered
// copies.
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && util::AsciiLower(a) == util::AsciiLower(b);
}

// A missing entry reads as 0.
uint64_t AmountIn(const TokenAmounts& m, std::string_view address) {
  const auto it = m.find(address);
  return it == m.end() ? 0 : it->second;
}

// Finds or creates the entry, starting a new one at 0, so callers can add, subtract or assign in
// place. Because it inserts, the refusal checks read through AmountIn instead. The reference stays
// valid when other entries are added, as std::map does not move its nodes.
uint64_t& EntryOf(TokenAmounts& m, std::string_view address) {
  auto it = m.find(address);
  if (it == m.end()) it = m.emplace(std::string(address), 0).first;
  return it->second;
}

// uint8 as a decoding rule: a number above 255 is a decode error, like any out-of-range value.
util::Result<> GetUint8(const boost::json::object& o, std::string_view key, uint8_t* out) {
  // Starts from the field's present value, so if the reader leaves v alone the field keeps what it
  // had.
  uint64_t v = *out;
  ZV_RETURN_IF_ERROR(json::GetUint64(o, key, &v));
  // Must come before the cast, which keeps only the low eight bits: 255 passes, while 256 would
  // otherwise be stored as 0.
  if (v > 255) {
    return util::Errorf("json: cannot unmarshal number %d into field %q of type uint8", v, key);
  }
  *out = static_cast<uint8_t>(v);
  return util::Ok();
}

// Writes 0 entries too, so a state read back compares equal to the one written.
void WriteAmounts(json::Writer* w, const TokenAmounts& m) {
  w->BeginObject();
  for (const auto& [address, amount] : m) {
    w->Key(address);
    w->Uint(amount);
  }
  w->EndObject();
}

// Adds the decoded entries to a table the caller has already created. A failure halfway leaves
// that table partly filled; the callers then return the error and drop the whole state they were
// building.
util::Result<> ReadAmounts(const boost::json::value& v, std::string_view field, TokenAmounts* out) {
  const boost::json::object* m = nullptr;
  ZV_RETURN_IF_ERROR(json::Decode(v, field, &m));
  // A null table adds nothing and is not an error.
  if (m == nullptr) return util::Ok();
  for (const auto& [address, amount] : *m) {
    uint64_t a = 0;
    ZV_RETURN_IF_ERROR(json::Decode(amount, field, &a));
    out->insert_or_assign(std::string(address), a);
  }
  return util::Ok();
}

// The balance table of a token, or null when it has none yet.
TokenAmounts* FindHolders(TokenManagerState& s, std::string_view token_id) {
  // Uses find rather than operator[], which would insert an empty table for an unknown id. The
  // pointer leads into the state itself, so it may be used only while the manager's lock is held.
  const auto it = s.balances.find(token_id);
  return it == s.balances.end() ? nullptr : &it->second;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Records

void TokenContract::WriteJson(json::Writer* w) const {
  // Writes into the caller's writer, so the same code serves a contract on its own and one nested
  // in the state's token map.
  w->BeginObject();
  w->Key("token_id");
  w->String(token_id);
  w->Key("standard");
  w->String(standard);
  w->Key("name");
  w->String(name);
  w->Key("symbol");
  w->String(symbol);
  w->Key("decimals");
  w->Uint(decimals);
  w->Key("total_supply");
  w->Uint(total_supply);
  w->Key("max_supply");
  w->Uint(max_supply);
  w->Key("creator");
  w->String(creator);
  w->Key("mintable");
  w->Bool(mintable);
  w->Key("burnable");
  w->Bool(burnable);
  w->Key("created_at");
  w->Int(created_at);
  w->Key("created_block");
  w->Uint(created_block);
  w->Key("tx_hash");
  w->String(tx_hash);
  w->EndObject();
}

std::string TokenContract::ToJSON() const {
  std::string out;
  json::Writer w(&out);
  WriteJson(&w);
  return out;
}

// Stops at the first field that fails to decode. It checks types and number ranges only: the
// limits of ValidateTokenCreate are not applied to a contract read back.
util::Result<TokenContract> TokenContractFromJson(const boost::json::object& o) {
  TokenContract c;
  ZV_RETURN_IF_ERROR(json::GetString(o, "token_id", &c.token_id));
  ZV_RETURN_IF_ERROR(json::GetString(o, "standard", &c.standard));
  ZV_RETURN_IF_ERROR(json::GetString(o, "name", &c.name));
  ZV_RETURN_IF_ERROR(json::GetString(o, "symbol", &c.symbol));
  ZV_RETURN_IF_ERROR(GetUint8(o, "decimals", &c.decimals));
  ZV_RETURN_IF_ERROR(json::GetUint64(o, "total_supply", &c.total_supply));
  ZV_RETURN_IF_ERROR(json::GetUint64(o, "max_supply", &c.max_supply));
  ZV_RETURN_IF_ERROR(json::GetString(o, "creator", &c.creator));
  ZV_RETURN_IF_ERROR(json::GetBool(o, "mintable", &c.mintable));
  ZV_RETURN_IF_ERROR(json::GetBool(o, "burnable", &c.burnable));
  ZV_RETURN_IF_ERROR(json::GetInt64(o, "created_at", &c.created_at));
  ZV_RETURN_IF_ERROR(json::GetUint64(o, "created_block", &c.created_block));
  ZV_RETURN_IF_ERROR(json::GetString(o, "tx_hash", &c.tx_hash));
  return c;
}

void TokenManagerState::WriteJson(json::Writer* w) const {
  w->BeginObject();
  w->Key("tokens");
  w->BeginObject();
  // The map key is written as well as the contract's own token_id field; the reader takes the key
  // as the id to file the contract under.
  for (const auto& [id, c] : tokens) {
    w->Key(id);
    c.WriteJson(w);
  }
  w->EndObject();
  w->Key("balances");
  w->BeginObject();
  for (const auto& [id, holders] : balances) {
    w->Key(id);
    WriteAmounts(w, holders);
  }
  w->EndObject();
  w->Key("allowances");
  w->BeginObject();
  // Allowances nest one level deeper than balances: token id, then owner, then a spender table in
  // the same form as a balance table.
  for (const auto& [id, owners] : allowances) {
    w->Key(id);
    w->BeginObject();
    for (const auto& [owner, spenders] : owners) {
      w->Key(owner);
      WriteAmounts(w, spenders);
    }
    w->EndObject();
  }
  w->EndObject();
  w->EndObject();
}

std::string TokenManagerState::ToJSON() const {
  std::string out;
  json::Writer w(&out);
  WriteJson(&w);
  return out;
}

// Builds a fresh state, and an error anywhere returns in its place, so callers never get a
// half-read one. The three maps are read independently: a balance table whose token has no
// contract is accepted.
util::Result<TokenManagerState> TokenManagerStateFromJson(const boost::json::object& o) {
  TokenManagerState s;
  const boost::json::object* tokens = nullptr;
  ZV_RETURN_IF_ERROR(json::GetObject(o, "tokens", &tokens));
  if (tokens != nullptr) {
    for (const auto& [id, v] : *tokens) {
      const boost::json::object* c = nullptr;
      ZV_RETURN_IF_ERROR(json::Decode(v, "tokens", &c));
      // A null contract is skipped, so no empty contract is filed under its id.
      if (c == nullptr) continue;
      ZV_ASSIGN_OR_RETURN(TokenContract contract, TokenContractFromJson(*c));
      s.tokens.insert_or_assign(std::string(id), std::move(contract));
    }
  }
  const boost::json::object* balances = nullptr;
  ZV_RETURN_IF_ERROR(json::GetObject(o, "balances", &balances));
  if (balances != nullptr) {
    for (const auto& [id, v] : *balances) {
      // The table is created before its contents are read, so a token with a null or empty table
      // still gets an entry.
      ZV_RETURN_IF_ERROR(ReadAmounts(v, "balances", &s.balances[std::string(id)]));
    }
  }
  const boost::json::object* allowances = nullptr;
  ZV_RETURN_IF_ERROR(json::GetObject(o, "allowances", &allowances));
  if (allowances != nullptr) {
    for (const auto& [id, v] : *allowances) {
      const boost::json::object* owners = nullptr;
      ZV_RETURN_IF_ERROR(json::Decode(v, "allowances", &owners));
      // Created ahead of the null test for the same reason as the balance tables: the token id
      // stays present even without owners.
      auto& table = s.allowances[std::string(id)];
      if (owners == nullptr) continue;
      for (const auto& [owner, spenders] : *owners) {
        ZV_RETURN_IF_ERROR(ReadAmounts(spenders, "allowances", &table[std::string(owner)]));
      }
    }
  }
  return s;
}

// The parsed object lives only for this call; the returned state holds its own strings, so nothing
// points back into it.
util::Result<TokenManagerState> ParseTokenManagerState(std::string_view text) {
  ZV_ASSIGN_OR_RETURN(const boost::json::object o, json::ParseObject(text));
  return TokenManagerStateFromJson(o);
}

// ---------------------------------------------------------------------------------------------
// Payloads

std::string TokenCreateData::ToJSON() const {
  std::string out;
  json::Writer w(&out);
  w.BeginObject();
  w.Key("name");
  w.String(name);
  w.Key("symbol");
  w.String(symbol);
  w.Key("decimals");
  w.Uint(decimals);
  w.Key("total_supply");
  w.Uint(total_supply);
  w.Key("max_supply");
  w.Uint(max_supply);
  w.Key("mintable");
  w.Bool(mintable);
  w.Key("burnable");
  w.Bool(burnable);
  w.EndObject();
  return out;
}

std::string TokenTransferData::ToJSON() const {
  std::string out;
  json::Writer w(&out);
  w.BeginObject();
  w.Key("token_id");
  w.String(token_id);
  w.Key("to");
  w.String(to);
  w.Key("amount");
  w.Uint(amount);
  w.EndObject();
  return out;
}

std::string TokenMintData::ToJSON() const {
  std::string out;
  json::Writer w(&out);
  w.BeginObject();
  w.Key("token_id");
  w.String(token_id);
  w.Key("to");
  w.String(to);
  w.Key("amount");
  w.Uint(amount);
  w.EndObject();
  return out;
}

// The payload names no holder: Burn takes the address whose balance shrinks as a separate
// argument.
std::string TokenBurnData::ToJSON() const {
  std::string out;
  json::Writer w(&out);
  w.BeginObject();
  w.Key("token_id");
  w.String(token_id);
  w.Key("amount");
  w.Uint(amount);
  w.EndObject();
  return out;
}

std::string TokenApproveData::ToJSON() const {
  std::string out;
  json::Writer w(&out);
  w.BeginObject();
  w.Key("token_id");
  w.String(token_id);
  w.Key("spender");
  w.String(spender);
  w.Key("amount");
  w.Uint(amount);
  w.EndObject();
  return out;
}

// Carries the owner as "from" but not the spender, whom TransferFrom takes as a separate argument.
std::string TokenTransferFromData::ToJSON() const {
  std::string out;
  json::Writer w(&out);
  w.BeginObject();
  w.Key("token_id");
  w.String(token_id);
  w.Key("from");
  w.String(from);
  w.Key("to");
  w.String(to);
  w.Key("amount");
  w.Uint(amount);
  w.EndObject();
  return out;
}

// Decodes without judging the values: a supply of 0 or a one-letter symbol parses here and is
// refused later by ValidateTokenCreate, which CreateToken runs first.
util::Result<TokenCreateData> ParseTokenCreateData(std::string_view data) {
  ZV_ASSIGN_OR_RETURN(const boost::json::object o, json::ParseObject(data));
  TokenCreateData d;
  ZV_RETURN_IF_ERROR(json::GetString(o, "name", &d.name));
  ZV_RETURN_IF_ERROR(json::GetString(o, "symbol", &d.symbol));
  ZV_RETURN_IF_ERROR(GetUint8(o, "decimals", &d.decimals));
  ZV_RETURN_IF_ERROR(json::GetUint64(o, "total_supply", &d.total_supply));
  ZV_RETURN_IF_ERROR(json::GetUint64(o, "max_supply", &d.max_supply));
  ZV_RETURN_IF_ERROR(json::GetBool(o, "mintable", &d.mintable));
  ZV_RETURN_IF_ERROR(json::GetBool(o, "burnable", &d.burnable));
  return d;
}

util::Result<TokenTransferData> ParseTokenTransferData(std::string_view data) {
  ZV_ASSIGN_OR_RETURN(const boost::json::object o, json::ParseObject(data));
  TokenTransferData d;
  ZV_RETURN_IF_ERROR(json::GetString(o, "token_id", &d.token_id));
  ZV_RETURN_IF_ERROR(json::GetString(o, "to", &d.to));
  ZV_RETURN_IF_ERROR(json::GetUint64(o, "amount", &d.amount));
  return d;
}

util::Result<TokenMintData> ParseTokenMintData(std::string_view data) {
  ZV_ASSIGN_OR_RETURN(const boost::json::object o, json::ParseObject(data));
  TokenMintData d;
  ZV_RETURN_IF_ERROR(json::GetString(o, "token_id", &d.token_id));
  ZV_RETURN_IF_ERROR(json::GetString(o, "to", &d.to));
  ZV_RETURN_IF_ERROR(json::GetUint64(o, "amount", &d.amount));
  return d;
}

util::Result<TokenBurnData> ParseTokenBurnData(std::string_view data) {
  ZV_ASSIGN_OR_RETURN(const boost::json::object o, json::ParseObject(data));
  TokenBurnData d;
  ZV_RETURN_IF_ERROR(json::GetString(o, "token_id", &d.token_id));
  ZV_RETURN_IF_ERROR(json::GetUint64(o, "amount", &d.amount));
  return d;
}

util::Result<TokenApproveData> ParseTokenApproveData(std::string_view data) {
  ZV_ASSIGN_OR_RETURN(const boost::json::object o, json::ParseObject(data));
  TokenApproveData d;
  ZV_RETURN_IF_ERROR(json::GetString(o, "token_id", &d.token_id));
  ZV_RETURN_IF_ERROR(json::GetString(o, "spender", &d.spender));
  ZV_RETURN_IF_ERROR(json::GetUint64(o, "amount", &d.amount));
  return d;
}

// The token's existence, the allowance and the balance are not looked at here; TransferFrom checks
// them against the state.
util::Result<TokenTransferFromData> ParseTokenTransferFromData(std::string_view data) {
  ZV_ASSIGN_OR_RETURN(const boost::json::object o, json::ParseObject(data));
  TokenTransferFromData d;
  ZV_RETURN_IF_ERROR(json::GetString(o, "token_id", &d.token_id));
  ZV_RETURN_IF_ERROR(json::GetString(o, "from", &d.from));
  ZV_RETURN_IF_ERROR(json::GetString(o, "to", &d.to));
  ZV_RETURN_IF_ERROR(json::GetUint64(o, "amount", &d.amount));
  return d;
}

void TokenHolding::WriteJson(json::Writer* w) const {
  w->BeginObject();
  w->Key("token_id");
  w->String(token_id);
  w->Key("symbol");
  w->String(symbol);
  w->Key("name");
  w->String(name);
  w->Key("balance");
  w->Uint(balance);
  // The balance above is the plain stored integer; decimals is written beside it and no scaling is
  // applied.
  w->Key("decimals");
  w->Uint(decimals);
  w->EndObject();
}

// ---------------------------------------------------------------------------------------------
// Rules

std::string GenerateTokenID(std::string_view creator, std::string_view symbol, int64_t created_at) {
  // For creator zidea, symbol abc and time 12 the hashed text is "dod1:zidea:abc:12". Any change
  // to the prefix, separators or field order gives different ids for the same creation.
  std::string text = "dod1:";
  text.append(creator);
  text.push_back(':');
  text.append(symbol);
  text.push_back(':');
  util::AppendDecimal(&text, created_at);
  return util::Sha256Hex(text);
}

// Turns " ab1 " into "AB1". Only the bytes a to z are changed, so the result does not depend on
// the locale and multi-byte characters inside the text stay whole.
std::string NormalizeTokenSymbol(std::string_view symbol) {
  std::string s(TrimUnicodeSpace(symbol));
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

util::Result<> ValidateTokenCreate(const TokenCreateData& data) {
  // Lengths are counted in bytes after trimming: a name of three spaces has length 0 and is
  // refused, and a two-byte UTF-8 letter counts as 2.
  const std::string_view name = TrimUnicodeSpace(data.name);
  if (name.size() < kTokenNameMinBytes || name.size() > kTokenNameMaxBytes) {
    return util::Errorf("token name muss %d-%d Zeichen lang sein", kTokenNameMinBytes,
                        kTokenNameMaxBytes);
  }
  const std::string_view symbol = TrimUnicodeSpace(data.symbol);
  if (symbol.size() < kTokenSymbolMinBytes || symbol.size() > kTokenSymbolMaxBytes) {
    return util::Errorf("token symbol muss %d-%d Zeichen lang sein", kTokenSymbolMinBytes,
                        kTokenSymbolMaxBytes);
  }
  // From here on the symbol is plain ASCII, which is why folding ASCII case is enough for the
  // reserved names below.
  for (char c : symbol) {
    if (!IsAsciiAlnum(c)) {
      return util::Error("token symbol darf nur alphanumerische Zeichen enthalten");
    }
  }
  if (data.decimals > kTokenMaxDecimals) {
    return util::Errorf("decimals darf maximal %d sein", kTokenMaxDecimals);
  }
  if (data.total_supply == 0) return util::Error("initial supply muss groesser 0 sein");
  // Also guarantees that the supply fits under the cap CreateToken fills in when max_supply is 0.
  if (data.total_supply > kTokenDefaultMaxSupply) {
    return util::Errorf("total supply darf maximal %d sein", kTokenDefaultMaxSupply);
  }
  // A max_supply of 0 means the default cap and skips this test. With a supply of 100, a cap of 50
  // is refused and a cap of 100 passes.
  if (data.max_supply != 0 && data.max_supply < data.total_supply) {
    return util::Errorf("total supply (%d) darf nicht groesser als max supply (%d) sein",
                        data.total_supply, data.max_supply);
  }
  for (std::string_view reserved : kReservedTokenSymbols) {
    // Compares the trimmed symbol, so " btc " is refused just like "BTC".
    if (EqualsIgnoringAsciiCase(symbol, reserved)) {
      return util::Errorf("symbol '%s' ist reserviert", symbol);
    }
  }
  return util::Ok();
}

// ---------------------------------------------------------------------------------------------
// TokenManager

TokenManager::TokenManager(const TokenManager& other) {
  // The maps are assigned in the body, not in an initialiser list, because they may be read only
  // once the source's lock is held. The new object's own lock is not needed: no other thread can
  // reach it yet.
  util::ReaderLock lock(&other.mu_);
  state_ = other.state_;
  symbol_index_ = other.symbol_index_;
}

TokenManager& TokenManager::operator=(const TokenManager& other) {
  // Assigning a manager to itself would only copy both maps out and put them back.
  if (this == &other) return *this;
  // Never two manager locks at once: copy out under the source's lock, then swap in.
  TokenManagerState state;
  std::map<std::string, std::string, std::less<>> index;
  {
    // This block ends before the writer lock is taken. Were the two nested, a = b on one thread
    // and b = a on another could each wait for the other's lock.
    util::ReaderLock lock(&other.mu_);
    state = other.state_;
    index = other.symbol_index_;
  }
  util::WriterLock lock(&mu_);
  state_ = std::move(state);
  symbol_index_ = std::move(index);
  return *this;
}

util::Result<TokenContract> TokenManager::CreateToken(const TokenCreateData& data,
                                                      std::string_view creator,
                                                      uint64_t block_index, int64_t block_time,
                                                      std::string_view tx_hash) {
  // Validation and the building of the record use only the arguments, so both run before the lock
  // is taken.
  ZV_RETURN_IF_ERROR(ValidateTokenCreate(data));
  std::string symbol = NormalizeTokenSymbol(data.symbol);
  TokenContract c;
  // Uses the payload's symbol, not the normalised one: "abc" and "ABC" give different ids although
  // they claim the same index entry.
  c.token_id = GenerateTokenID(creator, data.symbol, block_time);
  c.standard = std::string(kTokenStandard);
  c.name = data.name;
  c.symbol = symbol;
  c.decimals = data.decimals;
  c.total_supply = data.total_supply;
  // The cap is stored already resolved, so Mint can compare against it without a special case for
  // 0.
  c.max_supply = data.max_supply == 0 ? kTokenDefaultMaxSupply : data.max_supply;
  c.creator = std::string(creator);
  c.mintable = data.mintable;
  c.burnable = data.burnable;
  c.created_at = block_time;
  c.created_block = block_index;
  c.tx_hash = std::string(tx_hash);

  util::WriterLock lock(&mu_);
  // The test and the insert below share one lock span; otherwise two creations of one symbol could
  // both pass. The key is the normalised form, so " abc " collides with an existing "ABC".
  if (symbol_index_.contains(symbol)) {
    return util::Errorf("token symbol '%s' existiert bereits", data.symbol);
  }
  // The id covers creator, symbol and second; a second token of one creator with one symbol
  // in one block is refused above already, so an id is never overwritten.
  symbol_index_.insert_or_assign(std::move(symbol), c.token_id);
  state_.tokens.insert_or_assign(c.token_id, c);
  // Credits the full supply, which makes the balances add up to total_supply from the start; the
  // later operations keep that sum.
  EntryOf(state_.balances[c.token_id], creator) += c.total_supply;
  return c;
}

util::Result<> TokenManager::Transfer(std::string_view token_id, std::string_view from,
                                      std::string_view to, uint64_t amount) {
  util::WriterLock lock(&mu_);
  if (!state_.tokens.contains(token_id)) return NotFound(token_id);
  if (from == to) return util::Error("absender und empfaenger identisch");
  // Besides refusing empty transfers, this makes the amount at least 1, so a token without a
  // balance table fails the balance check below and holders is not null where it is dereferenced.
  if (amount == 0) return ZeroAmount();
  // Look up before writing: a refused transfer must not even add an empty table.
  TokenAmounts* holders = FindHolders(state_, token_id);
  const uint64_t have = holders == nullptr ? 0 : AmountIn(*holders, from);
  if (have < amount) {
    return util::Errorf("unzureichendes token-guthaben: hat %d, braucht %d", have, amount);
  }
  // With balances zidea 4 and no entry for zideB, moving 1 leaves 3 and 1. While balances add up
  // to the supply, the receiver's sum cannot exceed it and so cannot wrap.
  EntryOf(*holders, from) -= amount;
  EntryOf(*holders, to) += amount;
  return util::Ok();
}

util::Result<> TokenManager::Mint(std::string_view token_id, std::string_view caller,
                                  std::string_view to, uint64_t amount) {
  util::WriterLock lock(&mu_);
  const auto it = state_.tokens.find(token_id);
  if (it == state_.tokens.end()) return NotFound(token_id);
  TokenContract& c = it->second;
  if (!c.mintable) return util::Errorf("token %s ist nicht mintable", c.symbol);
  if (c.creator != caller) return util::Error("nur der creator kann tokens minten");
  if (amount == 0) return ZeroAmount();
  // In 64 bits a supply of 2^64 - 1 plus 1 would wrap to 0 and pass. Reaching the cap exactly is
  // allowed: with supply 8 and cap 10, minting 2 passes and 3 is refused.
  if (static_cast<unsigned __int128>(c.total_supply) + amount > c.max_supply) {
    return util::Errorf("max supply ueberschritten: aktuell %d + %d > max %d", c.total_supply,
                        amount, c.max_supply);
  }
  // Supply and balance rise by the same amount under one lock, so readers do not see one without
  // the other.
  c.total_supply += amount;
  EntryOf(state_.balances[c.token_id], to) += amount;
  return util::Ok();
}

// Any holder may burn from their own balance; unlike Mint, there is no creator check. A lower
// supply leaves room under the unchanged cap: at supply 10 of 10, burning 3 lets a mintable token
// mint 3 again.
util::Result<> TokenManager::Burn(std::string_view token_id, std::string_view from,
                                  uint64_t amount) {
  util::WriterLock lock(&mu_);
  const auto it = state_.tokens.find(token_id);
  if (it == state_.tokens.end()) return NotFound(token_id);
  TokenContract& c = it->second;
  if (!c.burnable) return util::Errorf("token %s ist nicht burnable", c.symbol);
  if (amount == 0) return ZeroAmount();
  TokenAmounts* holders = FindHolders(state_, token_id);
  const uint64_t have = holders == nullptr ? 0 : AmountIn(*holders, from);
  if (have < amount) {
    return util::Errorf("unzureichendes guthaben zum verbrennen: hat %d, braucht %d", have, amount);
  }
  EntryOf(*holders, from) -= amount;
  // Balances add up to the supply, so this cannot wrap on chain-built state; an imported
  // state that breaks that is floored at 0 rather than wrapped.
  c.total_supply = c.total_supply >= amount ? c.total_supply - amount : 0;
  return util::Ok();
}

util::Result<> TokenManager::Approve(std::string_view token_id, std::string_view owner,
                                     std::string_view spender, uint64_t amount) {
  util::WriterLock lock(&mu_);
  if (!state_.tokens.contains(token_id)) return NotFound(token_id);
  if (owner == spender) return util::Error("owner und spender identisch");
  // Replaces the old allowance instead of adding to it: 5 followed by 3 leaves 3. The owner's
  // balance is not consulted, so an allowance may exceed it; TransferFrom checks both.
  EntryOf(state_.allowances[std::string(token_id)][std::string(owner)], spender) = amount;
  return util::Ok();
}

util::Result<> TokenManager::TransferFrom(std::string_view token_id, std::string_view spender,
                                          std::string_view owner, std::string_view to,
                                          uint64_t amount) {
  util::WriterLock lock(&mu_);
  if (!state_.tokens.contains(token_id)) return NotFound(token_id);
  if (amount == 0) return ZeroAmount();
  // Walks the two levels with find, so a refused call leaves no empty owner or spender tables
  // behind. The pointer is to the stored table and outlives the iterators.
  TokenAmounts* spenders = nullptr;
  if (const auto t = state_.allowances.find(token_id); t != state_.allowances.end()) {
    if (const auto o = t->second.find(owner); o != t->second.end()) spenders = &o->second;
  }
  const uint64_t allowed = spenders == nullptr ? 0 : AmountIn(*spenders, spender);
  // The amount is at least 1 here, so a missing spender table, read as 0, always returns at this
  // point and spenders is valid below.
  if (allowed < amount) {
    return util::Errorf("allowance unzureichend: erlaubt %d, angefordert %d", allowed, amount);
  }
  TokenAmounts* holders = FindHolders(state_, token_id);
  const uint64_t have = holders == nullptr ? 0 : AmountIn(*holders, owner);
  if (have < amount) {
    return util::Errorf("unzureichendes guthaben: hat %d, braucht %d", have, amount);
  }
  // Both checks have passed before the first write. With balance 4, allowance 5 and amount 3, the
  // owner keeps 1, the receiver gains 3 and the allowance falls to 2. If owner and receiver are
  // the same, the balance ends unchanged but the allowance is still used up.
  EntryOf(*holders, owner) -= amount;
  EntryOf(*holders, to) += amount;
  EntryOf(*spenders, spender) -= amount;
  return util::Ok();
}

// Takes the state as given, without checking balances against supplies. The index is built before
// locking, since the argument belongs to this call alone, and both members are then replaced in
// one lock span so no reader pairs new contracts with an old index.
void TokenManager::ImportState(TokenManagerState state) {
  std::map<std::string, std::string, std::less<>> index;
  for (const auto& [id, c] : state.tokens) {
    // Points at the map key, which is what GetTokenBySymbol looks up. If two contracts share a
    // normalised symbol, the one with the greater id wins, as the walk is in ascending order.
    index.insert_or_assign(NormalizeTokenSymbol(c.symbol), id);
  }
  util::WriterLock lock(&mu_);
  state_ = std::move(state);
  symbol_index_ = std::move(index);
}

std::optional<TokenContract> TokenManager::GetToken(std::string_view token_id) const {
  util::ReaderLock lock(&mu_);
  const auto it = state_.tokens.find(token_id);
  if (it == state_.tokens.end()) return std::nullopt;
  return it->second;
}

std::optional<TokenContract> TokenManager::GetTokenBySymbol(std::string_view symbol) const {
  const std::string s = NormalizeTokenSymbol(symbol);
  util::ReaderLock lock(&mu_);
  const auto id = symbol_index_.find(s);
  if (id == symbol_index_.end()) return std::nullopt;
  const auto it = state_.tokens.find(id->second);
  // An index entry without a contract reads as not found.
  if (it == state_.tokens.end()) return std::nullopt;
  return it->second;
}

uint64_t TokenManager::GetBalance(std::string_view token_id, std::string_view address) const {
  util::ReaderLock lock(&mu_);
  const auto t = state_.balances.find(token_id);
  // An unknown token and a holder without an entry both read as 0; callers who need to tell them
  // apart must ask GetToken.
  return t == state_.balances.end() ? 0 : AmountIn(t->second, address);
}

uint64_t TokenManager::GetAllowance(std::string_view token_id, std::string_view owner,
                                    std::string_view spender) const {
  util::ReaderLock lock(&mu_);
  const auto t = state_.allowances.find(token_id);
  if (t == state_.allowances.end()) return 0;
  const auto o = t->second.find(owner);
  return o == t->second.end() ? 0 : AmountIn(o->second, spender);
}

std::vector<TokenContract> TokenManager::GetAllTokens() const {
  util::ReaderLock lock(&mu_);
  std::vector<TokenContract> out;
  out.reserve(state_.tokens.size());
  for (const auto& [id, c] : state_.tokens) out.push_back(c);
  return out;
}

TokenAmounts TokenManager::GetTokenHolders(std::string_view token_id) const {
  util::ReaderLock lock(&mu_);
  TokenAmounts out;
  const auto t = state_.balances.find(token_id);
  if (t == state_.balances.end()) return out;
  for (const auto& [address, amount] : t->second) {
    // For the table {zideB 0, zidea 2} the result is {zidea 2}.
    if (amount != 0) out.emplace(address, amount);
  }
  return out;
}

std::vector<TokenHolding> TokenManager::GetTokensForAddress(std::string_view address) const {
  util::ReaderLock lock(&mu_);
  std::vector<TokenHolding> out;
  // Visits every token's table with one lookup in each, as there is no index by address; the cost
  // grows with the number of tokens.
  for (const auto& [id, holders] : state_.balances) {
    const uint64_t balance = AmountIn(holders, address);
    if (balance == 0) continue;
    const auto c = state_.tokens.find(id);
    // An imported state may hold balances for a token without a contract; with no symbol or name
    // to show, such a table is left out.
    if (c == state_.tokens.end()) continue;
    out.push_back({id, c->second.symbol, c->second.name, balance, c->second.decimals});
  }
  return out;
}

size_t TokenManager::TokenCount() const {
  util::ReaderLock lock(&mu_);
  return state_.tokens.size();
}

TokenManagerState TokenManager::ExportState() const {
  util::ReaderLock lock(&mu_);
  return state_;
}

void TokenManager::VisitBalances(
    const std::function<void(const std::map<std::string, TokenAmounts, std::less<>>&)>& visit)
    const {
  util::ReaderLock lock(&mu_);
  // Passes the live table, not a copy: the reference must not be kept after visit returns, and
  // writers wait for as long as visit runs.
  visit(state_.balances);
}

std::string TokenManager::ToJSON() const {
  util::ReaderLock lock(&mu_);
  // Serialises in place under the read lock, which spares the copy ExportState would make. The
  // symbol index is not part of the text.
  return state_.ToJSON();
}

}  // namespace zovuduv::core
