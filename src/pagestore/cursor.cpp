#include "pagestore/cursor.h"

#include <memory>
#include <utility>

#include "pagestore/errors.h"
#include "pagestore/internal/bucket_impl.h"
#include "pagestore/internal/common/fault.h"
#include "pagestore/internal/cursor_impl.h"
#include "pagestore/internal/tx_impl.h"
#include "pagestore/node.h"

namespace zovuduv::pagestore {

using common::Assert;
using common::BytesOf;
using common::ByteView;
using common::CompareBytes;
using common::Page;
using common::TextOf;

namespace {

// The element a descent through branch page `p` (`count` > 0 elements) takes for `key`: the
// last one whose key is not above it, else the first.
//
// The search halves the range without branching on the comparisons (they go either way about
// equally often, so a branch mispredicts every other step). A page written by this store keeps
// its keys one after another behind the elements, so when they all have one length, key i lies
// at a fixed stride from key 0: each key is then loaded straight from its index instead of after
// its element (on a page not in the nearest cache that halves the waits of every step), and the
// element beside it is checked; a page where any visited element disagrees is searched again
// through the element accessors. The answer is always the one the accessors give.
size_t BranchIndex(const Page& p, size_t count, ByteView key) {
  using common::kPageElementSize;
  using common::kPageHeaderSize;
  using common::LoadU32;
  const uint8_t* d = p.data();
  const uint64_t size = p.size();
  if (size <= common::kMaxAllocSize && kPageHeaderSize + kPageElementSize * count <= size) {
    const uint64_t first = LoadU32(d + kPageHeaderSize) + kPageHeaderSize;
    const uint64_t ksize = LoadU32(d + kPageHeaderSize + 4);
    if (ksize > 0 && ksize <= 64 && first + ksize * count <= size) {
      size_t base = 0;
      bool agree = true;
      for (size_t len = count; len > 1;) {
        const size_t half = len / 2;
        const size_t mid = base + half;
        const uint64_t at = kPageHeaderSize + kPageElementSize * mid;
        const uint64_t key_at = first + ksize * mid;
        agree &= LoadU32(d + at) == key_at - at;
        agree &= LoadU32(d + at + 4) == ksize;
        base += CompareBytes(ByteView(d + key_at, ksize), key) <= 0 ? half : 0;
        len -= half;
      }
      if (agree) return base;
    }
  }
  size_t base = 0;
  for (size_t len = count; len > 1;) {
    const size_t half = len / 2;
    base += CompareBytes(p.BranchKey(static_cast<uint16_t>(base + half)), key) <= 0 ? half : 0;
    len -= half;
  }
  return base;
}

}  // namespace

int CursorImpl::ElemRef::Count() const {
  return node != nullptr ? static_cast<int>(node->inodes.size()) : page->count();
}

bool CursorImpl::ElemRef::IsLeaf() const {
  return node != nullptr ? node->is_leaf : page->flags() == common::kLeafPageFlag;
}

void CursorImpl::Path::push_back(const ElemRef& ref) {
  if (size_ == common::kMaxTreeDepth) {
    common::Corruptf("page %d: bucket tree deeper than %d levels", ref.pgid, common::kMaxTreeDepth);
  }
  slots_[size_++].ref = ref;
}

CursorImpl::CursorImpl(BucketImpl* bucket) : bucket_(bucket) { ++bucket_->tx_->cursor_count_; }

template <typename F>
CursorEntry CursorImpl::Move(F&& f) {
  TxImpl* tx = bucket_->tx_;
  // Moving in a closed transaction would read a mapping that may be gone.
  if (tx->closed()) return {};
  CursorEntry out;
  const util::Result<> r = tx->Guard([&]() -> util::Result<> {
    const KeyValue kv = f();
    if (!kv.found) return util::Ok();
    out.key = TextOf(kv.key);
    if ((kv.flags & common::kBucketLeafFlag) == 0) out.value = TextOf(kv.value);
    return util::Ok();
  });
  if (!r.ok()) return {};
  return out;
}

CursorEntry CursorImpl::First() {
  return Move([&] { return FirstInternal(); });
}

CursorEntry CursorImpl::Last() {
  return Move([&] { return LastInternal(); });
}

CursorEntry CursorImpl::Next() {
  // The common step of a scan, the next entry of the same leaf page, without the general walk.
  TxImpl* tx = bucket_->tx_;
  if (!tx->closed() && !tx->failure_ && !stack_.empty()) {
    ElemRef& ref = stack_.back();
    Page::LeafEntry e;
    // (A damaged element is left to the general walk, which fails the transaction.)
    if (ref.node == nullptr && ref.page->IsLeafPage() && ref.index >= 0 &&
        ref.index + 1 < ref.page->count() &&
        ref.page->TryLeafAt(static_cast<uint16_t>(ref.index + 1), &e)) {
      ++ref.index;
      // Made in place in the caller's result: a copy through the stack costs more than the
      // step itself.
      using Text = std::optional<std::string_view>;
      return CursorEntry{
          Text(std::in_place, reinterpret_cast<const char*>(e.key.data()), e.key.size()),
          (e.flags & common::kBucketLeafFlag) == 0
              ? Text(std::in_place, reinterpret_cast<const char*>(e.value.data()), e.value.size())
              : Text()};
    }
  }
  return Move([&] { return NextInternal(); });
}

CursorEntry CursorImpl::Prev() {
  return Move([&] { return PrevInternal(); });
}

CursorEntry CursorImpl::Seek(std::string_view key) {
  return Move([&] {
    KeyValue kv = SeekInternal(BytesOf(key));
    // Past the end of this leaf: the next key lives in a later leaf.
    if (!stack_.empty()) {
      const ElemRef& ref = stack_.back();
      if (ref.index >= ref.Count()) kv = NextInternal();
    }
    return kv;
  });
}

util::Result<> CursorImpl::Delete() {
  TxImpl* tx = bucket_->tx_;
  if (tx->closed()) return ErrTxClosed();
  if (!tx->Writable()) return ErrTxNotWritable();
  return tx->Guard([&]() -> util::Result<> {
    const KeyValue kv = CurrentKeyValue();
    if (!kv.found) return util::Ok();
    if ((kv.flags & common::kBucketLeafFlag) != 0) return ErrIncompatibleValue();
    LeafNode()->Del(kv.key);
    return util::Ok();
  });
}

CursorImpl::ElemRef CursorImpl::Enter(Pgid pgid) const {
  // A damaged file can name a page already on the path: without these tests a descent would
  // recurse until the stack overflows, or an iteration would never end.
  if (stack_.size() >= common::kMaxTreeDepth) {
    common::Corruptf("page %d: bucket tree deeper than %d levels", pgid, common::kMaxTreeDepth);
  }
  for (const ElemRef& ref : stack_) {
    if (ref.pgid == pgid) common::Corruptf("page %d: cycle in a bucket tree", pgid);
  }
  // The root bucket's page is a descendant of every other bucket's entry.
  const BucketImpl* root = bucket_->tx_->root_;
  if (bucket_ != root && root != nullptr && root->in_.root != 0 && pgid == root->in_.root) {
    common::Corruptf("page %d: the root bucket's page inside a nested bucket", pgid);
  }
  auto [page, node] = bucket_->PageNode(pgid);
  // Only branch and leaf pages belong in a tree; anything else there is damage, and would be
  // read (or, in a writable transaction, written back) as a tree page.
  if (page && !page->IsBranchPage() && !page->IsLeafPage()) {
    common::Corruptf("invalid page type: %d: %x", page->id(), page->flags());
  }
  return ElemRef{page, node, 0, pgid};
}

void CursorImpl::PushRoot(bool at_end) {
  ElemRef ref = Enter(bucket_->in_.root);
  if (at_end) ref.index = ref.Count() - 1;
  stack_.push_back(ref);
}

CursorImpl::KeyValue CursorImpl::SeekInternal(ByteView key) {
  stack_.clear();
  Search(key, bucket_->in_.root);
  return CurrentKeyValue();
}

CursorImpl::KeyValue CursorImpl::Lookup(ByteView key) {
  const TxImpl* tx = bucket_->tx_;
  if (tx->writable_ || bucket_->in_.root == 0) return SeekInternal(key);
  // The tests of Enter, on a path of page ids only.
  const BucketImpl* root = tx->root_;
  const Pgid root_page = bucket_ != root && root != nullptr ? root->in_.root : 0;
  Pgid path[common::kMaxTreeDepth];
  size_t depth = 0;
  for (Pgid id = bucket_->in_.root;;) {
    if (depth == common::kMaxTreeDepth) {
      common::Corruptf("page %d: bucket tree deeper than %d levels", id, common::kMaxTreeDepth);
    }
    for (size_t i = 0; i < depth; ++i) {
      if (path[i] == id) common::Corruptf("page %d: cycle in a bucket tree", id);
    }
    if (root_page != 0 && id == root_page) {
      common::Corruptf("page %d: the root bucket's page inside a nested bucket", id);
    }
    path[depth++] = id;
    // A read-only transaction has no pages of its own: straight from the mapping, made in
    // place (a copy of the view through the stack stalls the loads that follow it).
    const Page p = tx->db_->PageAt(id, tx->meta_.pgid);
    p.FastCheck(id);
    const size_t count = p.count();
    if (p.IsBranchPage()) {
      if (count == 0) common::Corruptf("page %d: branch page without entries", p.id());
      id = p.BranchPgid(static_cast<uint16_t>(BranchIndex(p, count, key)));
      continue;
    }
    if (!p.IsLeafPage()) common::Corruptf("invalid page type: %d: %x", p.id(), p.flags());
    if (count == 0) return {};
    // The parent's key that led here is the first key, so that one is often sought; and in a
    // leaf of a few large values it shares the header's cache line. Tried first, a hit touches
    // nothing else of a cold page.
    size_t lo = 0;
    size_t hi = count;
    // Whether the key at hi equals the one sought (the search ends with lo == hi).
    bool exact = false;
    if (const int c = CompareBytes(p.LeafKey(0), key); c >= 0) {
      hi = 0;
      exact = c == 0;
    } else {
      lo = 1;
    }
    while (lo < hi) {
      const size_t mid = (lo + hi) / 2;
      const int c = CompareBytes(p.LeafKey(static_cast<uint16_t>(mid)), key);
      if (c < 0) {
        lo = mid + 1;
      } else {
        hi = mid;
        exact = c == 0;
      }
    }
    if (lo >= count) return {};
    // LeafAt's checks, with the parts kept in registers.
    const uint8_t* d = p.data();
    const uint64_t at = common::kPageHeaderSize + common::kPageElementSize * lo;
    const uint64_t pos = common::LoadU32(d + at + 4);
    const uint64_t ksize = common::LoadU32(d + at + 8);
    const uint64_t vsize = common::LoadU32(d + at + 12);
    if (at + common::kPageElementSize > p.size() || pos + ksize + vsize > common::kMaxAllocSize ||
        at + pos + ksize + vsize > p.size()) {
      const Page::LeafEntry e = p.LeafAt(static_cast<uint16_t>(lo));  // faults
      return KeyValue{true, e.key, e.value, e.flags, true, exact};
    }
    return KeyValue{true,
                    ByteView(d + at + pos, ksize),
                    ByteView(d + at + pos + ksize, vsize),
                    common::LoadU32(d + at),
                    true,
                    exact};
  }
}

CursorImpl::KeyValue CursorImpl::FirstInternal() {
  stack_.clear();
  PushRoot(false);
  GoToFirstElementOnTheStack();
  if (stack_.back().Count() == 0) return NextInternal();
  return CurrentKeyValue();
}

CursorImpl::KeyValue CursorImpl::LastInternal() {
  stack_.clear();
  PushRoot(true);
  GoToLastElementOnTheStack();
  // Deletions of this transaction can leave empty leaves behind. When every leaf is empty the
  // walk back reaches the start, which ends it (instead of starting over from the end).
  while (stack_.size() > 1 && stack_.back().Count() == 0) {
    bool at_start = false;
    PrevInternal(&at_start);
    if (at_start) return {};
  }
  if (stack_.empty()) return {};
  return CurrentKeyValue();
}

CursorImpl::KeyValue CursorImpl::NextInternal() {
  for (;;) {
    int i = static_cast<int>(stack_.size()) - 1;
    for (; i >= 0; --i) {
      ElemRef& ref = stack_[i];
      if (ref.index < ref.Count() - 1) {
        ++ref.index;
        break;
      }
    }
    // At the end: the cursor stays on the last entry.
    if (i == -1) return {};
    stack_.resize(static_cast<size_t>(i) + 1);
    GoToFirstElementOnTheStack();
    if (stack_.back().Count() == 0) continue;
    return CurrentKeyValue();
  }
}

CursorImpl::KeyValue CursorImpl::PrevInternal(bool* at_start) {
  while (!stack_.empty()) {
    ElemRef& ref = stack_.back();
    if (ref.index > 0) {
      --ref.index;
      break;
    }
    if (stack_.size() == 1) {
      // Before the first entry: stand on it, so that Next gives the second.
      FirstInternal();
      if (at_start != nullptr) *at_start = true;
      return {};
    }
    stack_.pop_back();
  }
  if (stack_.empty()) return {};
  GoToLastElementOnTheStack();
  return CurrentKeyValue();
}

void CursorImpl::GoToFirstElementOnTheStack() {
  for (;;) {
    const ElemRef& ref = stack_.back();
    if (ref.IsLeaf()) break;
    Pgid pgid;
    if (ref.node != nullptr) {
      pgid = ref.node->inodes.at(static_cast<size_t>(ref.index)).pgid;
    } else {
      pgid = ref.page->BranchPgid(static_cast<uint16_t>(ref.index));
    }
    stack_.push_back(Enter(pgid));
  }
}

void CursorImpl::GoToLastElementOnTheStack() {
  for (;;) {
    const ElemRef& ref = stack_.back();
    if (ref.IsLeaf()) break;
    if (ref.index < 0 || ref.index >= ref.Count()) {
      common::Corruptf("branch page without entries in a bucket tree");
    }
    Pgid pgid;
    if (ref.node != nullptr) {
      pgid = ref.node->inodes.at(static_cast<size_t>(ref.index)).pgid;
    } else {
      pgid = ref.page->BranchPgid(static_cast<uint16_t>(ref.index));
    }
    ElemRef next = Enter(pgid);
    next.index = next.Count() - 1;
    stack_.push_back(next);
  }
}

void CursorImpl::Search(ByteView key, Pgid pgid) {
  ElemRef entered = Enter(pgid);
  if (entered.page && !entered.page->IsBranchPage() && !entered.page->IsLeafPage()) {
    common::Corruptf("invalid page type: %d: %x", entered.page->id(), entered.page->flags());
  }
  const std::optional<Page> page = entered.page;
  Node* const node = entered.node;
  const bool leaf = entered.IsLeaf();
  stack_.push_back(std::move(entered));
  if (leaf) {
    NSearch(key);
  } else if (node != nullptr) {
    SearchNode(key, node);
  } else {
    SearchPage(key, *page);
  }
}

void CursorImpl::SearchNode(ByteView key, Node* n) {
  const auto& inodes = n->inodes;
  size_t lo = 0;
  size_t hi = inodes.size();
  bool exact = false;
  if (hi > 0 && CompareBytes(inodes[hi - 1].key, key) < 0) lo = hi;  // past the last entry
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    const int c = CompareBytes(inodes[mid].key, key);
    if (c < 0) {
      lo = mid + 1;
    } else {
      if (c == 0) exact = true;
      hi = mid;
    }
  }
  size_t index = lo;
  if (!exact && index > 0) --index;
  if (inodes.empty()) common::Corruptf("branch node without entries");
  stack_.back().index = static_cast<int>(index);
  Search(key, inodes[index].pgid);
}

