// BucketImpl: the bucket behind the public `Bucket` (bucket.h documents the operations).
#pragma once

#include <algorithm>
#include <functional>
#include <map>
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
  void Dereference();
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
  // The nested buckets opened so far, by name in byte order (a transaction opens few, so a
  // sorted vector beats a tree).
  class BucketMap {
   public:
    using Entry = std::pair<std::string, BucketImpl*>;
    using iterator = std::vector<Entry>::iterator;
    iterator begin() { return entries_.begin(); }
    iterator end() { return entries_.end(); }
    iterator find(std::string_view name) {
      const iterator it = LowerBound(name);
      return it != entries_.end() && it->first == name ? it : entries_.end();
    }
    // Adds `name` unless it is there already.
    void emplace(std::string name, BucketImpl* b) {
      const iterator it = LowerBound(name);
      if (it == entries_.end() || it->first != name) entries_.insert(it, Entry(std::move(name), b));
    }
    void erase(iterator it) { entries_.erase(it); }

   private:
    iterator LowerBound(std::string_view name) {
      return std::lower_bound(entries_.begin(), entries_.end(), name,
                              [](const Entry& e, std::string_view n) { return e.first < n; });
    }
    std::vector<Entry> entries_;
  };
  BucketMap buckets_;
  std::unordered_map<Pgid, Node*> nodes_;
  double fill_percent_ = kDefaultFillPercent;
};

// The implementation behind a public bucket (null stays null).
inline BucketImpl* Impl(Bucket* b) { return static_cast<BucketImpl*>(b); }
inline const BucketImpl* Impl(const Bucket* b) { return static_cast<const BucketImpl*>(b); }

}  // namespace zovuduv::pagestore
