/*
 * Keeps the text behind the state hash in memory and patches it, so a hash after a small change
 * need not walk the whole ledger. The Mark methods only record what went stale; Hash does the
 * work, either rendering all sections or applying the recorded keys, then feeds the sections to
 * SHA-256 in their fixed order. Balances and nonces sit in sorted chunks that are edited line by
 * line, while bonds and tokens are rendered whole. One mutex guards the text and the stale marks,
 * and the methods ending in Locked expect it to be held.
 */
#include "core/state_hash/kept_state_text.h"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include "util/hex.h"
#include "util/sha256.h"

namespace zovuduv::core {
namespace {

// A chunk is filled to about kFillBytes when rendered whole and split in two once edits grow it
// past kSplitBytes: an edit moves at most one chunk, and the digest still reads long runs.
constexpr size_t kFillBytes = 8 * 1024;
constexpr size_t kSplitBytes = 16 * 1024;
constexpr size_t kMaxNumber = 20;  // digits of 2^64 - 1

// Hashing cannot fail short of a broken crypto library; no state could be fingerprinted.
[[noreturn]] void Fatal() {
  std::fprintf(stderr, "fatal: SHA-256 des State-Textes fehlgeschlagen\n");
  std::abort();
}

struct CtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

class Digest {
 public:
  Digest() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) Fatal();
  }
  void Update(std::string_view s) {
    if (!s.empty() && EVP_DigestUpdate(ctx_.get(), s.data(), s.size()) != 1) Fatal();
  }
  // Ends the digest: the context takes no further Update or Finish after this.
  std::string Finish() {
    util::Sha256Digest digest{};
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), digest.data(), &len) != 1 || len != digest.size()) {
      Fatal();
    }
    return util::HexEncode(digest);
  }

 private:
  std::unique_ptr<EVP_MD_CTX, CtxDeleter> ctx_;
};

void AppendNumber(uint64_t n, std::string* out) {
  char buf[kMaxNumber];
  // to_chars writes no terminator, so the length comes from the returned end pointer; 20
  // characters hold every uint64_t, so the conversion cannot run out of room.
  const char* end = std::to_chars(buf, buf + sizeof buf, n).ptr;
  out->append(buf, static_cast<size_t>(end - buf));
}

// A key marked several times between two hashes needs one Set only, since Hash reads its current
// amount from the state.
void SortUnique(std::vector<std::string>* keys) {
  std::sort(keys->begin(), keys->end());
  keys->erase(std::unique(keys->begin(), keys->end()), keys->end());
}

}  // namespace

// --- AmountSection ---

std::string_view KeptStateText::AmountSection::KeyOf(std::string_view line) const {
  // The amount is digits only, so the last colon ends the key, whatever the key holds.
  const size_t colon = line.rfind(':');
  // With prefix "B:", the line "B:zid:e7:50\n" has its last colon at 8, so the key is the 6
  // characters from 2: "zid:e7".
  return line.substr(prefix_.size(), colon - prefix_.size());
}

void KeptStateText::AmountSection::Render(std::string_view key, uint64_t amount,
                                          std::string* out) const {
  out->append(prefix_);
  out->append(key);
  out->push_back(':');
  AppendNumber(amount, out);
  out->push_back('\n');
}

// Binary search over the chunks' first keys. For first keys a, f, m and key h it ends with lo = 2
// and returns chunk 1. Reading lens.front() needs every chunk to hold at least one line, which Set
// keeps true by erasing emptied chunks.
size_t KeptStateText::AmountSection::ChunkFor(std::string_view key) const {
  // The last chunk whose first key is not above `key`; the first chunk for a key before all.
  size_t lo = 0;
  size_t hi = chunks_.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    const Chunk& c = chunks_[mid];
    if (KeyOf(std::string_view(c.text.data(), c.lens.front())) <= key) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo == 0 ? 0 : lo - 1;
}

void KeptStateText::AmountSection::Rebuild(const AddressAmounts& amounts) {
  chunks_.clear();
  Chunk* c = nullptr;
  for (const auto& [key, amount] : amounts) {
    if (amount == 0) continue;
    // The size is tested before a line is added, so a chunk may pass kFillBytes by up to one line;
    // the extra reserve leaves room for that.
    if (c == nullptr || c->text.size() >= kFillBytes) {
      c = &chunks_.emplace_back();
      c->text.reserve(kFillBytes + 128);
    }
    const size_t before = c->text.size();
    Render(key, amount, &c->text);
    c->lens.push_back(static_cast<uint32_t>(c->text.size() - before));
  }
}