void CursorImpl::SearchPage(ByteView key, const Page& p) {
  const size_t count = p.count();
  if (count == 0) common::Corruptf("page %d: branch page without entries", p.id());
  const size_t index = BranchIndex(p, count, key);
  stack_.back().index = static_cast<int>(index);
  Search(key, p.BranchPgid(static_cast<uint16_t>(index)));
}

void CursorImpl::NSearch(ByteView key) {
  ElemRef& ref = stack_.back();
  size_t lo = 0;
  size_t hi = static_cast<size_t>(ref.Count());
  // A key past the last entry of a node: the appends of a growing chain, one compare.
  if (ref.node != nullptr && hi > 0 && CompareBytes(ref.node->inodes[hi - 1].key, key) < 0) {
    ref.index = static_cast<int>(hi);
    return;
  }
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    const ByteView k = ref.node != nullptr ? ref.node->inodes[mid].key
                                           : ref.page->LeafKey(static_cast<uint16_t>(mid));
    if (CompareBytes(k, key) < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  ref.index = static_cast<int>(lo);
}

CursorImpl::KeyValue CursorImpl::CurrentKeyValue() const {
  if (stack_.empty()) return {};
  const ElemRef& ref = stack_.back();
  if (ref.Count() == 0 || ref.index < 0 || ref.index >= ref.Count()) return {};
  if (ref.node != nullptr) {
    const common::Inode& in = ref.node->inodes[static_cast<size_t>(ref.index)];
    return KeyValue{true, in.key, in.value, in.flags};
  }
  const Page::LeafEntry e = ref.page->LeafAt(static_cast<uint16_t>(ref.index));
  return KeyValue{true, e.key, e.value, e.flags};
}

Node* CursorImpl::LeafNode() {
  Assert(!stack_.empty(), "accessing a node with a zero-length cursor stack");
  if (stack_.back().node != nullptr && stack_.back().IsLeaf()) return stack_.back().node;
  Node* n = stack_[0].node;
  if (n == nullptr) n = bucket_->NodeFor(stack_[0].page->id(), nullptr);
  for (size_t i = 0; i + 1 < stack_.size(); ++i) {
    Assert(!n->is_leaf, "expected branch node");
    n = n->ChildAt(static_cast<size_t>(stack_[i].index));
  }
  Assert(n->is_leaf, "expected leaf node");
  return n;
}

// ---- The public cursor ----

Cursor::Cursor(pagestore::Bucket* bucket) : impl_(std::make_unique<CursorImpl>(Impl(bucket))) {}

Cursor::~Cursor() = default;

Cursor::Cursor(const Cursor& other) : impl_(std::make_unique<CursorImpl>(*other.impl_)) {}

Cursor& Cursor::operator=(const Cursor& other) {
  if (this != &other) impl_ = std::make_unique<CursorImpl>(*other.impl_);
  return *this;
}

Cursor::Cursor(Cursor&& other) noexcept = default;

Cursor& Cursor::operator=(Cursor&& other) noexcept = default;

pagestore::Bucket* Cursor::Bucket() const { return impl_->Bucket(); }

CursorEntry Cursor::First() { return impl_->First(); }

CursorEntry Cursor::Last() { return impl_->Last(); }

CursorEntry Cursor::Next() { return impl_->Next(); }

CursorEntry Cursor::Prev() { return impl_->Prev(); }

CursorEntry Cursor::Seek(std::string_view key) { return impl_->Seek(key); }

util::Result<> Cursor::Delete() { return impl_->Delete(); }

}  // namespace zovuduv::pagestore
