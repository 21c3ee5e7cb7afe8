#include "core/state_hash/state_hash.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <semaphore>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "util/hex.h"
#include "util/sha256.h"
#include "util/sync.h"
#include "util/thread_annotations.h"

namespace zovuduv::core {
namespace {

// Long-lived threads that hash a state text's buffers beside its walk, one text at a time
// each: starting a thread for every state hash would cost about as much as the hashing gains
// on a small state. Idle helpers wait in the pool; a text takes one (a new one when all are
// busy, as when several chains hash at once) and gives it back when its digest is done. The
// pool lives for the whole process, so its threads are never joined.
class HashHelper {
 public:
  HashHelper() {
    std::thread([this] { Loop(); }).detach();
  }

  // Runs `job` on the helper; Wait returns once it has ended.
  void Run(std::function<void()> job) ZV_EXCLUDES(mu_) {
    {
      util::MutexLock lock(&mu_);
      job_ = std::move(job);
    }
    wake_.notify_one();
  }
  void Wait() { done_.acquire(); }

  static HashHelper* Take() {
    Pool& p = GetPool();
    {
      util::MutexLock lock(&p.mu);
      if (!p.idle.empty()) {
        HashHelper* h = p.idle.back();
        p.idle.pop_back();
        return h;
      }
    }
    return new HashHelper();
  }
  static void Give(HashHelper* h) {
    Pool& p = GetPool();
    util::MutexLock lock(&p.mu);
    p.idle.push_back(h);
  }

 private:
  struct Pool {
    util::Mutex mu;
    std::vector<HashHelper*> idle ZV_GUARDED_BY(mu);
  };
  static Pool& GetPool() {
    static Pool* const pool = new Pool;  // never destroyed: its helpers outlive static exit
    return *pool;
  }
  void Loop() ZV_EXCLUDES(mu_) {
    for (;;) {
      std::function<void()> job;
      {
        util::UniqueLock lock(&mu_);
        wake_.wait(lock.native(),
                   [this]() ZV_NO_THREAD_SAFETY_ANALYSIS { return job_ != nullptr; });
        job = std::move(job_);
        job_ = nullptr;
      }
      job();
      done_.release();
    }
  }

  util::Mutex mu_;
  std::condition_variable wake_;
  std::function<void()> job_ ZV_GUARDED_BY(mu_);
  std::binary_semaphore done_{0};
};

// Feeds lines into one SHA-256 digest through fixed buffers: the state text is never held
// whole, and the digest is updated in large blocks rather than once per short line.
//
// Walking the maps costs about as much as hashing what they produce, so a text that outgrows
// the first buffer is hashed by a helper thread while the next buffer fills (the two overlap
// instead of adding up). The helper only ever sees full buffers handed over through the
// semaphores, and it is joined before Finish returns; a small state never starts it, and
// neither does a thread that may run on one core only, where the two could only take turns.
class StateTextHasher {
 public:
  StateTextHasher() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) {
      Fatal();
    }
    begin_ = end_ = Slot(0);
  }
  ~StateTextHasher() {
    if (helper_ != nullptr) StopWorker();
  }
  StateTextHasher(const StateTextHasher&) = delete;
  StateTextHasher& operator=(const StateTextHasher&) = delete;

  // "<tag><a>:<n>\n".
  void Line(std::string_view tag, std::string_view a, uint64_t n) {
    Reserve(tag.size() + a.size() + 1 + kMaxNumber);
    Put(tag);
    Put(a);
    PutChar(':');
    Number(n);
  }
  // "<tag><a>:<b>:<n>\n".
  void Line(std::string_view tag, std::string_view a, std::string_view b, uint64_t n) {
    Reserve(tag.size() + a.size() + b.size() + 2 + kMaxNumber);
    Put(tag);
    Put(a);
    PutChar(':');
    Put(b);
    PutChar(':');
    Number(n);
  }
  // "<tag><n>\n".
  void Line(std::string_view tag, uint64_t n) {
    Reserve(tag.size() + kMaxNumber);
    Put(tag);
    Number(n);
  }
  // "<tag><s>\n".
  void TextLine(std::string_view tag, std::string_view s) {
    Reserve(tag.size() + s.size() + 1);
    Put(tag);
    Put(s);
    PutChar('\n');
  }

