// KeptStateText: the state text of one ledger kept rendered between state hashes, so that the
// hash after a block re-renders only the lines the block changed and then costs little more
// than SHA-256 over the text itself. The digest equals ComputeStateHash over the same state.
//
//   kept.MarkBalance(address);            // for every key a change touched...
//   kept.MarkAllStale();                  // ...or when what changed is not known
//   std::string hash = kept.Hash(ledger, &tokens);
//
// Contract: between two Hash calls, every change of a balance or nonce is marked by its key,
// every change of the active bonds by MarkBondsStale, every change of a token balance by
// MarkTokensStale, or all of them at once by MarkAllStale. The burned total and the reward pool
// are read at every Hash. A rollback marks what it puts back, as the change did. The first Hash
// renders the whole text.
//
// Layout: the balance and nonce sections are runs of lines in chunks of a few kilobytes, each
// chunk in key order, so that changing a line moves at most one chunk's bytes; the bond and token
// sections are re-rendered whole when marked; the two scalar lines at every Hash.
//
// Thread-safety: every method may be called from any thread; an internal lock orders them. The
// caller excludes writers of `state` and `tokens` during Hash (the chain's lock).
// Errors: none; hashing cannot fail.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/ledger/ledger_state.h"
#include "core/token/token.h"
#include "util/sync.h"
#include "util/thread_annotations.h"

namespace zovuduv::core {

class KeptStateText {
 public:
  KeptStateText() = default;
  KeptStateText(const KeptStateText&) = delete;
  KeptStateText& operator=(const KeptStateText&) = delete;

  void MarkAllStale() ZV_EXCLUDES(mu_);
  void MarkBalance(std::string_view address) ZV_EXCLUDES(mu_);
  void MarkNonce(std::string_view address) ZV_EXCLUDES(mu_);
  void MarkBondsStale() ZV_EXCLUDES(mu_);
  void MarkTokensStale() ZV_EXCLUDES(mu_);

  // The 64 lower-case hex digits of the state hash of `state` and `tokens` (null: no token
  // section), after bringing the marked lines up to date.
  std::string Hash(const LedgerState& state, const TokenManager* tokens) ZV_EXCLUDES(mu_);

  // Bytes held for the kept text (buffers and line tables, capacity included).
  size_t MemoryBytes() const ZV_EXCLUDES(mu_);

  // One section of "<prefix><key>:<amount>\n" lines in key order, in chunks.
  class AmountSection {
   public:
    explicit AmountSection(std::string_view prefix) : prefix_(prefix) {}
    void Rebuild(const AddressAmounts& amounts);
    // The line of `key` becomes that of `amount`; 0 removes it.
    void Set(std::string_view key, uint64_t amount);
    template <typename Fn>
    void ForEachChunk(Fn fn) const {
      for (const Chunk& c : chunks_) fn(std::string_view(c.text));
    }
    size_t MemoryBytes() const;

   private:
    struct Chunk {
      std::string text;
      std::vector<uint32_t> lens;  // of each line, in order
    };
    std::string_view KeyOf(std::string_view line) const;
    size_t ChunkFor(std::string_view key) const;
    void Render(std::string_view key, uint64_t amount, std::string* out) const;

    std::string prefix_;
    std::vector<Chunk> chunks_;
    std::string line_;  // scratch for one rendered line
  };

 private:
  void RebuildLocked(const LedgerState& state, const TokenManager* tokens) ZV_REQUIRES(mu_);
  void RenderBondsLocked(const LedgerState& state) ZV_REQUIRES(mu_);
  void RenderTokensLocked(const TokenManager* tokens) ZV_REQUIRES(mu_);

  mutable util::Mutex mu_;
  bool built_ ZV_GUARDED_BY(mu_) = false;
  bool bonds_stale_ ZV_GUARDED_BY(mu_) = false;
  bool tokens_stale_ ZV_GUARDED_BY(mu_) = false;
  bool had_tokens_ ZV_GUARDED_BY(mu_) = false;
  std::vector<std::string> stale_balances_ ZV_GUARDED_BY(mu_);
  std::vector<std::string> stale_nonces_ ZV_GUARDED_BY(mu_);
  AmountSection balances_ ZV_GUARDED_BY(mu_){"B:"};
  AmountSection nonces_ ZV_GUARDED_BY(mu_){"N:"};
  std::string bonds_ ZV_GUARDED_BY(mu_);
  std::vector<std::string> tokens_ ZV_GUARDED_BY(mu_);  // chunks of the token section
};

}  // namespace zovuduv::core
