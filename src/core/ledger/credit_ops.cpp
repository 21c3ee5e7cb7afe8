/*
 * Computes credit scores for all known addresses or for one, and serves the cached results. The
 * per-address activity comes from counters in the LedgerState, which are used only while
 * CountersMatch finds them level with the chain's tip; otherwise the stored blocks are walked. The
 * whole-chain path refills the counters on that walk, while the single-address path takes a const
 * state and leaves them as they are. Balances, identities and validator scores are then joined to
 * the activity. The cache readers at the end never touch the chain.
 */
#include "core/ledger/credit_ops.h"

#include <string>

namespace zovuduv::core {

namespace {

// Whether the counters cover exactly the chain as it is stored now.
bool CountersMatch(const CreditScanCounters& c, const ChainView& chain) {
  // The cheap checks run first, so the tip block is read only when the heights agree. The hash
  // then catches a tip replaced at the same height, which the height alone would miss.
  const uint64_t count = chain.Height();
  if (count == 0) return c.Matches(0, {});
  if (c.stale() || !c.covers_any() || c.next_index() != count) return false;
  const std::optional<Block> tip = chain.GetBlock(count - 1);
  return tip.has_value() && c.Matches(count, tip->hash);
}

// Walks a sorted map forward to `key`: the entry when present. Keys must be asked for in
// ascending order.
template <typename Map>
class SortedCursor {
 public:
  explicit SortedCursor(const Map& m) : it_(m.begin()), end_(m.end()) {}
  // The cursor stays on the entry it stops at. With keys a and c, asking for b gives null and
  // rests on c, so asking for c still finds it; going back to a would miss. The map must outlive
  // the cursor.
  const typename Map::mapped_type* Seek(std::string_view key) {
    for (; it_ != end_; ++it_) {
      const int c = std::string_view(it_->first).compare(key);
      if (c >= 0) return c == 0 ? &it_->second : nullptr;
    }
    return nullptr;
  }