void KeptStateText::AmountSection::Set(std::string_view key, uint64_t amount) {
  // ChunkFor returns 0 even when there are no chunks, so the empty section must be handled before
  // indexing.
  if (chunks_.empty()) {
    if (amount == 0) return;
    Chunk& c = chunks_.emplace_back();
    Render(key, amount, &c.text);
    c.lens.push_back(static_cast<uint32_t>(c.text.size()));
    return;
  }
  const size_t ci = ChunkFor(key);
  Chunk& c = chunks_[ci];
  size_t pos = 0;
  size_t i = 0;
  for (; i < c.lens.size(); ++i) {
    // Keys are compared, not whole lines: as lines, "zide10:" would sort before "zide1:" because
    // '0' is below ':', which differs from the map's order.
    const int cmp = KeyOf(std::string_view(c.text.data() + pos, c.lens[i])).compare(key);
    if (cmp == 0) {
      if (amount == 0) {
        c.text.erase(pos, c.lens[i]);
        c.lens.erase(c.lens.begin() + static_cast<std::ptrdiff_t>(i));
        // Both `c` and its text are gone after this erase; the return below keeps them from being
        // used.
        if (c.lens.empty()) chunks_.erase(chunks_.begin() + static_cast<std::ptrdiff_t>(ci));
      } else {
        line_.clear();
        Render(key, amount, &line_);
        c.text.replace(pos, c.lens[i], line_);
        c.lens[i] = static_cast<uint32_t>(line_.size());
      }
      return;
    }
    // The first larger key marks the insertion point. If none is found, `pos` and `i` stand at the
    // chunk's end and the line is appended.
    if (cmp > 0) break;
    pos += c.lens[i];
  }
  // The key has no line and needs none: zero amounts are never rendered.
  if (amount == 0) return;
  line_.clear();
  Render(key, amount, &line_);
  c.text.insert(pos, line_);
  c.lens.insert(c.lens.begin() + static_cast<std::ptrdiff_t>(i),
                static_cast<uint32_t>(line_.size()));
  // A chunk with a single line is left alone however long it is, as a split would leave one half
  // empty.
  if (c.text.size() <= kSplitBytes || c.lens.size() < 2) return;
  // Split in the middle line: the tail becomes the next chunk.
  const size_t half = c.lens.size() / 2;
  size_t offset = 0;
  for (size_t k = 0; k < half; ++k) offset += c.lens[k];
  Chunk tail;
  // The tail is copied out before `c` is cut. With line lengths 40, 50, 60, half is 1 and offset
  // 40, so `c` keeps 40 bytes and the tail gets 110.
  tail.text.assign(c.text, offset);
  tail.lens.assign(c.lens.begin() + static_cast<std::ptrdiff_t>(half), c.lens.end());
  c.text.resize(offset);
  c.lens.resize(half);
  // The insert may move the chunks in memory, so `c` must not be used after it.
  chunks_.insert(chunks_.begin() + static_cast<std::ptrdiff_t>(ci + 1), std::move(tail));
}

size_t KeptStateText::AmountSection::MemoryBytes() const {
  size_t n = chunks_.capacity() * sizeof(Chunk) + line_.capacity();
  for (const Chunk& c : chunks_) n += c.text.capacity() + c.lens.capacity() * sizeof(uint32_t);
  return n;
}

// --- KeptStateText ---

void KeptStateText::MarkAllStale() {
  util::MutexLock lock(&mu_);
  // The next Hash renders everything from the state, which makes the queued keys pointless; the
  // bond and token flags may stay, as that rendering resets them.
  built_ = false;
  stale_balances_.clear();
  stale_nonces_.clear();
}

void KeptStateText::MarkBalance(std::string_view address) {
  util::MutexLock lock(&mu_);
  // Before the first rendering there is no text to patch, so the key is dropped rather than
  // queued. The address is stored as a string of its own because it is read only at the next Hash.
  if (built_) stale_balances_.emplace_back(address);
}

void KeptStateText::MarkNonce(std::string_view address) {
  util::MutexLock lock(&mu_);
  if (built_) stale_nonces_.emplace_back(address);
}

void KeptStateText::MarkBondsStale() {
  util::MutexLock lock(&mu_);
  bonds_stale_ = true;
}

