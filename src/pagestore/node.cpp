#include "pagestore/node.h"

#include <algorithm>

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

size_t Node::ChildIndex(const Node* child) const { return LowerBound(inodes, child->key); }

Node* Node::NextSibling() {
  if (parent == nullptr) return nullptr;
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

void Node::Put(ByteView old_key, ByteView new_key, ByteView value, Pgid child, uint32_t flags) {
  const Pgid hwm = bucket->tx_->meta_.pgid;
  if (child >= hwm) Panicf("pgId (%d) above high water mark (%d)", child, hwm);
  if (old_key.empty()) Panicf("put: zero-length old key");
  if (new_key.empty()) Panicf("put: zero-length new key");
  const size_t index = LowerBound(inodes, old_key);
  if (index == inodes.size() || !common::BytesEqual(inodes[index].key, old_key)) {
    inodes.insert(inodes.begin() + static_cast<std::ptrdiff_t>(index), Inode{});
  }
  Inode& in = inodes[index];
  in.flags = flags;
  in.key = new_key;
  in.value = value;
  in.pgid = child;
  Assert(!in.key.empty(), "put: zero-length inode key");
}

void Node::Del(ByteView k) {
  const size_t index = LowerBound(inodes, k);
  if (index >= inodes.size() || !common::BytesEqual(inodes[index].key, k)) return;
  inodes.erase(inodes.begin() + static_cast<std::ptrdiff_t>(index));
  unbalanced = true;
}

void Node::Read(const Page& page) {
  pgid = page.id();
  is_leaf = page.flags() == common::kLeafPageFlag;
  inodes = common::ReadInodeFromPage(page);
  if (!inodes.empty()) {
    key = inodes[0].key;
    Assert(!key.empty(), "read: zero-length node key");
  } else {
    key = {};
  }
}

void Node::Write(Page& page) const {
  Assert(page.count() == 0 && page.flags() == 0, "node cannot be written into a not empty page");
  page.set_flags(is_leaf ? common::kLeafPageFlag : common::kBranchPageFlag);
  if (inodes.size() >= 0xFFFF) {
    Panicf("inode overflow: %d (pgid=%d)", inodes.size(), page.id());
  }
  page.set_count(static_cast<uint16_t>(inodes.size()));
  if (inodes.empty()) return;
  common::WriteInodeToPage(inodes, page);
}

std::vector<Node*> Node::Split(size_t page_size) {
  std::vector<Node*> nodes;
  Node* node = this;
  for (;;) {
    auto [a, b] = node->SplitTwo(page_size);
    nodes.push_back(a);
    if (b == nullptr) break;
    node = b;
  }
  return nodes;
}

std::pair<Node*, Node*> Node::SplitTwo(size_t page_size) {
  if (inodes.size() <= kMinKeysPerPage * 2 || SizeLessThan(page_size)) return {this, nullptr};
  const double fill = std::clamp(bucket->fill_percent_, 0.1, 1.0);
  const size_t threshold = static_cast<size_t>(static_cast<double>(page_size) * fill);
  const size_t split_index = SplitIndex(threshold);

  TxImpl* tx = bucket->tx_;
  if (parent == nullptr) {
    parent = tx->NewNode(bucket, false, nullptr);
    parent->children.push_back(this);
  }
  Node* next = tx->NewNode(bucket, is_leaf, parent);
  parent->children.push_back(next);
  next->inodes.assign(inodes.begin() + static_cast<std::ptrdiff_t>(split_index), inodes.end());
  inodes.resize(split_index);
  tx->stats_.IncSplit(1);
  return {this, next};
}

size_t Node::SplitIndex(size_t threshold) const {
  size_t sz = kPageHeaderSize;
  size_t index = 0;
  for (size_t i = 0; i + kMinKeysPerPage < inodes.size(); ++i) {
    index = i;
    const size_t elsize = ElementSize(inodes[i]);
    if (i >= kMinKeysPerPage && sz + elsize > threshold) break;
    sz += elsize;
  }
  return index;
}

util::Result<> Node::Spill() {
  if (spilled) return util::Ok();
  TxImpl* tx = bucket->tx_;
  const size_t page_size = tx->page_size_;
  // Without its key the parent's entry for this page could not be found and re-pointed: it
  // would keep naming the freed page. Only an empty page below a branch (a damaged file) gives
  // such a node.
  common::AssertPage(parent == nullptr || pgid == 0 || !key.empty(),
                     "spill: zero-length node key on existing node");

  std::sort(children.begin(), children.end(), [](const Node* a, const Node* b) {
    return CompareBytes(a->inodes.at(0).key, b->inodes.at(0).key) < 0;
  });
  // Spilling a child can append siblings to `children`; they are spilled already.
  for (size_t i = 0; i < children.size(); ++i) ZV_RETURN_IF_ERROR(children[i]->Spill());
  children.clear();

  for (Node* node : Split(page_size)) {
    if (node->pgid > 0) {
      tx->db_->freelist_->Free(tx->meta_.txid, tx->PageById(node->pgid));
      node->pgid = 0;
    }
    const size_t count = (node->Size() + page_size - 1) / page_size;
    ZV_ASSIGN_OR_RETURN(Page p, tx->Allocate(static_cast<int>(count)));
    if (p.id() >= tx->meta_.pgid) {
      Panicf("pgid (%d) above high water mark (%d)", p.id(), tx->meta_.pgid);
    }
    node->pgid = p.id();
    node->Write(p);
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
    return parent->Spill();
  }
  return util::Ok();
}

void Node::Rebalance() {
  if (!unbalanced) return;
  unbalanced = false;
  TxImpl* tx = bucket->tx_;
  tx->stats_.IncRebalance(1);

  const size_t threshold =
      static_cast<size_t>(static_cast<double>(tx->page_size_) * bucket->fill_percent_) / 2;
  if (Size() > threshold && inodes.size() > MinKeys()) return;

  if (parent == nullptr) {
    // A root branch with one child collapses into that child.
    if (!is_leaf && inodes.size() == 1) {
      Node* child = bucket->NodeFor(inodes[0].pgid, this);
      is_leaf = child->is_leaf;
      inodes = std::move(child->inodes);
      children = std::move(child->children);
      child->children.clear();
      child->inodes.clear();
      if (!is_leaf) {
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
    parent->Del(key);
    parent->RemoveChild(this);
    bucket->nodes_.erase(pgid);
    Free();
    parent->Rebalance();
    return;
  }

  Assert(parent->NumChildren() > 1, "parent must have at least 2 children");

  Node* left;
  Node* right;
  if (parent->ChildIndex(this) == 0) {
    left = this;
    right = NextSibling();
  } else {
    left = PrevSibling();
    right = this;
  }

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

void Node::Dereference() {
  TxImpl* tx = bucket->tx_;
  if (!key.empty()) {
    key = tx->Own(key);
  } else {
    // Only a bucket's root and nodes not written yet have no key. A page its parent names
    // without one was read from an empty page below a branch: the file is damaged.
    common::AssertPage(parent == nullptr || pgid == 0,
                       "dereference: zero-length node key on existing node");
  }
  for (Inode& in : inodes) {
    Assert(!in.key.empty(), "dereference: zero-length inode key");
    in.key = tx->Own(in.key);
    in.value = tx->Own(in.value);
  }
  for (Node* child : children) child->Dereference();
  tx->stats_.IncNodeDeref(1);
}

void Node::Free() {
  if (pgid == 0) return;
  TxImpl* tx = bucket->tx_;
  tx->db_->freelist_->Free(tx->meta_.txid, tx->PageById(pgid));
  pgid = 0;
}

}  // namespace zovuduv::pagestore
