// PageWalk: the tree walk behind the free-page scan and the consistency check.
//
// Starting from a bucket's root page it visits every page of the bucket (overflow pages
// included) and, recursively, of every bucket nested in it, and tests each page and the key
// order. Every problem is a finding: an error whose text says what is wrong, handed to the
// reporter at once; the walk goes on while the reporter returns true.
//
// Per bucket, in this order: all pages in depth-first pre-order (out of bounds, multiple
// references, reachable freed, invalid type), then the key order of the whole subtree, then
// the nested buckets in key order. Inline buckets are not entered. A damaged page (its header
// names another id, an unknown type, elements outside the page) is one more finding carrying
// the fault's text, and the walk does not descend into it; neither does it descend twice into
// a page, so a cycle in a damaged file ends. The walk is iterative: a deep (damaged) tree cannot
// exhaust the stack.
//
// Thread-safety: one walk belongs to one thread; the pages it reads must stay mapped.
#pragma once

#include <functional>
#include <unordered_set>
#include <vector>

#include "pagestore/internal/common/page.h"
#include "pagestore/internal/common/types.h"
#include "util/error.h"

namespace zovuduv::pagestore {

class PageWalk {
 public:
  // Returns page `id` checked against the readable file and FastCheck-ed; throws
  // common::Fault when it cannot.
  using PageReader = std::function<common::Page(common::Pgid id)>;
  // Receives each finding; false stops the walk.
  using Reporter = std::function<bool(const util::Error& finding)>;

  // `hwm` is the high-water mark of the state walked; `freed` the free and pending ids (may be
  // null: nothing is free).
  PageWalk(PageReader read, common::Pgid hwm, const std::unordered_set<common::Pgid>* freed,
           Reporter report);

  // Marks `id` .. `id + overflow` reachable without visiting (meta pages, a stored free list).
  void MarkReachable(common::Pgid id, uint32_t overflow = 0);
  // Walks the bucket whose root page is `root` (0: an inline bucket) and every bucket nested in
  // it. False when the reporter stopped the walk.
  bool CheckBucket(common::Pgid root);

  bool reachable(common::Pgid id) const { return id < reachable_.size() && reachable_[id]; }

 private:
  bool Report(const util::Error& finding);
  // Visits the pages of one bucket; appends the roots of nested buckets in key order.
  bool CheckPages(common::Pgid root, std::vector<common::Pgid>* nested);
  bool CheckKeyOrder(common::Pgid root);

  PageReader read_;
  const common::Pgid hwm_;
  const std::unordered_set<common::Pgid>* freed_;
  Reporter report_;
  std::vector<bool> reachable_;
  bool stopped_ = false;
};

}  // namespace zovuduv::pagestore