void KeptStateText::MarkTokensStale() {
  util::MutexLock lock(&mu_);
  tokens_stale_ = true;
}

void KeptStateText::RenderBondsLocked(const LedgerState& state) {
  std::vector<std::string> hashes;
  for (BondRecord& b : state.bond_mgr.GetAllActiveBonds()) hashes.push_back(std::move(b.tx_hash));
  // Sorted but not made unique: two active bonds with the same hash give two lines, as in
  // ComputeStateHash.
  std::sort(hashes.begin(), hashes.end());
  bonds_.clear();
  for (const std::string& h : hashes) {
    bonds_.append("BOND:");
    bonds_.append(h);
    bonds_.push_back('\n');
  }
  bonds_stale_ = false;
}

void KeptStateText::RenderTokensLocked(const TokenManager* tokens) {
  tokens_.clear();
  // Both flags are set before the null return, so a null manager also counts as rendered and
  // leaves an empty section.
  had_tokens_ = tokens != nullptr;
  tokens_stale_ = false;
  if (tokens == nullptr) return;
  std::vector<std::string> out;
  tokens->VisitBalances([&out](const std::map<std::string, TokenAmounts, std::less<>>& balances) {
    std::string* c = nullptr;
    for (const auto& [id, holders] : balances) {
      for (const auto& [address, amount] : holders) {
        if (amount == 0) continue;
        // Chunks break between lines only to bound buffer size; the digest depends on the joined
        // bytes, not on where they are cut.
        if (c == nullptr || c->size() >= kFillBytes) {
          c = &out.emplace_back();
          c->reserve(kFillBytes + 256);
        }
        c->append("T:");
        c->append(id);
        c->push_back(':');
        c->append(address);
        c->push_back(':');
        AppendNumber(amount, c);
        c->push_back('\n');
      }
    }
  });
  tokens_ = std::move(out);
}

void KeptStateText::RebuildLocked(const LedgerState& state, const TokenManager* tokens) {
  balances_.Rebuild(state.balances);
  nonces_.Rebuild(state.nonces);
  RenderBondsLocked(state);
  RenderTokensLocked(tokens);
  stale_balances_.clear();
  stale_nonces_.clear();
  built_ = true;
}

std::string KeptStateText::Hash(const LedgerState& state, const TokenManager* tokens) {
  util::MutexLock lock(&mu_);
  if (!built_) {
    RebuildLocked(state, tokens);
  } else {
    SortUnique(&stale_balances_);
    for (const std::string& key : stale_balances_) {
      const auto it = state.balances.find(key);
      // A key missing from the map counts as 0, so an erased entry and a zeroed one both lose
      // their line.
      balances_.Set(key, it == state.balances.end() ? 0 : it->second);
    }
    stale_balances_.clear();
    SortUnique(&stale_nonces_);
    for (const std::string& key : stale_nonces_) {
      const auto it = state.nonces.find(key);
      nonces_.Set(key, it == state.nonces.end() ? 0 : it->second);
    }
    stale_nonces_.clear();
    if (bonds_stale_) RenderBondsLocked(state);
    // Switching between null and a manager is noticed without a mark. Passing a different non-null
    // manager is not, so that needs MarkTokensStale or MarkAllStale.
    if (tokens_stale_ || had_tokens_ != (tokens != nullptr)) RenderTokensLocked(tokens);
  }

  Digest d;
  balances_.ForEachChunk([&d](std::string_view s) { d.Update(s); });
  nonces_.ForEachChunk([&d](std::string_view s) { d.Update(s); });
  // Never kept, so these two need no marks: a burned total of 5 and a pool of 3 give
  // "TB:5\nBODRR:3\n".
  std::string scalars = "TB:";
  AppendNumber(state.total_burned, &scalars);
  scalars.append("\nBODRR:");
  AppendNumber(state.bodrr_pool_zivi, &scalars);
  scalars.push_back('\n');
  d.Update(scalars);
  d.Update(bonds_);
  for (const std::string& c : tokens_) d.Update(c);
  return d.Finish();
}

// Counts the rendered text and its tables; the queues of marked keys are not included.
size_t KeptStateText::MemoryBytes() const {
  util::MutexLock lock(&mu_);
  size_t n = balances_.MemoryBytes() + nonces_.MemoryBytes() + bonds_.capacity() +
             tokens_.capacity() * sizeof(std::string);
  for (const std::string& c : tokens_) n += c.capacity();
  return n;
}

}  // namespace zovuduv::core