 private:
  typename Map::const_iterator it_;
  typename Map::const_iterator end_;
};

}  // namespace

void AdvanceCreditCounters(LedgerState& state, const Block& block) {
  state.credit_counters.Fold(block);
}

void MarkCreditCountersStale(LedgerState& state) { state.credit_counters.MarkStale(); }

AddressAmounts CreditZideScores(const LedgerState& state, const ZideScoreProvider& provider) {
  AddressAmounts scores = state.validator_zide_scores;
  if (provider) {
    // A provider score replaces the stored one for the same address; stored addresses the provider
    // does not name keep theirs.
    for (auto& [address, score] : provider()) scores[address] = score;
  }
  return scores;
}

CreditScoreMap ComputeAllCreditScores(LedgerState& state, const ChainView& chain,
                                      const ZideScoreProvider& provider) {
  CreditScanCounters& counters = state.credit_counters;
  if (!CountersMatch(counters, chain)) {
    // Clearing comes first, or blocks already counted would be counted twice by the walk.
    counters.Reset();
    const util::Result<> scan = chain.ForEachBlock([&counters](const Block& b) {
      counters.FoldUnchecked(b);
      return util::Ok();
    });
    // The partly filled counters still serve this call's result; the mark makes the next call scan
    // again.
    if (!scan.ok()) counters.MarkStale();
  }

  const uint64_t height = chain.Height();
  const AddressAmounts zide = CreditZideScores(state, provider);
  // One copy of the identities instead of one locked look-up per address.
  const DIDRegistryState dids = state.did_reg.ExportState();

  // Every address is asked for in ascending order, so each look-up walks its map forward.
  SortedCursor<AddressAmounts> balance(state.balances);
  SortedCursor<AddressAmounts> zide_of(zide);
  SortedCursor<std::map<std::string, std::string, std::less<>>> did_name(dids.addr_to_name);
  CreditScoreMap out;
  const auto rate = [&](const std::string& address, const AddressActivity& a) {
    CreditInputs in;
    in.chain_height = height;
    if (const uint64_t* b = balance.Seek(address)) in.balance_zivi = *b;
    if (const uint64_t* z = zide_of.Seek(address)) in.validator_zide_score = *z;
    if (const std::string* name = did_name.Seek(address)) {
      if (const auto doc = dids.docs.find(*name); doc != dids.docs.end()) {
        // The attestation count is passed on even when the identity is not active.
        in.has_did = doc->second.active();
        in.attestation_count = doc->second.attestations.size();
      }
    }
    // Addresses arrive in ascending order, so the end is the right hint and the insert needs no
    // search.
    out.emplace_hint(out.end(), address, ComputeCreditEntry(a, in));
  };

  // The counters' addresses and the validators' merged in ascending order; a validator the
  // blocks never named is rated as never seen.
  static const AddressActivity kUnseen;
  const CreditScanCounters::Map& seen = counters.by_address();
  auto s = seen.begin();
  auto z = zide.begin();
  // With activity for A and C and validator scores for B and C, A is rated from its activity, B as
  // unseen, and C once with both.
  while (s != seen.end() || z != zide.end()) {
    // A validator score under an empty address gets no entry of its own.
    if (z != zide.end() && z->first.empty()) {
      ++z;
    } else if (z == zide.end() || (s != seen.end() && s->first < z->first)) {
      rate(s->first, s->second);
      ++s;
    } else if (s == seen.end() || z->first < s->first) {
      rate(z->first, kUnseen);
      ++z;
    } else {
      // Both iterators step, so the address is not visited twice; its validator score is looked up
      // inside rate.
      rate(s->first, s->second);
      ++s;
      ++z;
    }
  }
  return out;
}

CreditScoreBreakdown ComputeCreditScoreBreakdown(const LedgerState& state, const ChainView& chain,
                                                 std::string_view address,
                                                 const ZideScoreProvider& provider) {
  AddressActivity a;
  if (CountersMatch(state.credit_counters, chain)) {
    const CreditScanCounters::Map& seen = state.credit_counters.by_address();
    if (const auto it = seen.find(address); it != seen.end()) a = it->second;
  } else {
    // A failed read ends the walk; the breakdown rates what was read.
    (void)chain.ForEachBlock([&](const Block& b) {
      FoldBlockForAddress(b, address, &a);
      return util::Ok();
    });
  }
  // The whole-chain computation does not ask the name registry, so an address that received its
  // name by transfer can score higher here than in the cache.
  if (!state.name_reg.ReverseLookup(address).empty()) a.has_name = true;

  CreditInputs in;
  in.chain_height = chain.Height();
  in.balance_zivi = state.BalanceOf(address);
  if (const std::optional<DIDDocument> doc = state.did_reg.GetByAddress(address)) {
    in.has_did = doc->active();
    in.attestation_count = doc->attestations.size();
  }
  const AddressAmounts zide = CreditZideScores(state, provider);
  if (const auto it = zide.find(address); it != zide.end()) in.validator_zide_score = it->second;
  return ComputeCreditBreakdown(address, a, in);
}

std::optional<CreditScoreEntry> GetCachedCreditScore(const LedgerState& state,
                                                     std::string_view address) {
  // An absent address gives no value, which keeps it apart from one cached with score 0.
  const auto it = state.credit_scores.find(address);
  if (it == state.credit_scores.end()) return std::nullopt;
  return it->second;
}

size_t GetCreditScoreCount(const LedgerState& state) { return state.credit_scores.size(); }

std::vector<CreditScoreBreakdown> GetCreditScoreLeaderboard(const LedgerState& state, size_t n) {
  std::vector<CreditScoreBreakdown> out;
  for (const auto& [address, e] : TopCreditScores(state.credit_scores, n)) {
    CreditScoreBreakdown b;
    b.address = address;
    b.raw_score = e.raw_score;
    // The cached entry holds a single score, so it fills both fields, and the partial scores keep
    // their defaults.
    b.capped_score = e.raw_score;
    b.level = e.level;
    b.level_label = std::string(CreditLevelLabel(e.level));
    // Balance, name and identity are read from the present state and can be newer than the cached
    // score beside them.
    b.balance_zivi = state.BalanceOf(address);
    b.has_name = !state.name_reg.ReverseLookup(address).empty();
    b.has_did = state.did_reg.HasActiveDID(address);
    out.push_back(std::move(b));
  }
  return out;
}

CreditScoreOverview GetCreditScoreOverview(const LedgerState& state) {
  return ComputeCreditScoreOverview(state.credit_scores);
}

}  // namespace zovuduv::core