  std::string Finish() {
    if (helper_ != nullptr) {
      HandOver();
      StopWorker();
    } else {
      Update(begin_, Used());
    }
    util::Sha256Digest digest{};
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), digest.data(), &len) != 1 || len != digest.size()) {
      Fatal();
    }
    return util::HexEncode(digest);
  }

 private:
  static constexpr size_t kBufferBytes = 128 * 1024;
  static constexpr size_t kSlots = 8;
  static constexpr size_t kMaxNumber = 21;  // 20 digits of 2^64 - 1 and the line feed
  static constexpr size_t kStop = ~size_t{0};

  struct CtxDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };

  // Hashing cannot fail short of a broken crypto library; no state could be fingerprinted.
  [[noreturn]] static void Fatal() {
    std::fprintf(stderr, "fatal: SHA-256 des State-Textes fehlgeschlagen\n");
    std::abort();
  }

  size_t Used() const { return static_cast<size_t>(end_ - begin_); }
  size_t Room() const { return kBufferBytes - Used(); }

  // Makes room for `n` more bytes; a part longer than a buffer goes through Put in pieces.
  void Reserve(size_t n) {
    if (Room() < n) Flush();
  }
  void PutChar(char c) {
    if (Room() == 0) Flush();
    *end_++ = c;
  }
  void Put(std::string_view s) {
    while (s.size() > Room()) {
      const size_t part = Room();
      std::memcpy(end_, s.data(), part);
      end_ += part;
      s.remove_prefix(part);
      Flush();
    }
    std::memcpy(end_, s.data(), s.size());
    end_ += s.size();
  }
  void Number(uint64_t n) {
    if (Room() < kMaxNumber) Flush();
    end_ = std::to_chars(end_, end_ + kMaxNumber, n).ptr;
    *end_++ = '\n';
  }

  // A full buffer: the first one starts the helper thread where it can run beside this one.
  void Flush() {
    if (helper_ == nullptr) {
      if (!overlap_) {
        Update(begin_, Used());
        end_ = begin_;
        return;
      }
      helper_ = HashHelper::Take();
      helper_->Run([this] { Work(); });
    }
    HandOver();
  }
  // Passes the current buffer to the helper and takes the next free one.
  void HandOver() {
    lens_[produced_ % kSlots] = Used();
    full_.release();
    free_.acquire();
    ++produced_;
    begin_ = end_ = Slot(produced_ % kSlots);
  }
  // The buffer of `slot`, made when first filled and left unzeroed: most states fit the first
  // one, and every block hashes the state once.
  char* Slot(size_t slot) {
    if (slots_[slot] == nullptr) {
      slots_[slot] = std::make_unique_for_overwrite<char[]>(kBufferBytes);
    }
    return slots_[slot].get();
  }
  void StopWorker() {
    lens_[produced_ % kSlots] = kStop;
    full_.release();
    helper_->Wait();
    HashHelper::Give(std::exchange(helper_, nullptr));
  }
  void Work() {
    for (size_t consumed = 0;; ++consumed) {
      full_.acquire();
      const size_t slot = consumed % kSlots;
      if (lens_[slot] == kStop) return;
      Update(slots_[slot].get(), lens_[slot]);
      free_.release();
    }
  }
  void Update(const char* data, size_t n) {
    if (n != 0 && EVP_DigestUpdate(ctx_.get(), data, n) != 1) Fatal();
  }

  std::unique_ptr<EVP_MD_CTX, CtxDeleter> ctx_;  // used by one thread at a time
  // Written by the producer only, each before it is first filled and handed over.
  std::array<std::unique_ptr<char[]>, kSlots> slots_;
  // A slot's length is written before `full_` is released and read after it is acquired.
  std::array<size_t, kSlots> lens_{};
  std::counting_semaphore<kSlots> full_{0};
  std::counting_semaphore<kSlots> free_{kSlots - 1};  // the producer holds one slot
  size_t produced_ = 0;
  const bool overlap_ = util::UsableCores() > 1;
  char* begin_ = nullptr;
  char* end_ = nullptr;
  HashHelper* helper_ = nullptr;  // hashing the handed-over buffers, while set
};

// Sections 1 to 5. The maps are ordered by std::less over std::string, which compares as
// unsigned bytes, so walking them is the ascending order of the text.
// One line per non-zero amount. The walk is bound by memory: each entry is a tree node and,
// for an address, a separate key buffer. The key buffer of the entry a few steps ahead is
// fetched early, so that only the chain of nodes is waited for.
void AmountLines(const AddressAmounts& amounts, std::string_view tag, StateTextHasher& h) {
  constexpr int kAhead = 8;
  auto ahead = amounts.begin();
  for (int i = 0; i < kAhead && ahead != amounts.end(); ++i) ++ahead;
  for (const auto& [address, amount] : amounts) {
    if (ahead != amounts.end()) {
      __builtin_prefetch(ahead->first.data());
      ++ahead;
    }
    if (amount != 0) h.Line(tag, address, amount);
  }
}

void HashLedgerPart(const LedgerState& state, StateTextHasher& h) {
  AmountLines(state.balances, "B:", h);
  AmountLines(state.nonces, "N:", h);
  h.Line("TB:", state.total_burned);
  h.Line("BODRR:", state.bodrr_pool_zivi);

  std::vector<std::string> hashes;
  for (BondRecord& b : state.bond_mgr.GetAllActiveBonds()) hashes.push_back(std::move(b.tx_hash));
  std::sort(hashes.begin(), hashes.end());
  for (const std::string& hash : hashes) h.TextLine("BOND:", hash);
}

void HashTokens(const TokenBalanceTable& balances, StateTextHasher& h) {
  for (const auto& [token_id, holders] : balances) {
    for (const auto& [address, amount] : holders) {
      if (amount != 0) h.Line("T:", token_id, address, amount);
    }
  }
}

}  // namespace

std::string ComputeStateHash(const LedgerState& state, const TokenManager* tokens) {
  StateTextHasher h;
  HashLedgerPart(state, h);
  if (tokens != nullptr) {
    tokens->VisitBalances([&h](const TokenBalanceTable& balances) { HashTokens(balances, h); });
  }
  return h.Finish();
}

std::string ComputeStateHash(const LedgerState& state, const TokenBalanceTable* token_balances) {
  StateTextHasher h;
  HashLedgerPart(state, h);
  if (token_balances != nullptr) HashTokens(*token_balances, h);
  return h.Finish();
}

}  // namespace zovuduv::core
