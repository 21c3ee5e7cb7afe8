// Node: the in-memory form of one branch or leaf page of a writable transaction.
//
// Pages are never changed in place. A write below a page reads the path from the bucket's root
// down to the leaf into nodes; puts and deletes change their entries. At commit the nodes are
// rebalanced (under-filled nodes merge into a sibling, a root branch with one child collapses)
// and spilled: split into page-sized pieces, written to freshly allocated pages, their parents
// re-keyed to the new ids, and the old pages handed to the free-page list as freed by this
// transaction.
//
// Ownership: nodes belong to their transaction (TxImpl keeps them all) and die with it. Entry keys
// and values point into the mapping, into page buffers or into bytes the transaction owns;
// `Dereference` copies everything that points into the mapping before it is replaced.
//
// Faults: broken invariants throw common::Fault with the messages of the engine ("put:
// zero-length old key", "pgid (%d) above high water mark (%d)", "inode overflow: %d (pgid=%d)",
// ...). A node its parent names but that has no key (read from an empty page below a branch,
// which only a damaged file holds) is a damaged-file fault when it is dereferenced
// ("dereference: zero-length node key on existing node") or spilled ("spill: zero-length node
// key on existing node"). Only page allocation reports an error value.
//
// Thread-safety: used only by the one writable transaction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "pagestore/internal/common/inode.h"
#include "pagestore/internal/common/page.h"
#include "pagestore/internal/common/types.h"
#include "util/result.h"

namespace zovuduv::pagestore {

class BucketImpl;

struct Node {
  Node(BucketImpl* b, bool leaf, Node* p) : bucket(b), is_leaf(leaf), parent(p) {}

  // The topmost ancestor (this node without a parent).
  Node* Root();
  // 1 for a leaf, 2 for a branch.
  size_t MinKeys() const { return is_leaf ? 1 : 2; }
  // 16 + the sum of (16 + key + value) over the entries.
  size_t Size() const;
  // Whether Size() stays below `limit`, stopping early.
  bool SizeLessThan(size_t limit) const;
  size_t NumChildren() const { return inodes.size(); }

  // The child node of branch entry `index`, read through the bucket's node cache.
  Node* ChildAt(size_t index);
  // Index of the first entry whose key is not below the child's key.
  size_t ChildIndex(const Node* child) const;
  Node* NextSibling();
  Node* PrevSibling();

  // Inserts or replaces the entry at `old_key`. `hint`, when given, is where a search found the
  // first entry not below `old_key`; it is used when it is right.
  void Put(common::ByteView old_key, common::ByteView new_key, common::ByteView value,
           common::Pgid pgid, uint32_t flags, size_t hint = SIZE_MAX);
  // Removes the entry with `key`, if any, and marks the node unbalanced.
  void Del(common::ByteView key);

  void Read(const common::Page& page);
  // Writes the node into `page`, an empty buffer of enough pages.
  void Write(common::Page& page) const;

  // Cuts the node into page-sized nodes (this one first, in key order). A leaf entry too large
  // for a page of its own forms a node alone, so that a commit adding a large value next to
  // others writes that value only. Between such entries a run is cut while it holds more than
  // 4 entries and reaches the page size, each cut after at least 2 entries and before at least
  // 3, at the bucket's fill fraction of a page (clamped to 0.1 .. 1.0).
  std::vector<Node*> Split(size_t page_size);
  // The indexes where Split cuts the node's entries, in ascending order.
  void CutPoints(size_t page_size, std::vector<size_t>* cuts) const;
  // The pages the pieces of Split take, each rounded up to whole pages.
  uint64_t PiecePages(size_t page_size) const;
  // Appends the cut points of the entries [begin, end) to `cuts`.
  void SplitRun(size_t begin, size_t end, size_t page_size, std::vector<size_t>* cuts) const;
  // Whether the node's entries are exactly those of the page it was read from.
  bool SameAsPage() const;

  // Writes this node and its materialised subtree to new pages; errors only from allocation.
  util::Result<> Spill();
  void Rebalance();
  void RemoveChild(const Node* target);
  // Copies every key and value of this subtree into memory the transaction owns; with `copy`
  // false (nothing of the subtree points into the mapping) it only counts the nodes.
  void Dereference(bool copy = true);
  // Hands the node's page to the free-page list.
  void Free();

  BucketImpl* bucket;
  bool is_leaf;
  bool unbalanced = false;
  bool spilled = false;
  common::ByteView key;
  common::Pgid pgid = 0;
  Node* parent;
  std::vector<Node*> children;
  common::Inodes inodes;
};

}  // namespace zovuduv::pagestore
