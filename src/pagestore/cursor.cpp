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
using common::ByteView;
using common::CompareBytes;
using common::Page;

namespace {

std::string_view View(ByteView b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

ByteView Bytes(std::string_view s) {
  return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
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
    out.key = View(kv.key);
    if ((kv.flags & common::kBucketLeafFlag) == 0) out.value = View(kv.value);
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
    KeyValue kv = SeekInternal(Bytes(key));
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
    const Page p = tx->PageById(id);
    const size_t count = p.count();
    if (p.IsBranchPage()) {
      if (count == 0) common::Corruptf("page %d: branch page without entries", p.id());
      size_t lo = 0;
      size_t hi = count;
      bool exact = false;
      while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        const int c = CompareBytes(p.BranchKey(static_cast<uint16_t>(mid)), key);
        if (c < 0) {
          lo = mid + 1;
        } else {
          exact = exact || c == 0;
          hi = mid;
        }
      }
      if (!exact && lo > 0) --lo;
      id = p.BranchPgid(static_cast<uint16_t>(lo));
      continue;
    }
    if (!p.IsLeafPage()) common::Corruptf("invalid page type: %d: %x", p.id(), p.flags());
    if (count == 0) return {};
    // The parent's key that led here is the first key, so that one is often sought; and in a
    // leaf of a few large values it shares the header's cache line. Tried first, a hit touches
    // nothing else of a cold page.
    size_t lo = 0;
    size_t hi = count;
    if (CompareBytes(p.LeafKey(0), key) >= 0) {
      hi = 0;
    } else {
      lo = 1;
    }
    while (lo < hi) {
      const size_t mid = (lo + hi) / 2;
      if (CompareBytes(p.LeafKey(static_cast<uint16_t>(mid)), key) < 0) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    if (lo >= count) return {};
    const Page::LeafEntry e = p.LeafAt(static_cast<uint16_t>(lo));
    return KeyValue{true, e.key, e.value, e.flags};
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
  size_t lo = 0;
  size_t hi = count;
  bool exact = false;
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    const int c = CompareBytes(p.BranchKey(static_cast<uint16_t>(mid)), key);
    if (c < 0) {
      lo = mid + 1;
    } else {
      if (c == 0) exact = true;
      hi = mid;
    }
  }
  size_t index = lo;
  if (!exact && index > 0) --index;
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
