/*
 * Edits a bucket's tree in memory and writes it back as new pages. Read turns a branch or leaf
 * page into sorted entries, Put and Del change them, Rebalance merges nodes that deletions left
 * too small, and Spill splits large nodes and writes them out, children before parents. A written
 * node gets a new page id, so its parent's entry must be re-pointed, and so on up to the root. A
 * node's `key` is the key its parent's entry for it carries, which can differ from its current
 * first key until Spill brings them together.
 */
#include "pagestore/node.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "pagestore/internal/bucket_impl.h"
#include "pagestore/internal/common/fault.h"
#include "pagestore/internal/db_impl.h"
#include "pagestore/internal/tx_impl.h"

namespace zovuduv::pagestore {

using common::Assert;
using common::ByteView;
using common::CompareBytes;
using common::Inode;
using common::kPageElementSize;
using common::kPageHeaderSize;
using common::Page;
using common::Panicf;
using common::Pgid;

namespace {

// A split leaves at least this many entries in a piece.
constexpr size_t kMinKeysPerPage = 2;

// Index of the first entry whose key is not below `key`, or the size when there is none. It is a
// binary search, so the entries must stay sorted; callers check for an exact match where they need
// one.
size_t LowerBound(const common::Inodes& inodes, ByteView key) {
  const auto it =
      std::lower_bound(inodes.begin(), inodes.end(), key,
                       [](const Inode& in, ByteView k) { return CompareBytes(in.key, k) < 0; });
  return static_cast<size_t>(it - inodes.begin());
}

size_t ElementSize(const Inode& in) { return kPageElementSize + in.key.size() + in.value.size(); }

}  // namespace

Node* Node::Root() {
  Node* n = this;
  while (n->parent != nullptr) n = n->parent;
  return n;
}

size_t Node::Size() const {
  size_t sz = kPageHeaderSize;
  for (const Inode& in : inodes) sz += ElementSize(in);
  return sz;
}

// Stops adding once the answer is known. A size of exactly `limit` is not less.
bool Node::SizeLessThan(size_t limit) const {
  size_t sz = kPageHeaderSize;
  for (const Inode& in : inodes) {
    sz += ElementSize(in);
    if (sz >= limit) return false;
  }
  return sz < limit;
}

Node* Node::ChildAt(size_t index) {
  if (is_leaf) Panicf("invalid childAt(%d) on a leaf node", index);
  return bucket->NodeFor(inodes.at(index).pgid, this);
}

// Searches by the child's `key`, not by its first entry, which may have been deleted or replaced
// since the parent's entry was made.
size_t Node::ChildIndex(const Node* child) const { return LowerBound(inodes, child->key); }

Node* Node::NextSibling() {
  if (parent == nullptr) return nullptr;
  // Goes by the parent's entries rather than by `children`, and gets the neighbour through
  // NodeFor.
  const size_t index = parent->ChildIndex(this);
  if (index + 1 >= parent->NumChildren()) return nullptr;
  return parent->ChildAt(index + 1);
}

Node* Node::PrevSibling() {
  if (parent == nullptr) return nullptr;
  const size_t index = parent->ChildIndex(this);
  if (index == 0) return nullptr;
  return parent->ChildAt(index - 1);
}

// `old_key` finds the entry and `new_key` replaces its key. When a child filed under "d" now
// starts at "b", Put("d", "b", ...) renames the entry instead of adding a second one. With no
// entry for `old_key`, one is inserted at its place.
void Node::Put(ByteView old_key, ByteView new_key, ByteView value, Pgid child, uint32_t flags,
               size_t hint) {
  const Pgid hwm = bucket->tx_->meta_.pgid;
  if (child >= hwm) Panicf("pgId (%d) above high water mark (%d)", child, hwm);
  if (old_key.empty()) Panicf("put: zero-length old key");
  if (new_key.empty()) Panicf("put: zero-length new key");
  // The hint is used only when it is the very index the search would return. With keys a, c, e and
  // old key d, hint 2 passes because c < d <= e, while hint 1 fails because c < d. A wrong hint
  // costs a search, never the order.
  const bool hint_right = hint <= inodes.size() &&
                          (hint == inodes.size() || CompareBytes(inodes[hint].key, old_key) >= 0) &&
                          (hint == 0 || CompareBytes(inodes[hint - 1].key, old_key) < 0);
  const size_t index = hint_right ? hint : LowerBound(inodes, old_key);
  if (index == inodes.size() || !common::BytesEqual(inodes[index].key, old_key)) {
    inodes.insert(inodes.begin() + static_cast<std::ptrdiff_t>(index), Inode{});
  }
  TxImpl* tx = bucket->tx_;
  // Notes that the transaction now holds views into the mapping, since the entry below takes the
  // key and value without copying them here.
  if (tx->InMapping(new_key) || tx->InMapping(value)) tx->mapped_views_ = true;
  Inode& in = inodes[index];
  in.flags = flags;
  in.key = new_key;
  in.value = value;
  in.pgid = child;
  Assert(!in.key.empty(), "put: zero-length inode key");
}

void Node::Del(ByteView k) {
  const size_t index = LowerBound(inodes, k);
  // A missing key changes nothing and does not set `unbalanced`, so Rebalance leaves the node
  // alone.
  if (index >= inodes.size() || !common::BytesEqual(inodes[index].key, k)) return;
  inodes.erase(inodes.begin() + static_cast<std::ptrdiff_t>(index));
  unbalanced = true;
}

void Node::Read(const Page& page) {
  // A node is written back at commit: one read from anything but a branch or leaf page, or
  // from a branch without entries, would write the damage through.
  common::AssertPage(page.IsLeafPage() || page.IsBranchPage(),
                     "page %d: a %s page inside a bucket tree", page.id(), page.Typ());
  common::AssertPage(page.IsLeafPage() || page.count() > 0, "page %d: branch page without entries",
                     page.id());
  pgid = page.id();
  is_leaf = page.flags() == common::kLeafPageFlag;
  bucket->tx_->mapped_views_ = true;
  inodes = common::ReadInodeFromPage(page);
  if (!inodes.empty()) {
    // Remembers the first key as it was on the page. Later edits of the entries leave it as it is,
    // so the parent's entry can still be found.
    key = inodes[0].key;
    Assert(!key.empty(), "read: zero-length node key");
  } else {
    key = {};
  }
}

void Node::Write(Page& page) const {
  Assert(page.count() == 0 && page.flags() == 0, "node cannot be written into a not empty page");
  page.set_flags(is_leaf ? common::kLeafPageFlag : common::kBranchPageFlag);
  // The page stores the count in 16 bits, and 0xFFFF itself is refused, so 65534 entries are the
  // most.
  if (inodes.size() >= 0xFFFF) {
    Panicf("inode overflow: %d (pgid=%d)", inodes.size(), page.id());
  }
  page.set_count(static_cast<uint16_t>(inodes.size()));
  if (inodes.empty()) return;
  common::WriteInodeToPage(inodes, page);
}

// Collects the index at which each further piece starts, in ascending order. A leaf entry too
// large for one page gets a piece to itself, and the runs between such entries go to SplitRun. For
// small, small, large, small the cuts are 2 and 3, giving pieces of 2, 1 and 1 entries.
void Node::CutPoints(size_t page_size, std::vector<size_t>* cuts) const {
  const size_t n = inodes.size();
  const auto large = [&](size_t i) {
    return is_leaf && kPageHeaderSize + ElementSize(inodes[i]) > page_size;
  };
  for (size_t start = 0; start < n;) {
    size_t end = start + 1;
    if (!large(start)) {
      while (end < n && !large(end)) ++end;
      SplitRun(start, end, page_size, cuts);
    }
    if (end < n) cuts->push_back(end);
    start = end;
  }
}

// Counts the pages that the pieces of a Split would take, without changing the node. Sizes round
// up: with 4096-byte pages a piece of 5000 bytes takes (5000 + 4095) / 4096 = 2.
uint64_t Node::PiecePages(size_t page_size) const {
  std::vector<size_t> cuts;
  CutPoints(page_size, &cuts);
  uint64_t pages = 0;
  size_t i = 0;
  for (size_t piece = 0; piece <= cuts.size(); ++piece) {
    const size_t end = piece < cuts.size() ? cuts[piece] : inodes.size();
    size_t size = kPageHeaderSize;
    for (; i < end; ++i) size += ElementSize(inodes[i]);
    pages += (size + page_size - 1) / page_size;
  }
  return pages;
}

std::vector<Node*> Node::Split(size_t page_size) {
  // All cut points first, then one move per piece: cutting off one piece at a time would copy
  // the rest of a large node again at every cut.
  std::vector<size_t> cuts;
  CutPoints(page_size, &cuts);
  const size_t n = inodes.size();
  std::vector<Node*> nodes = {this};
  if (cuts.empty()) return nodes;

  TxImpl* tx = bucket->tx_;
  // A root that splits needs a parent to hold its pieces. The new one has no entries yet and page
  // id 0; Spill adds an entry per piece and then spills it in turn.
  if (parent == nullptr) {
    parent = tx->NewNode(bucket, false, nullptr);
    parent->children.push_back(this);
  }
  for (size_t i = 0; i < cuts.size(); ++i) {
    const size_t to = i + 1 < cuts.size() ? cuts[i + 1] : n;
    Node* next = tx->NewNode(bucket, is_leaf, parent);
    parent->children.push_back(next);
    next->inodes.assign(inodes.begin() + static_cast<std::ptrdiff_t>(cuts[i]),
                        inodes.begin() + static_cast<std::ptrdiff_t>(to));
    nodes.push_back(next);
  }
  // This node keeps the first piece. It shrinks only now, because the loop above copies the later
  // pieces out of these entries.
  inodes.resize(cuts[0]);
  tx->stats_.IncSplit(static_cast<int64_t>(cuts.size()));
  return nodes;
}

// Cuts a run of entries so that pieces fill up to about `fill` of a page. With 4096-byte pages,
// fill 0.5 and eight elements of 600 bytes, the threshold is 2048: three elements and a small
// header fit, so the cut falls before the fourth. The remaining five take about 3000 bytes, less
// than a page, and stay together.
void Node::SplitRun(size_t begin, size_t end, size_t page_size, std::vector<size_t>* cuts) const {
  const double fill = std::clamp(bucket->fill_percent_, 0.1, 1.0);
  const size_t threshold = static_cast<size_t>(static_cast<double>(page_size) * fill);
  // Four entries or fewer are never cut, even when they exceed a page; such a node is written
  // across several pages.
  while (end - begin > kMinKeysPerPage * 2) {
    // Whether the rest stays below a page, stopping early.
    size_t sz = kPageHeaderSize;
    for (size_t i = begin; i < end && sz < page_size; ++i) sz += ElementSize(inodes[i]);
    if (sz < page_size) return;
    // The cut leaves at least kMinKeysPerPage entries before it and one more after it.
    size_t index = 0;
    sz = kPageHeaderSize;
    // A run here has at least five entries, so `index` reaches 2 or more and each round moves
    // `begin` forward. With exactly five, `i` ends at 2 and the cut leaves pieces of 2 and 3.
    for (size_t i = 0; begin + i + kMinKeysPerPage < end; ++i) {
      index = i;
      const size_t elsize = ElementSize(inodes[begin + i]);
      if (i >= kMinKeysPerPage && sz + elsize > threshold) break;
      sz += elsize;
    }
    begin += index;
    cuts->push_back(begin);
  }
}

namespace {

// Equal bytes; bytes still read from the page itself are equal without a look.
bool SameBytes(ByteView page_bytes, ByteView node_bytes) {
  return page_bytes.size() == node_bytes.size() &&
         (page_bytes.data() == node_bytes.data() || common::BytesEqual(page_bytes, node_bytes));
}

}  // namespace

bool Node::SameAsPage() const {
  if (pgid == 0) return false;
  const Page p = bucket->tx_->PageById(pgid);
  // The equal count checked here also keeps `inodes[i]` in range in the loop below.
  if (p.count() != inodes.size() || p.IsLeafPage() != is_leaf || (!is_leaf && !p.IsBranchPage())) {
    return false;
  }
  for (uint16_t i = 0; i < p.count(); ++i) {
    const Inode& in = inodes[i];
    if (is_leaf) {
      const auto e = p.LeafPageElement(i);
      if (e.flags() != in.flags || !SameBytes(e.Key(), in.key) || !SameBytes(e.Value(), in.value)) {
        return false;
      }
    } else {
      const auto e = p.BranchPageElement(i);
      if (e.pgid() != in.pgid || !SameBytes(e.Key(), in.key)) return false;
    }
  }
  return true;
}

// Writes this subtree, children first: each child puts its new page id into this node's entries,
// which must be final before they are written. The `spilled` flag makes a second call return at
// once, which matters because the parent's loop also reaches siblings added by a split.
util::Result<> Node::Spill() {
  if (spilled) return util::Ok();
  TxImpl* tx = bucket->tx_;
  const size_t page_size = tx->page_size_;
  // Without its key the parent's entry for this page could not be found and re-pointed: it
  // would keep naming the freed page. Only an empty page below a branch (a damaged file) gives
  // such a node.
  common::AssertPage(parent == nullptr || pgid == 0 || !key.empty(),
                     "spill: zero-length node key on existing node");

  // Every child needs at least one entry, since `at(0)` throws on an empty one. Rebalance takes
  // emptied nodes below the root out of the tree beforehand.
  std::sort(children.begin(), children.end(), [](const Node* a, const Node* b) {
    return CompareBytes(a->inodes.at(0).key, b->inodes.at(0).key) < 0;
  });
  // Spilling a child can append siblings to `children`; they are spilled already.
  for (size_t i = 0; i < children.size(); ++i) ZV_RETURN_IF_ERROR(children[i]->Spill());
  children.clear();

  for (Node* node : Split(page_size)) {
    // A piece that still equals its page (the untouched neighbour of a large new value, cut
    // off again) keeps that page instead of writing the same bytes anew.
    if (node->SameAsPage()) {
      node->spilled = true;
      if (node->parent != nullptr) {
        // A piece just cut off has no `key`, so its first key serves as the old key and Put adds
        // an entry. A node that came from a page is found under the key its parent knows.
        const ByteView old_key = node->key.empty() ? node->inodes.at(0).key : node->key;
        node->parent->Put(old_key, node->inodes.at(0).key, {}, node->pgid, 0);
        node->key = node->inodes[0].key;
      }
      continue;
    }
    // The old page is given up before the new one is allocated. The id is cleared so that it
    // cannot be freed a second time.
    if (node->pgid > 0) {
      tx->db_->freelist_->Free(tx->meta_.txid, tx->PageById(node->pgid));
      node->pgid = 0;
    }
    // The size is rounded up to whole pages, as a node with a large value may need several in a
    // row.
    const size_t size = node->Size();
    const size_t count = (size + page_size - 1) / page_size;
    // Write fills the node's bytes; only the rest of the last page needs zeroing.
    ZV_ASSIGN_OR_RETURN(Page p, tx->Allocate(static_cast<int>(count), false));
    if (p.id() >= tx->meta_.pgid) {
      Panicf("pgid (%d) above high water mark (%d)", p.id(), tx->meta_.pgid);
    }
    node->pgid = p.id();
    node->Write(p);
    const auto tail = p.MutableBytes(size, p.size() - size);
    std::memset(tail.data(), 0, tail.size());
    node->spilled = true;
    if (node->parent != nullptr) {
      const ByteView old_key = node->key.empty() ? node->inodes.at(0).key : node->key;
      node->parent->Put(old_key, node->inodes.at(0).key, {}, node->pgid, 0);
      node->key = node->inodes[0].key;
      Assert(!node->key.empty(), "spill: zero-length node key");
    }
    tx->stats_.IncSpill(1);
  }

  // A split of the root made a new root: spill it too.
  if (parent != nullptr && parent->pgid == 0) {
    children.clear();
    // This node and its new siblings are marked spilled, so the call passes over them and splits
    // and writes only the new root. It repeats for as long as the root keeps splitting.
    return parent->Spill();
  }
  return util::Ok();
}

// Merges a node that deletions made too small with a neighbour, then does the same for the parent,
// which lost an entry. Only nodes marked by Del are looked at.
void Node::Rebalance() {
  if (!unbalanced) return;
  unbalanced = false;
  TxImpl* tx = bucket->tx_;
  tx->stats_.IncRebalance(1);

  // Half of the fill target: 4096-byte pages at fill 0.5 give 1024. A node is left alone only when
  // it is above this size and also has more than MinKeys entries.
  const size_t threshold =
      static_cast<size_t>(static_cast<double>(tx->page_size_) * bucket->fill_percent_) / 2;
  if (Size() > threshold && inodes.size() > MinKeys()) return;

  if (parent == nullptr) {
    // A root branch with one child collapses into that child.
    if (!is_leaf && inodes.size() == 1) {
      // The root object takes over the child's content rather than being replaced by it, so
      // pointers to the root stay valid.
      Node* child = bucket->NodeFor(inodes[0].pgid, this);
      is_leaf = child->is_leaf;
      inodes = std::move(child->inodes);
      children = std::move(child->children);
      child->children.clear();
      child->inodes.clear();
      if (!is_leaf) {
        // Grandchildren already in memory must point to the root, since the child they belonged to
        // is dropped. Those not loaded have no node to correct.
        for (const Inode& in : inodes) {
          if (const auto it = bucket->nodes_.find(in.pgid); it != bucket->nodes_.end()) {
            it->second->parent = this;
          }
        }
      }
      child->parent = nullptr;
      bucket->nodes_.erase(child->pgid);
      child->Free();
    }
    return;
  }

  if (inodes.empty()) {
    // Del marks the parent as unbalanced, which lets the Rebalance call below act on it.
    parent->Del(key);
    parent->RemoveChild(this);
    // Erased from the map before Free, which sets `pgid`, the map's key, to 0.
    bucket->nodes_.erase(pgid);
    Free();
    parent->Rebalance();
    return;
  }

  Assert(parent->NumChildren() > 1, "parent must have at least 2 children");

  Node* left;
  Node* right;
  // The right node is always merged into the left one, so the left node's key in the parent stays
  // correct. Only a first child takes in its next sibling; any other is merged into its previous
  // one.
  if (parent->ChildIndex(this) == 0) {
    left = this;
    right = NextSibling();
  } else {
    left = PrevSibling();
    right = this;
  }

  // Nodes in memory below the right node move to the left one. Without this they would keep a
  // parent that is no longer in the tree, and Spill would not reach them.
  if (!right->is_leaf) {
    for (const Inode& in : right->inodes) {
      if (const auto it = bucket->nodes_.find(in.pgid); it != bucket->nodes_.end()) {
        Node* child = it->second;
        if (child->parent != nullptr) child->parent->RemoveChild(child);
        child->parent = left;
        left->children.push_back(child);
      }
    }
  }
  // Appending keeps the order, as every key on the right sorts after those on the left.
  left->inodes.insert(left->inodes.end(), right->inodes.begin(), right->inodes.end());
  right->inodes.clear();

  parent->Del(right->key);
  parent->RemoveChild(right);
  bucket->nodes_.erase(right->pgid);
  right->Free();

  parent->Rebalance();
}

void Node::RemoveChild(const Node* target) {
  const auto it = std::find(children.begin(), children.end(), target);
  if (it != children.end()) children.erase(it);
}

// Walks the loaded subtree and passes each key and value through OwnMapped, so that `key` and the
// entries are treated alike. Without `copy` it changes no view and only counts the nodes.
void Node::Dereference(bool copy) {
  TxImpl* tx = bucket->tx_;
  if (!copy) {
    for (Node* child : children) child->Dereference(false);
    tx->stats_.IncNodeDeref(1);
    return;
  }
  if (!key.empty()) {
    key = tx->OwnMapped(key);
  } else {
    // Only a bucket's root and nodes not written yet have no key. A page its parent names
    // without one was read from an empty page below a branch: the file is damaged.
    common::AssertPage(parent == nullptr || pgid == 0,
                       "dereference: zero-length node key on existing node");
  }
  for (Inode& in : inodes) {
    Assert(!in.key.empty(), "dereference: zero-length inode key");
    in.key = tx->OwnMapped(in.key);
    in.value = tx->OwnMapped(in.value);
  }
  for (Node* child : children) child->Dereference(true);
  tx->stats_.IncNodeDeref(1);
}

// Hands the page to the free list under this transaction's id. Clearing `pgid` makes a repeated
// call, or one on a node never written, do nothing.
void Node::Free() {
  if (pgid == 0) return;
  TxImpl* tx = bucket->tx_;
  tx->db_->freelist_->Free(tx->meta_.txid, tx->PageById(pgid));
  pgid = 0;
}

}  // namespace zovuduv::pagestore
