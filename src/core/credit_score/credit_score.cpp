/*
 * Rates addresses in two stages: blocks are folded into per-address activity counters, then those
 * counters and a few chain-side inputs become points, a capped total, a level and a label.
 * FoldInto counts for every address at once on behalf of CreditScanCounters, while
 * FoldBlockForAddress applies the same rules to a single address, so a change to one belongs in
 * the other too. FillParts scores for both the full breakdown and the compact cache entry. The
 * counters remember the next expected index and the last hash, which lets Fold notice a break in
 * the chain. Ranking and overview work from cached entries alone.
 */
#include "core/credit_score/credit_score.h"

#include <algorithm>
#include <boost/json/object.hpp>
#include <cmath>

#include "config/emission.h"
#include "util/json.h"

namespace zovuduv::core {

namespace json = util::json;

void CreditScoreEntry::WriteJson(json::Writer* w) const {
  w->BeginObject();
  w->Key("raw_score");
  w->Uint(raw_score);
  w->Key("level");
  w->Int(level);
  w->EndObject();
}

// Stops at the first field that cannot be read and returns that error, so a half-filled entry
// never reaches the caller.
util::Result<CreditScoreEntry> CreditScoreEntryFromJson(const boost::json::object& o) {
  CreditScoreEntry e;
  if (auto r = json::GetUint64(o, "raw_score", &e.raw_score); !r.ok()) return r.error();
  if (auto r = json::GetInt64(o, "level", &e.level); !r.ok()) return r.error();
  return e;
}

void CreditScoreBreakdown::WriteJson(json::Writer* w) const {
  const auto u = [w](std::string_view key, uint64_t v) {
    w->Key(key);
    w->Uint(v);
  };
  // Drops the key altogether at zero. has_did goes through w->Bool instead and is written even
  // when false, so a reader can tell "no identity" from the absent did_score.
  const auto u_nonzero = [&u](std::string_view key, uint64_t v) {
    if (v != 0) u(key, v);
  };
  w->BeginObject();
  w->Key("address");
  w->String(address);
  u("raw_score", raw_score);
  u("capped_score", capped_score);
  w->Key("level");
  w->Int(level);
  w->Key("level_label");
  w->String(level_label);
  u("age_days", age_days);
  u("age_score", age_score);
  u("tx_sent", tx_sent);
  u("tx_score", tx_score);
  u("blocks_mined", blocks_mined);
  u("mining_score", mining_score);
  u("bond_count", bond_count);
  u("bond_score", bond_score);
  u("token_tx_count", token_tx_count);
  u("token_score", token_score);
  w->Key("has_name");
  w->Bool(has_name);
  u("name_score", name_score);
  u("balance_zivi", balance_zivi);
  u("balance_score", balance_score);
  u("slash_count", slash_count);
  u("slash_penalty", slash_penalty);
  w->Key("has_did");
  w->Bool(has_did);
  u_nonzero("did_score", did_score);
  u_nonzero("attestation_count", attestation_count);
  u_nonzero("attestation_score", attestation_score);
  u_nonzero("validator_zide_score", validator_zide_score);
  u_nonzero("zide_bonus", zide_bonus);
  w->EndObject();
}

std::string CreditScoreBreakdown::ToJSON() const {
  std::string out;
  json::Writer w(&out);
  WriteJson(&w);
  return out;
}

namespace {

enum class SentKind { kNone, kPlain, kBond, kNameRegister, kToken };

// Matches the kind by exact text. A kind in neither table and not handled by name ends as kNone,
// so a new transaction kind earns its sender nothing until it is listed here.
SentKind ClassifySent(std::string_view kind) {
  static constexpr std::string_view kPlain[] = {
      kTxTransfer,         kTxStake,          kTxUnbond,         kTxAutoUnbond,
      kTxNameTransfer,     kTxDidUpdate,      kTxDidAttestation, kTxDidRecovery,
      kTxPeerRegister,     kTxValidatorAlive, kTxValidatorPause, kTxTotmannConfigure,
      kTxTotmannHeartbeat, kTxTotmannClaim,
  };
  static constexpr std::string_view kToken[] = {
      kTxTokenCreate, kTxTokenTransfer, kTxTokenTransferFrom,
      kTxTokenMint,   kTxTokenBurn,     kTxTokenApprove,
  };
  if (kind == kTxBond) return SentKind::kBond;
  if (kind == kTxNameRegister) return SentKind::kNameRegister;
  if (std::find(std::begin(kToken), std::end(kToken), kind) != std::end(kToken)) {
    return SentKind::kToken;
  }
  if (std::find(std::begin(kPlain), std::end(kPlain), kind) != std::end(kPlain)) {
    return SentKind::kPlain;
  }
  return SentKind::kNone;
}

// Needs no special case for a new address: kNeverSeen is the largest uint64_t, so the first real
// index replaces it. Taking the minimum also makes the result independent of the order of
// sightings.
void Seen(AddressActivity* a, uint64_t index) {
  a->first_block_index = std::min(a->first_block_index, index);
}

// kNone returns before the shared increment at the end; the other kinds break out to reach it. A
// bond therefore raises both bond_count and tx_sent and earns 50 + 2 points while neither part is
// at its limit.
void CountSent(AddressActivity* a, std::string_view kind) {
  switch (ClassifySent(kind)) {
    case SentKind::kNone:
      return;
    case SentKind::kPlain:
      break;
    case SentKind::kBond:
      ++a->bond_count;
      break;
    case SentKind::kNameRegister:
      a->has_name = true;
      break;
    case SentKind::kToken:
      ++a->token_tx_count;
      break;
  }
  ++a->tx_sent;
}

// The address a block's coinbase pays, or "" when its first transaction is no coinbase.
std::string_view CoinbaseRecipient(const Block& b) {
  if (b.transactions.empty()) return {};
  const Transaction& first = b.transactions.front();
  // The view points into the block's own transaction, so it must not outlive `b`.
  return first.type == kTxCoinbase ? std::string_view(first.to) : std::string_view();
}

// The scan of one block, for every address at once.
void FoldInto(const Block& b, CreditScanCounters::Map* m) {
  // References into a std::map survive later insertions, so an entry obtained here stays valid
  // while further addresses are added.
  const auto get = [m](const std::string& address) -> AddressActivity& {
    auto it = m->find(address);
    if (it == m->end()) it = m->emplace(address, AddressActivity{}).first;
    return it->second;
  };
  // When sender and recipient are the same address, both branches reach one entry: the sighting is
  // recorded twice without effect, and tx_sent rises only once.
  for (const Transaction& tx : b.transactions) {
    if (!tx.from.empty()) {
      AddressActivity& a = get(tx.from);
      Seen(&a, b.index);
      CountSent(&a, tx.type);
    }
    if (!tx.to.empty()) {
      AddressActivity& a = get(tx.to);
      Seen(&a, b.index);
      if (tx.type == kTxSlash) ++a.slash_count;
    }
  }
  // The loop above has already recorded the miner's sighting, because the coinbase is itself a
  // transaction with a non-empty `to`. Only the block count is left to add.
  if (const std::string_view miner = CoinbaseRecipient(b); !miner.empty()) {
    ++get(std::string(miner)).blocks_mined;
  }
}

}  // namespace

void FoldBlockForAddress(const Block& b, std::string_view address, AddressActivity* a) {
  for (const Transaction& tx : b.transactions) {
    // The emptiness test keeps a query for "" from matching transactions that have no sender.
    if (!tx.from.empty() && tx.from == address) {
      Seen(a, b.index);
      CountSent(a, tx.type);
    }
    if (!tx.to.empty() && tx.to == address) {
      Seen(a, b.index);
      if (tx.type == kTxSlash) ++a->slash_count;
    }
  }
  const std::string_view miner = CoinbaseRecipient(b);
  if (!miner.empty() && miner == address) ++a->blocks_mined;
}

// Ten points times the square root of the whole units held, fractions of a unit dropped first.
// Below 10 units the score is 0; at 10 units it is 31 (31.62 truncated), and from 2500 units on it
// stays at 500.
uint64_t CreditBalanceScore(uint64_t balance_zivi) {
  if (balance_zivi < 10 * config::kZiviPerZide) return 0;
  const double zide = static_cast<double>(balance_zivi / config::kZiviPerZide);
  return std::min<uint64_t>(static_cast<uint64_t>(std::sqrt(zide) * 10.0), 500);
}

uint64_t CreditZideBonus(uint64_t validator_zide_score) {
  if (validator_zide_score == 0) return 0;
  // The 1 is added after the conversion to double, so the largest uint64_t does not wrap to 0. A
  // score of 1 gives 150 * log2(2) = 150, and 1023 gives 150 * 10 = 1500; the limit of 2000 is
  // reached at 10,321.
  const double bonus = 150.0 * std::log2(1.0 + static_cast<double>(validator_zide_score));
  return std::min<uint64_t>(static_cast<uint64_t>(bonus), 2000);
}

int64_t CreditLevel(uint64_t capped_score) {
  // Divide, then multiply: the round trip is what makes 169 level 12.
  const double ratio = static_cast<double>(capped_score) / 10'000.0;
  // For 169 the product comes out just under 169, its root just under 13, and truncation gives 12.
  // Simplifying this to sqrt(capped_score) would change published levels.
  const double level = std::sqrt(ratio * 10'000.0);
  return std::min<int64_t>(static_cast<int64_t>(level), 100);
}

// Tests run from the highest threshold down and the first hit wins, so their order must follow
// kCreditLevelLabels. Anything below 15 falls through to the last label.
std::string_view CreditLevelLabel(int64_t level) {
  if (level >= 90) return kCreditLevelLabels[0];
  if (level >= 75) return kCreditLevelLabels[1];
  if (level >= 60) return kCreditLevelLabels[2];
  if (level >= 45) return kCreditLevelLabels[3];
  if (level >= 30) return kCreditLevelLabels[4];
  if (level >= 15) return kCreditLevelLabels[5];
  return kCreditLevelLabels[6];
}

namespace {

// Every number of a breakdown; the texts are left to the caller.
void FillParts(const AddressActivity& a, const CreditInputs& in, CreditScoreBreakdown* b) {
  // Without the second test, a first sighting at or beyond the given height would wrap the
  // unsigned subtraction and yield the maximum age.
  if (a.first_block_index != kNeverSeen && a.first_block_index < in.chain_height) {
    // Only full days count: first seen at 10 with height 2890 is 2880 blocks, hence 0 days. A span
    // of 2881 * 400 blocks is cut from 400 to 365 days, worth 1095 points.
    b->age_days = std::min((in.chain_height - a.first_block_index) / kCreditBlocksPerAgeDay,
                           kCreditMaxAgeDays);
    b->age_score = 3 * b->age_days;
  }
  b->tx_sent = a.tx_sent;
  // Here and in the parts below, the count is limited before multiplying, so the product cannot
  // wrap, while the reported count stays unlimited: 900 sent shows tx_sent 900 but scores 1000.
  b->tx_score = 2 * std::min<uint64_t>(a.tx_sent, 500);
  b->blocks_mined = a.blocks_mined;
  b->mining_score = 3 * std::min<uint64_t>(a.blocks_mined, 1000);
  b->bond_count = a.bond_count;
  b->bond_score = 50 * std::min<uint64_t>(a.bond_count, 10);
  b->token_tx_count = a.token_tx_count;
  b->token_score = 5 * std::min<uint64_t>(a.token_tx_count, 100);
  b->has_name = a.has_name;
  b->name_score = a.has_name ? 100 : 0;
  b->has_did = in.has_did;
  b->did_score = in.has_did ? 150 : 0;
  b->attestation_count = in.attestation_count;
  b->attestation_score = 200 * std::min<uint64_t>(in.attestation_count, 5);
  b->balance_zivi = in.balance_zivi;
  b->balance_score = CreditBalanceScore(in.balance_zivi);
  b->slash_count = a.slash_count;
  // Saturating: no count of slashes may wrap the penalty below the sum.
  b->slash_penalty = a.slash_count > std::numeric_limits<uint64_t>::max() / 200
                         ? std::numeric_limits<uint64_t>::max()
                         : 200 * a.slash_count;
  b->validator_zide_score = in.validator_zide_score;
  b->zide_bonus = CreditZideBonus(in.validator_zide_score);
  // Every term has an upper limit and together they reach at most 9845, so this addition cannot
  // overflow.
  const uint64_t sum = b->age_score + b->tx_score + b->mining_score + b->bond_score +
                       b->token_score + b->name_score + b->did_score + b->attestation_score +
                       b->balance_score + b->zide_bonus;
  // Comparing before subtracting keeps the result from wrapping: 300 points against two slashes
  // (400) give 0, against one slash 100.
  b->raw_score = b->slash_penalty >= sum ? 0 : sum - b->slash_penalty;
  b->capped_score = std::min(b->raw_score, kCreditMaxScore);
  b->level = CreditLevel(b->capped_score);
}

}  // namespace

CreditScoreBreakdown ComputeCreditBreakdown(std::string_view address, const AddressActivity& a,
                                            const CreditInputs& in) {
  CreditScoreBreakdown b;
  b.address = std::string(address);
  FillParts(a, in, &b);
  // Must follow FillParts, which sets the level the label is chosen from.
  b.level_label = std::string(CreditLevelLabel(b.level));
  return b;
}

// Going through FillParts keeps cached scores equal to those of a breakdown from the same inputs;
// the address and label strings simply stay empty.
CreditScoreEntry ComputeCreditEntry(const AddressActivity& a, const CreditInputs& in) {
  CreditScoreBreakdown b;
  FillParts(a, in, &b);
  return {b.capped_score, b.level};
}

void CreditScanCounters::Fold(const Block& b) {
  if (stale_) return;
  // With nothing covered yet only index 0 is accepted, and its prev_hash is not looked at. After
  // that both index and hash must fit, since a block from another branch can carry the right
  // index.
  const bool next =
      covers_any_ ? b.index == next_index_ && b.prev_hash == last_hash_ : b.index == 0;
  if (!next) {
    stale_ = true;
    return;
  }
  FoldUnchecked(b);
}

// Neither reads nor clears stale_, so refilling a stale object needs Reset first; otherwise
// Matches keeps returning false after a complete scan.
void CreditScanCounters::FoldUnchecked(const Block& b) {
  FoldInto(b, &by_address_);
  next_index_ = b.index + 1;
  last_hash_ = b.hash;
  covers_any_ = true;
}

void CreditScanCounters::SaveBeforeFold(const Block& b, FoldUndo* undo) const {
  undo->entries.clear();
  undo->next_index = next_index_;
  undo->last_hash = last_hash_;
  undo->covers_any = covers_any_;
  undo->stale = stale_;
  if (stale_) return;  // a stale Fold changes nothing
  // The same addresses FoldInto reaches. One saved twice holds the same prior value twice.
  const auto save = [&](std::string_view address) {
    const auto it = by_address_.find(address);
    // An empty optional records that the address had no entry, which tells Restore to erase it
    // instead of writing back zeroed counters.
    undo->entries.emplace_back(std::string(address),
                               it == by_address_.end() ? std::nullopt : std::optional(it->second));
  };
  for (const Transaction& tx : b.transactions) {
    if (!tx.from.empty()) save(tx.from);
    if (!tx.to.empty()) save(tx.to);
  }
  if (const std::string_view miner = CoinbaseRecipient(b); !miner.empty()) save(miner);
}

void CreditScanCounters::Restore(const FoldUndo& undo) {
  for (auto it = undo.entries.rbegin(); it != undo.entries.rend(); ++it) {
    if (it->second) {
      by_address_.insert_or_assign(it->first, *it->second);
    } else if (const auto e = by_address_.find(it->first); e != by_address_.end()) {
      by_address_.erase(e);
    }
  }
  next_index_ = undo.next_index;
  last_hash_ = undo.last_hash;
  covers_any_ = undo.covers_any;
  stale_ = undo.stale;
}

bool CreditScanCounters::Matches(uint64_t block_count, std::string_view tip_hash) const {
  if (stale_) return false;
  // For an empty chain the tip hash is ignored.
  if (block_count == 0) return !covers_any_;
  return covers_any_ && next_index_ == block_count && last_hash_ == tip_hash;
}

std::vector<std::pair<std::string, CreditScoreEntry>> TopCreditScores(const CreditScoreMap& cache,
                                                                      size_t n) {
  std::vector<std::pair<std::string, CreditScoreEntry>> all(cache.begin(), cache.end());
  const auto better = [](const auto& a, const auto& b) {
    if (a.second.raw_score != b.second.raw_score) return a.second.raw_score > b.second.raw_score;
    // Map keys are unique, so this tie-break leaves no two entries equal and the result is fixed
    // even though partial_sort is not stable.
    return a.first < b.first;
  };
  // Limits the sorted range to the entries that exist; asking for 100 of 4 returns all 4.
  const size_t k = std::min(n, all.size());
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(k), all.end(), better);
  all.resize(k);
  return all;
}

void CreditScoreOverview::WriteJson(json::Writer* w) const {
  w->BeginObject();
  w->Key("avg_raw_score");
  w->Uint(avg_raw_score);
  w->Key("distribution");
  w->BeginObject();
  for (const auto& [label, count] : distribution) {
    w->Key(label);
    w->Uint(count);
  }
  w->EndObject();
  w->Key("max_level");
  w->Int(max_level);
  w->Key("total_addresses");
  w->Uint(total_addresses);
  w->EndObject();
}

std::string CreditScoreOverview::ToJSON() const {
  std::string out;
  json::Writer w(&out);
  WriteJson(&w);
  return out;
}

CreditScoreOverview ComputeCreditScoreOverview(const CreditScoreMap& cache) {
  CreditScoreOverview o;
  // Seeds all labels with 0 so that those without addresses still appear in the output.
  for (const std::string_view label : kCreditLevelLabels) o.distribution[std::string(label)] = 0;
  uint64_t sum = 0;
  for (const auto& [address, e] : cache) {
    ++o.distribution[std::string(CreditLevelLabel(e.level))];
    sum += e.raw_score;
    o.max_level = std::max(o.max_level, e.level);
  }
  o.total_addresses = cache.size();
  // The average is truncated, and an empty cache keeps the default 0 instead of dividing by zero.
  if (!cache.empty()) o.avg_raw_score = sum / cache.size();
  return o;
}

}  // namespace zovuduv::core
