// CursorImpl: the position behind the public `Cursor` (cursor.h documents the operations).
//
// The module's own code walks with a CursorImpl on the stack, so lookups allocate no cursor.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "pagestore/cursor.h"
#include "pagestore/internal/common/page.h"
#include "pagestore/internal/common/types.h"
#include "pagestore/types.h"
#include "util/result.h"

namespace zovuduv::pagestore {

class BucketImpl;
class TxImpl;
struct Node;

class CursorImpl {
 public:
  explicit CursorImpl(BucketImpl* bucket);

  // The public operations.
  BucketImpl* Bucket() const { return bucket_; }
  CursorEntry First();
  CursorEntry Last();
  CursorEntry Next();
  CursorEntry Prev();
  CursorEntry Seek(std::string_view key);
  util::Result<> Delete();

 private:
  friend class BucketImpl;
  friend class TxImpl;

  struct ElemRef {
    std::optional<common::Page> page;
    Node* node = nullptr;
    int index = 0;
    // The id the descent asked for (the page's own, or the id the node was read from).
    Pgid pgid = 0;
    int Count() const;
    bool IsLeaf() const;
  };
  struct KeyValue {
    bool found = false;
    common::ByteView key;
    common::ByteView value;
    uint32_t flags = 0;
    // Set by Lookup's own walk: whether `key` equals the key sought (compared == false: not
    // known, compare the keys).
    bool compared = false;
    bool exact = false;
  };

  // Internal movements (faults propagate).
  KeyValue SeekInternal(common::ByteView key);
  // What SeekInternal finds (the first entry of the leaf not below `key`), for a lookup that
  // keeps no position: a read-only transaction walks its pages without the path.
  KeyValue Lookup(common::ByteView key);
  KeyValue FirstInternal();
  KeyValue LastInternal();
  KeyValue NextInternal();
  // `at_start` (optional) is set when the walk went back past the first entry.
  KeyValue PrevInternal(bool* at_start = nullptr);
  void GoToFirstElementOnTheStack();
  void GoToLastElementOnTheStack();
  void Search(common::ByteView key, Pgid pgid);
  void SearchNode(common::ByteView key, Node* n);
  void SearchPage(common::ByteView key, const common::Page& p);
  void NSearch(common::ByteView key);
  KeyValue CurrentKeyValue() const;
  // The leaf node at the position, materialising the path.
  Node* LeafNode();
  // The position in that leaf.
  size_t LeafIndex() const {
    return stack_.empty() ? SIZE_MAX : static_cast<size_t>(stack_.back().index);
  }
  // Runs a public movement: checks the transaction, turns faults into a failed transaction.
  template <typename F>
  CursorEntry Move(F&& f);
  void PushRoot(bool at_end);
  // The page or node `pgid` one level below the path; a fault when that would make a cycle
  // (the page is already on the path, or is the root bucket's page below another bucket) or
  // go deeper than a sound tree can be.
  ElemRef Enter(Pgid pgid) const;

  // The path from the bucket's root, in place: a lookup allocates nothing. Enter bounds its
  // depth by kMaxTreeDepth.
  class Path {
   public:
    Path() {}
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    ElemRef& operator[](size_t i) { return slots_[i].ref; }
    const ElemRef& operator[](size_t i) const { return slots_[i].ref; }
    ElemRef& back() { return slots_[size_ - 1].ref; }
    const ElemRef& back() const { return slots_[size_ - 1].ref; }
    void push_back(const ElemRef& ref);
    void pop_back() { --size_; }
    void clear() { size_ = 0; }
    // Shortens the path to `n` levels.
    void resize(size_t n) { size_ = n < size_ ? n : size_; }
    const ElemRef* begin() const { return &slots_[0].ref; }
    const ElemRef* end() const { return begin() + size_; }

   private:
    union Slot {
      Slot() {}
      ElemRef ref;
    };
    size_t size_ = 0;
    Slot slots_[common::kMaxTreeDepth];
  };

  BucketImpl* bucket_;
  Path stack_;
};

}  // namespace zovuduv::pagestore
