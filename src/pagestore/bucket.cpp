/*
 * Reads and changes a bucket, a tree of sorted entries kept in pages, on behalf of one
 * transaction. Lookups go through a cursor, while changes land in nodes that NodeFor builds from
 * stored pages and keeps in `nodes_`, after which PageNode hands out the node in place of its
 * page. Opened child buckets are kept in `buckets_`, so their pending changes stay reachable until
 * Spill writes children first and then stores their new headers in the parent's leaf. A small
 * bucket has root 0 and lives inline, as a header and one leaf page inside its parent's value. The
 * functions of the public class at the end forward to the implementation.
 */
#include "pagestore/bucket.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "pagestore/errors.h"
#include "pagestore/internal/bucket_impl.h"
#include "pagestore/internal/common/fault.h"
#include "pagestore/internal/common/verify.h"
#include "pagestore/internal/cursor_impl.h"
#include "pagestore/internal/db_impl.h"
#include "pagestore/internal/tx_impl.h"
#include "pagestore/node.h"

namespace zovuduv::pagestore {

using common::Assert;
using common::BytesOf;
using common::ByteView;
using common::Page;
using common::Panicf;
using common::TextOf;

namespace {

bool IsBucketFlag(uint32_t flags) { return (flags & common::kBucketLeafFlag) != 0; }

}  // namespace

// Counts and byte totals add up, but depth takes the larger value because sibling buckets lie side
// by side: depths 2 and 3 combine to 3, not 5.
void BucketStats::Add(const BucketStats& o) {
  branch_page_n += o.branch_page_n;
  branch_overflow_n += o.branch_overflow_n;
  leaf_page_n += o.leaf_page_n;
  leaf_overflow_n += o.leaf_overflow_n;
  key_n += o.key_n;
  depth = std::max(depth, o.depth);
  branch_alloc += o.branch_alloc;
  branch_inuse += o.branch_inuse;
  leaf_alloc += o.leaf_alloc;
  leaf_inuse += o.leaf_inuse;
  bucket_n += o.bucket_n;
  inline_bucket_n += o.inline_bucket_n;
  inline_bucket_inuse += o.inline_bucket_inuse;
}

bool BucketImpl::Writable() const { return tx_->Writable(); }

pagestore::Cursor BucketImpl::Cursor() { return pagestore::Cursor(this); }

// Closed is tested before writable, so a finished transaction reports ErrTxClosed whichever kind
// it was.
util::Result<> BucketImpl::CheckWritable() const {
  if (tx_->closed()) return ErrTxClosed();
  if (!tx_->Writable()) return ErrTxNotWritable();
  return util::Ok();
}

// Builds a child from its stored header without adding it to `buckets_`; a caller that wants later
// calls to find the same child must add it itself. Root 0 marks an inline bucket, whose page image
// follows the header in `value`. The child then keeps views of those bytes, so they have to stay
// valid for as long as it uses them, and the transaction is told so through `mapped_views_`.
BucketImpl* BucketImpl::OpenBucket(ByteView value) {
  BucketImpl* child = tx_->NewBucket();
  // Decoding copies the header, so alignment of the stored value does not matter.
  child->in_ = common::InBucket::Decode(value);
  if (child->in_.root == 0) {
    child->page_ = child->in_.InlinePage(value);
    child->inline_value_ = value;
    tx_->mapped_views_ = true;
  }
  return child;
}

// Returns nullptr for a closed transaction, an absent name, a name that holds a plain value, or a
// lookup that fails inside Guard, since Guard's result is dropped. Repeated calls for one name
// give the same pointer, which matters because a child's unsaved nodes live in that object.
BucketImpl* BucketImpl::GetBucket(std::string_view name) {
  if (tx_->closed()) return nullptr;
  BucketImpl* out = nullptr;
  (void)tx_->Guard([&]() -> util::Result<> {
    if (const auto it = buckets_.find(name); it != buckets_.end()) {
      out = it->second;
      return util::Ok();
    }
    CursorImpl c(this);
    const auto kv = c.Lookup(BytesOf(name));
    // Being found only means that the cursor stands on some entry, so the key has to match as
    // well. When Lookup has already compared the keys its verdict in `exact` is used; otherwise
    // the bytes are compared here.
    if (!kv.found || !(kv.compared ? kv.exact : common::BytesEqual(kv.key, BytesOf(name))) ||
        !IsBucketFlag(kv.flags)) {
      return util::Ok();
    }
    out = OpenBucket(kv.value);
    buckets_.emplace(std::string(name), out);
    return util::Ok();
  });
  return out;
}

// The work sits in a lambda so that each early return still passes through the logging below. A
// name already in use gives ErrBucketExists if it is a bucket and ErrIncompatibleValue if it is a
// plain key.
util::Result<BucketImpl*> BucketImpl::CreateBucket(std::string_view name) {
  pagestore::Logger& logger = DB::LoggerOf(tx_->db_);
  // One address comparison decides on logging, so a transaction with the discarding logger skips
  // both log calls.
  const bool log = &logger != &DiscardLogger();
  if (log) logger.Debugf("Creating bucket %q", name);
  auto r = [&]() -> util::Result<BucketImpl*> {
    ZV_RETURN_IF_ERROR(CheckWritable());
    if (name.empty()) return ErrBucketNameRequired();
    return tx_->Guard([&]() -> util::Result<BucketImpl*> {
      const ByteView key = tx_->Own(name);
      CursorImpl c(this);
      const auto kv = c.SeekInternal(key);
      if (kv.found && common::BytesEqual(kv.key, key)) {
        return IsBucketFlag(kv.flags) ? ErrBucketExists() : ErrIncompatibleValue();
      }
      return InsertEmptyBucket(c, key, name);
    });
  }();
  if (log) {
    if (r.ok()) {
      logger.Debugf("Creating bucket %q successfully", name);
    } else {
      logger.Errorf("Creating bucket %q failed: %v", name, r.error());
    }
  }
  return r;
}

// Expects `c` to have been positioned by a seek for `key`, as the entry goes into the leaf where
// the cursor stands.
BucketImpl* BucketImpl::InsertEmptyBucket(CursorImpl& c, ByteView key, std::string_view name) {
  // An empty inline bucket: zero header, then an empty leaf page.
  uint8_t value[common::kInBucketSize + common::kPageHeaderSize] = {};
  // The zeroed header has root 0, which OpenBucket reads as inline, and the zeroed page has a
  // count of 0. Only the page's flag must be set for it to read as a leaf.
  common::StoreU16(value + common::kInBucketSize + 8, common::kLeafPageFlag);
  // `value` is a local array that ends with this call, while the node keeps the entry, so the
  // bytes go through Own first.
  c.LeafNode()->Put(key, key, tx_->Own(ByteView(value, sizeof value)), 0, common::kBucketLeafFlag);
  // A bucket holding a nested bucket can no longer be inline.
  page_.reset();
  // Reading the new entry back through GetBucket also registers the child in `buckets_`, where
  // Spill looks for children to write.
  BucketImpl* child = GetBucket(name);
  Assert(child != nullptr, "created bucket %q not found", name);
  return child;
}

util::Result<BucketImpl*> BucketImpl::CreateBucketIfNotExists(std::string_view name) {
  pagestore::Logger& logger = DB::LoggerOf(tx_->db_);
  const bool log = &logger != &DiscardLogger();
  if (log) logger.Debugf("Creating bucket if not exist %q", name);
  auto r = [&]() -> util::Result<BucketImpl*> {
    ZV_RETURN_IF_ERROR(CheckWritable());
    if (name.empty()) return ErrBucketNameRequired();
    return tx_->Guard([&]() -> util::Result<BucketImpl*> {
      // A child that is already open must be returned as it is. Opening it again would give a
      // second object without the first one's pending changes.
      if (const auto it = buckets_.find(name); it != buckets_.end()) return it->second;
      const ByteView key = tx_->Own(name);
      CursorImpl c(this);
      const auto kv = c.SeekInternal(key);
      if (kv.found && common::BytesEqual(kv.key, key)) {
        // A plain value under this name is still an error; only an existing bucket counts as
        // success.
        if (!IsBucketFlag(kv.flags)) return ErrIncompatibleValue();
        BucketImpl* child = OpenBucket(kv.value);
        buckets_.emplace(std::string(name), child);
        return child;
      }
      return InsertEmptyBucket(c, key, name);
    });
  }();
  if (log) {
    if (r.ok()) {
      logger.Debugf("Creating bucket if not exist %q successfully", name);
    } else {
      logger.Errorf("Creating bucket if not exist %q failed: %v", name, r.error());
    }
  }
  return r;
}

util::Result<> BucketImpl::DeleteBucket(std::string_view name) {
  pagestore::Logger& logger = DB::LoggerOf(tx_->db_);
  const bool log = &logger != &DiscardLogger();
  if (log) logger.Debugf("Deleting bucket %q", name);
  util::Result<> r = CheckWritable();
  if (r.ok()) {
    r = tx_->Guard([&] {
      // One set serves the whole recursion, so a root page named by two nested buckets is reported
      // as damage instead of being freed twice.
      std::unordered_set<Pgid> roots;
      return DeleteBucketImpl(name, &roots);
    });
  }
  if (log) {
    if (r.ok()) {
      logger.Debugf("Deleting bucket %q successfully", name);
    } else {
      logger.Errorf("Deleting bucket %q failed: %v", name, r.error());
    }
  }
  return r;
}

// Works from the bottom up: nested buckets go first, then the child's nodes and pages, and last
// the entry in this bucket's leaf. An error from a nested bucket stops the work before this entry
// is removed.
util::Result<> BucketImpl::DeleteBucketImpl(std::string_view name,
                                            std::unordered_set<Pgid>* roots) {
  const ByteView key = tx_->Own(name);
  CursorImpl c(this);
  const auto kv = c.SeekInternal(key);
  if (!kv.found || !common::BytesEqual(kv.key, key)) return ErrBucketNotFound();
  if (!IsBucketFlag(kv.flags)) return ErrIncompatibleValue();

  BucketImpl* child = GetBucket(name);
  Assert(child != nullptr, "bucket %q not found", name);
  // Inline buckets all have root 0, so they are left out; two of them side by side would otherwise
  // look like one page referenced twice.
  if (child->in_.root != 0) VisitOnce(roots, child->in_.root, 0);
  // Nested buckets first, so that their pages return to the free list too.
  std::vector<std::string> nested;
  // The names are collected before anything is deleted, because each deletion changes the leaf
  // that this walk reads.
  ZV_RETURN_IF_ERROR(child->ForEachBucket([&](std::string_view n) -> util::Result<> {
    nested.emplace_back(n);
    return util::Ok();
  }));
  for (const std::string& n : nested) {
    if (auto r = child->DeleteBucketImpl(n, roots); !r.ok()) {
      return util::Errorf("delete bucket: %s", r.error().message());
    }
  }
  buckets_.erase(buckets_.find(name));
  // With the nodes dropped, Free finds no node for a page and walks the tree as stored, giving
  // each page back directly. Pending edits to the child are lost, as they should be for a deleted
  // bucket.
  child->nodes_.clear();
  child->root_node_ = nullptr;
  child->Free();
  c.LeafNode()->Del(key);
  return util::Ok();
}

util::Result<> BucketImpl::MoveBucket(std::string_view name, BucketImpl* target) {
  pagestore::Logger& logger = DB::LoggerOf(tx_->db_);
  const bool log = &logger != &DiscardLogger();
  if (log) logger.Debugf("Moving bucket %q", name);
  auto r = [&]() -> util::Result<> {
    if (target == nullptr) return ErrBucketNotFound();
    if (tx_->closed() || target->tx_->closed()) return ErrTxClosed();
    if (!tx_->Writable() || !target->tx_->Writable()) return ErrTxNotWritable();
    // The child's nodes and owned bytes belong to its transaction, so a bucket can only move
    // between parents opened in the same one.
    if (tx_ != target->tx_ || tx_->db_->Path() != target->tx_->db_->Path()) {
      logger.Errorf(
          "The source and target buckets are not in the same db file, source bucket in %s and "
          "target bucket in %s",
          tx_->db_->Path(), target->tx_->db_->Path());
      return ErrDifferentDB();
    }
    return tx_->Guard([&]() -> util::Result<> {
      const ByteView key = tx_->Own(name);
      CursorImpl c(this);
      const auto kv = c.SeekInternal(key);
      if (!kv.found || !common::BytesEqual(kv.key, key)) return ErrBucketNotFound();
      if (!IsBucketFlag(kv.flags)) {
        logger.Errorf("An incompatible key %s exists in the source bucket", name);
        return ErrIncompatibleValue();
      }
      // Two different objects can stand for one bucket, so equal root pages count as the same
      // bucket too. Root 0 is excluded because inline buckets share it, and for those only the
      // pointers tell.
      if (this == target || (in_.root != 0 && in_.root == target->in_.root)) {
        logger.Errorf("The source bucket (%s) and the target bucket (%s) are the same bucket",
                      in_.String(), target->in_.String());
        return ErrSameBuckets();
      }
      CursorImpl tc(target);
      const auto tkv = tc.SeekInternal(key);
      if (tkv.found && common::BytesEqual(tkv.key, key)) {
        if (IsBucketFlag(tkv.flags)) return ErrBucketExists();
        logger.Errorf("An incompatible key %s exists in the target bucket", name);
        return ErrIncompatibleValue();
      }
      // The child's pending changes travel with it: spill writes it under its new parent.
      BucketImpl* child = nullptr;
      if (const auto it = buckets_.find(name); it != buckets_.end()) {
        child = it->second;
        buckets_.erase(it);
      }
      // The value is a view into the source entry, which the next line deletes, so it is taken
      // over by the transaction first.
      const ByteView value = tx_->Own(kv.value);
      c.LeafNode()->Del(key);
      tc.LeafNode()->Put(key, key, value, 0, common::kBucketLeafFlag);
      if (child != nullptr) target->buckets_.emplace(std::string(name), child);
      target->page_.reset();
      return util::Ok();
    });
  }();
  if (log) {
    if (r.ok()) {
      logger.Debugf("Moving bucket %q successfully", name);
    } else {
      logger.Errorf("Moving bucket %q failed: %v", name, r.error());
    }
  }
  return r;
}

// An absent key and a key that names a nested bucket both give an empty optional without an error.
// A stored value of zero length still comes back as a present, empty view.
util::Result<std::optional<std::string_view>> BucketImpl::Get(std::string_view key) {
  using Value = std::optional<std::string_view>;
  if (tx_->closed()) return ErrTxClosed();
  return tx_->Guard([&]() -> util::Result<Value> {
    CursorImpl c(this);
    const auto kv = c.Lookup(BytesOf(key));
    if (!kv.found || IsBucketFlag(kv.flags) ||
        !(kv.compared ? kv.exact : common::BytesEqual(kv.key, BytesOf(key)))) {
      return Value();
    }
    return Value(TextOf(kv.value));
  });
}

// Sizes are checked before the tree is touched, and a key or value exactly at its limit is
// accepted. An existing plain key is overwritten, but a nested bucket is refused, since replacing
// its header would lose track of its pages.
util::Result<> BucketImpl::Put(std::string_view key, std::string_view value) {
  pagestore::Logger& logger = DB::LoggerOf(tx_->db_);
  const bool log = &logger != &DiscardLogger();
  if (log) logger.Debugf("Putting key %q", key);
  auto r = [&]() -> util::Result<> {
    ZV_RETURN_IF_ERROR(CheckWritable());
    if (key.empty()) return ErrKeyRequired();
    if (key.size() > kMaxKeySize) return ErrKeyTooLarge();
    if (value.size() > kMaxValueSize) return ErrValueTooLarge();
    return tx_->Guard([&]() -> util::Result<> {
      CursorImpl c(this);
      const auto kv = c.SeekInternal(BytesOf(key));
      const bool exists = kv.found && common::BytesEqual(kv.key, BytesOf(key));
      if (exists && IsBucketFlag(kv.flags)) return ErrIncompatibleValue();
      // Ownership is taken only after the checks, so a refused put adds nothing to the
      // transaction's memory.
      const ByteView k = tx_->Own(key);
      c.LeafNode()->Put(k, k, tx_->Own(value), 0, 0, c.LeafIndex());
      return util::Ok();
    });
  }();
  if (log) {
    if (r.ok()) {
      logger.Debugf("Putting key %q successfully", key);
    } else {
      logger.Errorf("Putting key %q failed: %v", key, r.error());
    }
  }
  return r;
}

// Deleting an absent key succeeds and changes nothing. A nested bucket is refused because removing
// its entry alone would leave its pages unfreed; DeleteBucket handles those.
util::Result<> BucketImpl::Delete(std::string_view key) {
  pagestore::Logger& logger = DB::LoggerOf(tx_->db_);
  const bool log = &logger != &DiscardLogger();
  if (log) logger.Debugf("Deleting key %q", key);
  auto r = [&]() -> util::Result<> {
    ZV_RETURN_IF_ERROR(CheckWritable());
    return tx_->Guard([&]() -> util::Result<> {
      CursorImpl c(this);
      const auto kv = c.SeekInternal(BytesOf(key));
      if (!kv.found || !common::BytesEqual(kv.key, BytesOf(key))) return util::Ok();
      if (IsBucketFlag(kv.flags)) return ErrIncompatibleValue();
      c.LeafNode()->Del(BytesOf(key));
      return util::Ok();
    });
  }();
  if (log) {
    if (r.ok()) {
      logger.Debugf("Deleting key %q successfully", key);
    } else {
      logger.Errorf("Deleting key %q failed: %v", key, r.error());
    }
  }
  return r;
}

// The sequence is part of the bucket header, which the parent stores. Spill passes over a child
// that has no root node, so without one a changed sequence would never reach the parent's leaf.
util::Result<> BucketImpl::SetSequence(uint64_t value) {
  ZV_RETURN_IF_ERROR(CheckWritable());
  return tx_->Guard([&]() -> util::Result<> {
    // Materialising the root makes the commit rewrite the header.
    if (root_node_ == nullptr) NodeFor(in_.root, nullptr);
    in_.sequence = value;
    return util::Ok();
  });
}

// Returns the value after the increment, so a bucket whose sequence is 0 hands out 1 first. It
// needs a root node for the same reason as SetSequence.
util::Result<uint64_t> BucketImpl::NextSequence() {
  ZV_RETURN_IF_ERROR(CheckWritable());
  return tx_->Guard([&]() -> util::Result<uint64_t> {
    if (root_node_ == nullptr) NodeFor(in_.root, nullptr);
    ++in_.sequence;
    return in_.sequence;
  });
}

// An error from `fn` ends the walk and is returned unchanged. Nested buckets are passed to `fn`
// too, with no value.
util::Result<> BucketImpl::ForEach(const ForEachFn& fn) {
  if (tx_->closed()) return ErrTxClosed();
  CursorImpl c(this);
  for (CursorEntry e = c.First(); e; e = c.Next()) {
    ZV_RETURN_IF_ERROR(fn(*e.key, e.value));
  }
  // The cursor loop has no error of its own to return, so a walk cut short by a failure would look
  // complete. The failure recorded on the transaction tells the two apart.
  if (tx_->failure_) return *tx_->failure_;
  return util::Ok();
}

util::Result<> BucketImpl::ForEachBucket(
    const std::function<util::Result<>(std::string_view name)>& fn) {
  if (tx_->closed()) return ErrTxClosed();
  CursorImpl c(this);
  for (CursorEntry e = c.First(); e; e = c.Next()) {
    // An entry without a value is a nested bucket; a plain key with an empty value still has one
    // and is skipped.
    if (!e.value) ZV_RETURN_IF_ERROR(fn(*e.key));
  }
  if (tx_->failure_) return *tx_->failure_;
  return util::Ok();
}

BucketStats BucketImpl::Stats() {
  if (tx_->closed()) return {};
  BucketStats out;
  (void)tx_->Guard([&]() -> util::Result<> {
    std::unordered_set<Pgid> seen;
    out = StatsImpl(&seen);
    return util::Ok();
  });
  return out;
}

// Counts stored pages rather than nodes, so changes still held in nodes do not show. Children are
// opened with OpenBucket and not GetBucket, which keeps this walk from filling `buckets_`.
BucketStats BucketImpl::StatsImpl(std::unordered_set<Pgid>* seen) {
  BucketStats s;
  BucketStats sub;
  const int64_t page_size = tx_->page_size_;
  s.bucket_n = 1;
  if (in_.root == 0) s.inline_bucket_n = 1;
  ForEachPage(seen, [&](const Page& p, int depth) {
    if (p.IsLeafPage()) {
      s.key_n += p.count();
      int64_t used = common::kPageHeaderSize;
      // The last element's position is measured from that element's own header, so the sum ends at
      // the last byte in use. With 3 elements, the last at position 40 with a 3-byte key and a
      // 5-byte value, it is the page header plus 2 element headers plus 48.
      if (p.count() != 0) {
        const auto last = p.LeafPageElement(p.count() - 1);
        used += static_cast<int64_t>(common::kPageElementSize) * (p.count() - 1) + last.pos() +
                last.ksize() + last.vsize();
      }
      // An inline page lies within its parent's leaf, where its bytes are already counted as part
      // of a value. Counting it as a leaf page would count those bytes twice and claim a page that
      // was never allocated.
      if (in_.root == 0) {
        s.inline_bucket_inuse += used;
      } else {
        s.leaf_page_n++;
        s.leaf_inuse += used;
        s.leaf_overflow_n += p.overflow();
        for (uint16_t i = 0; i < p.count(); ++i) {
          const auto e = p.LeafPageElement(i);
          if (!e.IsBucketEntry()) continue;
          BucketImpl* child = OpenBucket(e.Value());
          sub.Add(child->StatsImpl(seen));
        }
      }
    } else if (p.IsBranchPage()) {
      s.branch_page_n++;
      // The same sum as for a leaf, without a value size, since branch elements hold only a key
      // and a page id.
      const auto last = p.BranchPageElement(p.count() - 1);
      s.branch_inuse += static_cast<int64_t>(common::kPageHeaderSize) +
                        static_cast<int64_t>(common::kPageElementSize) * (p.count() - 1) +
                        last.pos() + last.ksize();
      s.branch_overflow_n += p.overflow();
    }
    s.depth = std::max<int64_t>(s.depth, depth + 1);
  });
  // The allocation figures come from this bucket's own page counts and so must be worked out
  // before `sub` is added, which brings its own.
  s.branch_alloc = (s.branch_page_n + s.branch_overflow_n) * page_size;
  s.leaf_alloc = (s.leaf_page_n + s.leaf_overflow_n) * page_size;
  // Nested trees hang below this one, so depths add up here. With an own depth of 2 and a deepest
  // child of 1 this gives 3, and the maximum taken in Add leaves it at 3.
  s.depth += sub.depth;
  s.Add(sub);
  return s;
}

BucketStructure BucketImpl::Inspect() {
  if (tx_->closed()) return {};
  BucketStructure out;
  (void)tx_->Guard([&]() -> util::Result<> {
    std::unordered_set<Pgid> roots;
    if (in_.root != 0) VisitOnce(&roots, in_.root, 0);
    out = InspectImpl("root", &roots);
    return util::Ok();
  });
  return out;
}

// Counts only plain keys in `key_n`, unlike StatsImpl, which counts nested bucket entries as well.
// Names are gathered first and the children opened afterwards. The shared `roots` set stops the
// recursion if a damaged file nests a bucket inside itself.
BucketStructure BucketImpl::InspectImpl(std::string name, std::unordered_set<Pgid>* roots) {
  BucketStructure s;
  s.name = std::move(name);
  std::vector<std::string> nested;
  CursorImpl c(this);
  for (auto kv = c.FirstInternal(); kv.found; kv = c.NextInternal()) {
    if (IsBucketFlag(kv.flags)) {
      nested.emplace_back(TextOf(kv.key));
    } else {
      ++s.key_n;
    }
  }
  for (const std::string& n : nested) {
    BucketImpl* child = GetBucket(n);
    if (child == nullptr) continue;
    if (child->in_.root != 0) VisitOnce(roots, child->in_.root, 0);
    s.children.push_back(child->InspectImpl(n, roots));
  }
  return s;
}

// Gives the one node for a page, reading the page only the first time. A null parent makes the new
// node the bucket's root, so it must be passed for the root page alone; otherwise the node is
// linked into its parent's children. An inline bucket has a single page, its image in `page_`,
// under id 0.
Node* BucketImpl::NodeFor(Pgid pgid, Node* parent) {
  Assert(tx_->Writable(), "nodes map expected");
  if (const auto it = nodes_.find(pgid); it != nodes_.end()) return it->second;
  Node* n = tx_->NewNode(this, false, parent);
  if (parent == nullptr) {
    root_node_ = n;
  } else {
    parent->children.push_back(n);
  }
  Page p;
  if (in_.root == 0) {
    if (common::IsVerificationEnabled(common::kVerifyAssert)) {
      Assert(pgid == 0, "The page ID (%d) isn't 0 for an inline bucket", pgid);
    }
    Assert(page_.has_value(), "inline bucket without its page image");
    p = *page_;
  } else {
    p = tx_->PageById(pgid);
  }
  n->Read(p);
  nodes_[pgid] = n;
  tx_->stats_.IncNodeCount(1);
  return n;
}

// Exactly one half of the pair is set. A node wins over its page because it may hold changes that
// the page lacks.
std::pair<std::optional<Page>, Node*> BucketImpl::PageNode(Pgid pgid) {
  if (in_.root == 0) {
    if (pgid != 0) Panicf("inline bucket non-zero page access(2): %d != 0", pgid);
    if (root_node_ != nullptr) return {std::nullopt, root_node_};
    if (!page_) common::Panic("inline bucket without its page image");
    return {page_, nullptr};
  }
  if (!nodes_.empty()) {
    if (const auto it = nodes_.find(pgid); it != nodes_.end()) return {std::nullopt, it->second};
  }
  return {tx_->PageById(pgid), nullptr};
}

void BucketImpl::Rebalance() {
  // Rebalancing merges nodes and drops them from the map: walk a snapshot, skipping the nodes
  // dropped meanwhile (a dropped node still names its old parent and would delete its own key
  // there once more, which by then can be the key of a merged entry).
  std::vector<std::pair<Pgid, Node*>> nodes(nodes_.begin(), nodes_.end());
  for (const auto& [id, n] : nodes) {
    const auto it = nodes_.find(id);
    // The id may be gone or may by now belong to another node, so the pointer is compared as well.
    if (it == nodes_.end() || it->second != n) continue;
    n->Rebalance();
  }
  for (const auto& [name, child] : buckets_) child->Rebalance();
}

// A child fits inline when its root is a single leaf, it holds no nested bucket, and its page
// image is no larger than the limit. A child without a root node was not changed and answers
// false, which leaves its stored form alone.
bool BucketImpl::Inlineable() const {
  const Node* n = root_node_;
  if (n == nullptr || !n->is_leaf) return false;
  size_t size = common::kPageHeaderSize;
  const size_t limit = MaxInlineBucketSize();
  for (const common::Inode& in : n->inodes) {
    size += common::kPageElementSize + in.key.size() + in.value.size();
    if (IsBucketFlag(in.flags)) return false;
    if (size > limit) return false;
  }
  return true;
}

// With 4096-byte pages the limit is 1024 bytes: an image of exactly 1024 still goes inline, one of
// 1025 does not. The bucket header is not part of that size.
size_t BucketImpl::MaxInlineBucketSize() const { return tx_->page_size_ / 4; }

// Lays out the header followed by the root leaf as a page image, the form that OpenBucket reads.
// Call it after Free, which sets the root to 0; a header with another root would not be read as
// inline.
ByteView BucketImpl::WriteInline() {
  const size_t size = common::kInBucketSize + root_node_->Size();
  auto buf = std::make_unique<uint8_t[]>(size);
  std::memset(buf.get(), 0, size);
  in_.Encode(buf.get());
  Page p(buf.get() + common::kInBucketSize, size - common::kInBucketSize);
  root_node_->Write(p);
  const ByteView out(buf.get(), size);
  // Moving the pointer leaves the buffer where it is, so `out` stays valid while the arena holds
  // it.
  tx_->byte_arena_.push_back(std::move(buf));
  return out;
}

// Children are written before this bucket because their new root ids go into its leaves. Those
// puts may be what gives this bucket its root node, so `root_node_` is tested only after the loop.
util::Result<> BucketImpl::Spill() {
  for (auto& [name, child] : buckets_) {
    ByteView value;
    if (child->Inlineable()) {
      // It may have been a page bucket that shrank: its pages go back.
      child->Free();
      value = child->WriteInline();
    } else {
      // The header is encoded after the child's Spill, which is what sets the child's new root id.
      ZV_RETURN_IF_ERROR(child->Spill());
      uint8_t header[common::kInBucketSize];
      child->in_.Encode(header);
      value = tx_->Own(ByteView(header, sizeof header));
    }
    // No root node means that nothing in the child changed, so the header already stored is still
    // right.
    if (child->root_node_ == nullptr) continue;

    const ByteView key = tx_->Own(name);
    CursorImpl c(this);
    const auto kv = c.SeekInternal(key);
    // The header must replace an entry that exists. A missing one means that the open child and
    // the tree disagree, and writing on would put a bucket under the wrong key.
    if (!kv.found || !common::BytesEqual(kv.key, key)) {
      Panicf("misplaced bucket header: %x -> %x", name, TextOf(kv.key));
    }
    if (!IsBucketFlag(kv.flags)) Panicf("unexpected bucket header flag: %x", kv.flags);
    c.LeafNode()->Put(key, key, value, 0, common::kBucketLeafFlag);
  }
  if (root_node_ == nullptr) return util::Ok();
  ZV_RETURN_IF_ERROR(root_node_->Spill());
  // Spilling can leave a different node on top, so the root is looked up again before its page id
  // is recorded.
  root_node_ = root_node_->Root();
  // Page ids run below the mark: with a mark of 10, page 9 is the last valid root.
  if (root_node_->pgid >= tx_->meta_.pgid) {
    Panicf("pgid (%d) above high water mark (%d)", root_node_->pgid, tx_->meta_.pgid);
  }
  in_.root = root_node_->pgid;
  return util::Ok();
}

void BucketImpl::Free() {
  if (in_.root == 0) return;
  ForEachPageNode([&](std::optional<Page> p, Node* n, int) {
    if (p) {
      tx_->db_->freelist_->Free(tx_->meta_.txid, *p);
    } else {
      n->Free();
    }
  });
  // Root 0 makes a second Free return at once and lets WriteInline encode an inline header.
  in_.root = 0;
}

void BucketImpl::Dereference(bool copy) {
  if (root_node_ != nullptr) root_node_->Root()->Dereference(copy);
  // An inline page image may point into the mapping as well.
  if (copy && page_ && !inline_value_.empty()) {
    // `page_` is a view into the inline value, so it must be rebuilt over the new bytes; otherwise
    // it would still point at the old ones.
    inline_value_ = tx_->OwnMapped(inline_value_);
    page_ = in_.InlinePage(inline_value_);
  }
  for (auto& [name, child] : buckets_) child->Dereference(copy);
}

// Visits stored pages parent first, with a stack of its own instead of recursion. An inline bucket
// has just its page image, at depth 0, and nothing is visited when that image has been dropped.
void BucketImpl::ForEachPage(std::unordered_set<Pgid>* seen,
                             const std::function<void(const Page&, int)>& fn) {
  if (in_.root == 0) {
    if (page_) fn(*page_, 0);
    return;
  }
  struct Frame {
    Pgid id;
    int depth;
  };
  std::vector<Frame> stack = {{in_.root, 0}};
  while (!stack.empty()) {
    const Frame f = stack.back();
    stack.pop_back();
    // Checked before the page is loaded, so a cycle ends here instead of being walked again.
    VisitOnce(seen, f.id, f.depth);
    const Page p = tx_->PageById(f.id);
    fn(p, f.depth);
    if (p.IsBranchPage()) {
      // Children are pushed in reverse so that the leftmost comes off first: pages 5, 6, 7 are
      // pushed as 7, 6, 5, and 5 is visited with its whole subtree before 6.
      for (int i = p.count() - 1; i >= 0; --i) {
        stack.push_back({p.BranchPageElement(static_cast<uint16_t>(i)).pgid(), f.depth + 1});
      }
    }
  }
}

// Depth starts at 0, so the deepest level accepted is kMaxTreeDepth - 1. Callers that track only
// bucket roots pass 0, which leaves just the duplicate check.
void BucketImpl::VisitOnce(std::unordered_set<Pgid>* seen, Pgid pgid, int depth) {
  // A sound file names every page once, so a page met twice (a cycle, or two parents) and a
  // tree deeper than a sound one can be are damage; stopping here keeps the walk finite.
  if (static_cast<size_t>(depth) >= common::kMaxTreeDepth) {
    common::Corruptf("page %d: bucket tree deeper than %d levels", pgid, common::kMaxTreeDepth);
  }
  if (!seen->insert(pgid).second) common::Corruptf("page %d: referenced more than once", pgid);
}

void BucketImpl::ForEachPageNode(const std::function<void(std::optional<Page>, Node*, int)>& fn) {
  if (in_.root == 0) {
    auto [p, n] = PageNode(0);
    fn(p, n, 0);
    return;
  }
  std::unordered_set<Pgid> seen;
  ForEachPageNodeAt(&seen, in_.root, 0, fn);
}

// Calls `fn` on the parent before its children, passing either a page or a node as PageNode
// returns it. The recursion is bounded by the depth check in VisitOnce.
void BucketImpl::ForEachPageNodeAt(std::unordered_set<Pgid>* seen, Pgid pgid, int depth,
                                   const std::function<void(std::optional<Page>, Node*, int)>& fn) {
  VisitOnce(seen, pgid, depth);
  auto [p, n] = PageNode(pgid);
  // Freeing a page that is no tree page would hand a live page (a free list, a meta) to the
  // free list.
  if (p && !p->IsBranchPage() && !p->IsLeafPage()) {
    common::Corruptf("page %d: a %s page inside a bucket tree", p->id(), p->Typ());
  }
  fn(p, n, depth);
  if (p) {
    if (p->IsBranchPage()) {
      for (uint16_t i = 0; i < p->count(); ++i) {
        ForEachPageNodeAt(seen, p->BranchPageElement(i).pgid(), depth + 1, fn);
      }
    }
  } else if (!n->is_leaf) {
    // A branch held as a node is followed through its own entries, since they may no longer match
    // the stored page.
    for (const common::Inode& in : n->inodes) ForEachPageNodeAt(seen, in.pgid, depth + 1, fn);
  }
}

// ---- The public bucket ----

pagestore::Tx* Bucket::Tx() const { return Impl(this)->Tx(); }

Pgid Bucket::Root() const { return Impl(this)->Root(); }

bool Bucket::Writable() const { return Impl(this)->Writable(); }

pagestore::Cursor Bucket::Cursor() { return Impl(this)->Cursor(); }

Bucket* Bucket::GetBucket(std::string_view name) { return Impl(this)->GetBucket(name); }

// A result holding a BucketImpl pointer is a different type from one holding a Bucket pointer, so
// it is unwrapped and the pointer converted to the public base.
util::Result<Bucket*> Bucket::CreateBucket(std::string_view name) {
  ZV_ASSIGN_OR_RETURN(BucketImpl * b, Impl(this)->CreateBucket(name));
  return static_cast<Bucket*>(b);
}

util::Result<Bucket*> Bucket::CreateBucketIfNotExists(std::string_view name) {
  ZV_ASSIGN_OR_RETURN(BucketImpl * b, Impl(this)->CreateBucketIfNotExists(name));
  return static_cast<Bucket*>(b);
}

util::Result<> Bucket::DeleteBucket(std::string_view name) {
  return Impl(this)->DeleteBucket(name);
}

util::Result<> Bucket::MoveBucket(std::string_view name, Bucket* target) {
  return Impl(this)->MoveBucket(name, Impl(target));
}

util::Result<std::optional<std::string_view>> Bucket::Get(std::string_view key) {
  return Impl(this)->Get(key);
}

util::Result<> Bucket::Put(std::string_view key, std::string_view value) {
  return Impl(this)->Put(key, value);
}

util::Result<> Bucket::Delete(std::string_view key) { return Impl(this)->Delete(key); }

uint64_t Bucket::Sequence() const { return Impl(this)->Sequence(); }

util::Result<> Bucket::SetSequence(uint64_t value) { return Impl(this)->SetSequence(value); }

util::Result<uint64_t> Bucket::NextSequence() { return Impl(this)->NextSequence(); }

util::Result<> Bucket::ForEach(const ForEachFn& fn) { return Impl(this)->ForEach(fn); }

util::Result<> Bucket::ForEachBucket(
    const std::function<util::Result<>(std::string_view name)>& fn) {
  return Impl(this)->ForEachBucket(fn);
}

BucketStats Bucket::Stats() { return Impl(this)->Stats(); }

BucketStructure Bucket::Inspect() { return Impl(this)->Inspect(); }

double Bucket::fill_percent() const { return Impl(this)->fill_percent(); }

void Bucket::set_fill_percent(double f) { Impl(this)->set_fill_percent(f); }

}  // namespace zovuduv::pagestore
