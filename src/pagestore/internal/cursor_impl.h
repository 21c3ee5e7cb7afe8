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
  };

  // Internal movements (faults propagate).
  KeyValue SeekInternal(common::ByteView key);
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
  // Runs a public movement: checks the transaction, turns faults into a failed transaction.
  template <typename F>
  CursorEntry Move(F&& f);
  void PushRoot(bool at_end);
  // The page or node `pgid` one level below the path; a fault when that would make a cycle
  // (the page is already on the path, or is the root bucket's page below another bucket) or
  // go deeper than a sound tree can be.
  ElemRef Enter(Pgid pgid) const;

  BucketImpl* bucket_;
  std::vector<ElemRef> stack_;
};

}  // namespace zovuduv::pagestore
