// BucketImpl: the bucket behind the public `Bucket` (bucket.h documents the operations).
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "pagestore/bucket.h"
#include "pagestore/internal/common/bucket.h"
#include "pagestore/internal/common/page.h"
#include "pagestore/internal/common/types.h"
#include "pagestore/types.h"
#include "util/result.h"

namespace zovuduv::pagestore {

class TxImpl;
class DBImpl;
class CursorImpl;
struct Node;

class BucketImpl final : public Bucket {
 public:
  explicit BucketImpl(TxImpl* tx) : tx_(tx) {}

  // The public operations.
  TxImpl* Tx() const { return tx_; }
  Pgid Root() const { return in_.root; }
  bool Writable() const;
  pagestore::Cursor Cursor();
  BucketImpl* GetBucket(std::string_view name);
  util::Result<BucketImpl*> CreateBucket(std::string_view name);
  util::Result<BucketImpl*> CreateBucketIfNotExists(std::string_view name);
  util::Result<> DeleteBucket(std::string_view name);
  util::Result<> MoveBucket(std::string_view name, BucketImpl* target);
  util::Result<std::optional<std::string_view>> Get(std::string_view key);
  util::Result<> Put(std::string_view key, std::string_view value);
  util::Result<> Delete(std::string_view key);
  uint64_t Sequence() const { return in_.sequence; }
  util::Result<> SetSequence(uint64_t value);
  util::Result<uint64_t> NextSequence();
  util::Result<> ForEach(const ForEachFn& fn);
  util::Result<> ForEachBucket(const std::function<util::Result<>(std::string_view name)>& fn);
  BucketStats Stats();
  BucketStructure Inspect();
  double fill_percent() const { return fill_percent_; }
  void set_fill_percent(double f) { fill_percent_ = f; }

 private:
  friend class TxImpl;
  friend class DBImpl;
  friend class CursorImpl;
  friend struct Node;

  // A child bucket from its stored entry value.
  BucketImpl* OpenBucket(common::ByteView value);
  // Stores an empty inline bucket `name` (owned copy `key`) at the cursor's leaf position and
  // returns it.
  BucketImpl* InsertEmptyBucket(CursorImpl& c, common::ByteView key, std::string_view name);
  // The node for page `pgid`, read on first use (writable transactions only).
  Node* NodeFor(Pgid pgid, Node* parent);
  // The materialised node of `pgid`, else its page.
  std::pair<std::optional<common::Page>, Node*> PageNode(Pgid pgid);
  void Rebalance();
  util::Result<> Spill();
  bool Inlineable() const;
  size_t MaxInlineBucketSize() const;
  // The inline value: header then the root node as a page image.
  common::ByteView WriteInline();
  void Free();
  // As Node::Dereference.
  void Dereference(bool copy = true);
  // Records that a walk enters `pgid` at `depth`; a fault when the page was entered before (in
  // `seen`) or the depth is beyond a sound tree.
  static void VisitOnce(std::unordered_set<Pgid>* seen, Pgid pgid, int depth);
  // Visits stored pages (page, depth) from the root, each at most once per `seen`.
  void ForEachPage(std::unordered_set<Pgid>* seen,
                   const std::function<void(const common::Page&, int)>& fn);
  // Visits the pages and nodes of the tree; a page met twice is a fault.
  void ForEachPageNode(const std::function<void(std::optional<common::Page>, Node*, int)>& fn);
  void ForEachPageNodeAt(std::unordered_set<Pgid>* seen, Pgid pgid, int depth,
                         const std::function<void(std::optional<common::Page>, Node*, int)>& fn);
  // `seen` holds the pages entered so far, across nested buckets.
  BucketStats StatsImpl(std::unordered_set<Pgid>* seen);
  // `roots` holds the root pages of the buckets entered so far: a damaged file whose nested
  // buckets lead back to one already entered would otherwise recurse without end.
  BucketStructure InspectImpl(std::string name, std::unordered_set<Pgid>* roots);
  // Fails with "tx closed" / "tx not writable" when a change is not allowed.
  util::Result<> CheckWritable() const;
  util::Result<> DeleteBucketImpl(std::string_view name, std::unordered_set<Pgid>* roots);

  TxImpl* tx_;
  common::InBucket in_;
  // The inline page image of an inline bucket.
  std::optional<common::Page> page_;
  // Where page_ points: the entry value it was opened from (copied out before a remap).
  common::ByteView inline_value_;
  Node* root_node_ = nullptr;
  // The nested buckets opened so far, by name in byte order. A transaction opens few: a sorted
  // array beats a tree, and the first few live in place, so opening one allocates nothing.
  class BucketMap {
   public:
    using Entry = std::pair<std::string, BucketImpl*>;
    using iterator = Entry*;
    BucketMap() {}
    ~BucketMap() {
      if (heap_.empty()) std::destroy_n(begin(), size_);
    }
    BucketMap(const BucketMap&) = delete;
    BucketMap& operator=(const BucketMap&) = delete;
    iterator begin() { return heap_.empty() ? &inline_[0].entry : heap_.data(); }
    iterator end() { return begin() + size_; }
    iterator find(std::string_view name) {
      const iterator it = LowerBound(name);
      return it != end() && it->first == name ? it : end();
    }
    // Adds `name` unless it is there already.
    void emplace(std::string name, BucketImpl* b) {
      const iterator it = LowerBound(name);
      if (it != end() && it->first == name) return;
      const size_t at = static_cast<size_t>(it - begin());
      if (heap_.empty() && size_ < kInline) {
        // Slots past size_ hold no entry: the last one is made, the others move up.
        if (at == size_) {
          new (&inline_[size_].entry) Entry(std::move(name), b);
        } else {
          new (&inline_[size_].entry) Entry(std::move(inline_[size_ - 1].entry));
          for (size_t i = size_ - 1; i > at; --i)
            inline_[i].entry = std::move(inline_[i - 1].entry);
          inline_[at].entry = Entry(std::move(name), b);
        }
      } else {
        if (heap_.empty()) {
          heap_.reserve(kInline * 2);
          for (size_t i = 0; i < size_; ++i) heap_.push_back(std::move(inline_[i].entry));
          std::destroy_n(&inline_[0].entry, size_);
        }
        heap_.insert(heap_.begin() + static_cast<std::ptrdiff_t>(at), Entry(std::move(name), b));
      }
      ++size_;
    }
    void erase(iterator it) {
      const size_t at = static_cast<size_t>(it - begin());
      if (heap_.empty()) {
        for (size_t i = at; i + 1 < size_; ++i) inline_[i].entry = std::move(inline_[i + 1].entry);
        std::destroy_at(&inline_[size_ - 1].entry);
      } else {
        heap_.erase(heap_.begin() + static_cast<std::ptrdiff_t>(at));
      }
      --size_;
    }

   private:
    static constexpr size_t kInline = 4;
    iterator LowerBound(std::string_view name) {
      return std::lower_bound(begin(), end(), name,
                              [](const Entry& e, std::string_view n) { return e.first < n; });
    }
    // Entries live in place until more than kInline are open at a time, then all in heap_.
    // Only the first size_ slots hold an entry (made on insert: a transaction that opens no
    // bucket constructs none).
    union Slot {
      Slot() {}
      ~Slot() {}
      Entry entry;
    };
    Slot inline_[kInline];
    std::vector<Entry> heap_;
    size_t size_ = 0;
  };
  BucketMap buckets_;
  std::unordered_map<Pgid, Node*> nodes_;
  double fill_percent_ = kDefaultFillPercent;
};

// The implementation behind a public bucket (null stays null).
inline BucketImpl* Impl(Bucket* b) { return static_cast<BucketImpl*>(b); }
inline const BucketImpl* Impl(const Bucket* b) { return static_cast<const BucketImpl*>(b); }

}  // namespace zovuduv::pagestore
