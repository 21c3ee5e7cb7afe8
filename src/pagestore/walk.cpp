/*
 * Checks bucket trees in two passes and hands each problem to the reporter through Report.
 * CheckBucket keeps a worklist of bucket roots; for each root CheckPages claims pages in the
 * reachable_ bitmap and collects nested roots, then CheckKeyOrder reads the same tree again and
 * compares keys. The page pass has to come first, since the key pass silently skips pages it
 * cannot read and relies on their having been reported. Both passes keep explicit frame vectors in
 * place of recursion, and the sticky stopped_ flag ends the walk once the reporter returns false.
 */
#include "pagestore/walk.h"

#include <algorithm>
#include <optional>

#include "pagestore/internal/common/fault.h"
#include "pagestore/internal/common/pgids.h"
#include "util/format.h"
#include "util/hex.h"

namespace zovuduv::pagestore {

using common::ByteView;
using common::CompareBytes;
using common::Page;
using common::Pgid;

// The bitmap has one bit for each id below hwm, which is why ids are compared with hwm_ before
// they index it. freed is kept as a bare pointer, so the set must outlive the walk.
PageWalk::PageWalk(PageReader read, Pgid hwm, const std::unordered_set<Pgid>* freed,
                   Reporter report)
    : read_(std::move(read)),
      hwm_(hwm),
      freed_(freed),
      report_(std::move(report)),
      reachable_(hwm, false) {}

// Stops at hwm_ so that a large overflow cannot write past the bitmap. The counter is 64 bits
// wide: with 32 bits, an overflow of 0xFFFFFFFF would wrap and the <= test would never fail.
void PageWalk::MarkReachable(Pgid id, uint32_t overflow) {
  for (uint64_t i = 0; i <= overflow && id + i < hwm_; ++i) reachable_[id + i] = true;
}

bool PageWalk::Report(const util::Error& finding) {
  if (!stopped_ && !report_(finding)) stopped_ = true;
  return !stopped_;
}

bool PageWalk::CheckBucket(Pgid root) {
  // Used as a stack. Nested roots 5 and 9 are pushed as 9, then 5, so 5 is popped first and its
  // own nested buckets come before 9.
  std::vector<Pgid> buckets = {root};
  while (!buckets.empty() && !stopped_) {
    const Pgid r = buckets.back();
    buckets.pop_back();
    if (r == 0) continue;  // inline: no pages of its own
    std::vector<Pgid> nested;
    if (!CheckPages(r, &nested)) return false;
    if (!CheckKeyOrder(r)) return false;
    // Depth first, in key order.
    buckets.insert(buckets.end(), nested.rbegin(), nested.rend());
  }
  return !stopped_;
}

bool PageWalk::CheckPages(Pgid root, std::vector<Pgid>* nested) {
  struct Frame {
    Page page;
    uint16_t next = 0;
  };
  std::vector<Frame> frames;
  std::vector<Pgid> stack;  // ids from the root down to the current page

  // Visits one page; pushes a frame when its children are to be visited.
  auto visit = [&](Pgid id) -> bool {
    stack.push_back(id);
    // Undoes the push for pages that do not stay open, so the stack keeps matching the open
    // frames. The result says whether to go on, not whether the page was sound.
    auto leave = [&] {
      stack.pop_back();
      return !stopped_;
    };
    if (id >= hwm_) {
      Report(util::Error(util::Format("page %d: out of bounds: %d (stack: %s)", id, hwm_,
                                      common::PgidsString(stack))));
      return leave();
    }
    Page page;
    try {
      page = read_(id);
    } catch (const common::Fault& fault) {
      Report(util::Error(fault.message()));
      return leave();
    }
    bool seen = false;
    // A page 5 with overflow 2 claims 5, 6 and 7. Each id is tested before it is marked; one that
    // was already marked sets seen, and the page is then not descended into, which is what ends a
    // cycle.
    for (uint64_t i = 0; i <= page.overflow(); ++i) {
      const Pgid pid = id + i;
      if (pid >= hwm_) {
        Report(util::Error(util::Format("page %d: out of bounds: %d (stack: %s)", pid, hwm_,
                                        common::PgidsString(stack))));
        return leave();
      }
      if (reachable_[pid]) {
        seen = true;
        if (!Report(util::Error(util::Format("page %d: multiple references (stack: %s)", pid,
                                             common::PgidsString(stack))))) {
          return leave();
        }
      }
      reachable_[pid] = true;
    }
    if (freed_ != nullptr && freed_->contains(id)) {
      Report(util::Error(util::Format("page %d: reachable freed", id)));
    } else if (!page.IsBranchPage() && !page.IsLeafPage()) {
      Report(util::Error(util::Format("page %d: invalid type: %s (stack: %s)", id, page.Typ(),
                                      common::PgidsString(stack))));
    }
    if (stopped_ || seen) return leave();
    try {
      if (page.IsBranchPage()) {
        // Called for its check alone: a fault is raised here, inside the try, and not in the loop
        // below, which reads elements without one.
        page.BranchPageElements();  // all element headers inside the page
        frames.push_back(Frame{page, 0});
        return true;  // stays on the stack until its children are done
      }
      if (page.IsLeafPage()) {
        for (const auto& elem : page.LeafPageElements()) {
          if (const auto bucket = elem.Bucket()) nested->push_back(bucket->root);
        }
      }
    } catch (const common::Fault& fault) {
      Report(util::Error(fault.message()));
    }
    return leave();
  };

  if (!visit(root)) return false;
  while (!frames.empty() && !stopped_) {
    Frame& top = frames.back();
    if (top.next >= top.page.count()) {
      frames.pop_back();
      stack.pop_back();
      continue;
    }
    // The child id is copied out first, because visit may grow frames and leave top dangling.
    const Pgid child = top.page.BranchPageElement(top.next++).pgid();
    if (!visit(child)) return false;
  }
  return !stopped_;
}

bool PageWalk::CheckKeyOrder(Pgid root) {
  using Key = std::optional<ByteView>;
  struct Frame {
    Page page;
    Pgid id;
    bool branch;
    uint16_t index = 0;
    Key lower;    // inclusive bound from the ancestor
    Key upper;    // exclusive bound from the ancestor
    Key running;  // previous key (branch: largest key of the previous child's subtree)
  };
  std::vector<Frame> frames;
  std::vector<Pgid> stack;
  std::unordered_set<Pgid> entered;
  Key result;  // the largest key of the subtree that just ended

  auto verify = [&](Pgid shown, const char* kind, int index, ByteView key, const Key& prev,
                    const Key& upper) {
    const std::string path = common::PgidsString(stack);
    // A first key may equal the ancestor's key, as that is an inclusive lower bound; later
    // elements must be strictly greater, so a duplicate is a finding.
    if (index == 0 && prev && CompareBytes(*prev, key) > 0) {
      Report(util::Error(util::Format(
          "the first key[%d]=(hex)%s on %s page(%d) needs to be >= the key in the ancestor "
          "(%s). Stack: %s",
          0, util::HexEncode(key), kind, shown, util::HexEncode(*prev), path)));
    }
    if (index > 0 && prev) {
      const int c = CompareBytes(*prev, key);
      if (c >= 0) {
        Report(util::Error(util::Format(
            "key[%d]=(hex)%s on %s page(%d) needs to be > (found %s) than previous element "
            "(hex)%s. Stack: %s",
            index, util::HexEncode(key), kind, shown, c > 0 ? "<" : "=", util::HexEncode(*prev),
            path)));
      }
    }
    if (upper && CompareBytes(key, *upper) >= 0) {
      Report(util::Error(util::Format(
          "key[%d]=(hex)%s on %s page(%d) needs to be < than key of the next element in "
          "ancestor (hex)%s. Pages stack: %s",
          index, util::HexEncode(key), kind, shown, util::HexEncode(*upper), path)));
    }
  };

  // Enters page `id`; a leaf is finished at once (its result is set), a branch gets a frame.
  auto enter = [&](Pgid id, Key lower, Key upper) {
    // Cleared up front so that each early return leaves no largest key; the parent then skips the
    // comparison with the previous key for its next element instead of using a stale one.
    result.reset();
    // Pages the page walk could not visit were reported there.
    if (id >= hwm_ || !entered.insert(id).second) return;
    Page page;
    try {
      page = read_(id);
    } catch (const common::Fault&) {
      return;
    }
    stack.push_back(id);
    try {
      if (page.IsBranchPage()) {
        frames.push_back(Frame{page, id, true, 0, lower, upper, lower});
        return;
      }
      if (page.IsLeafPage()) {
        Key running = lower;
        const auto elems = page.LeafPageElements();
        for (size_t i = 0; i < elems.size() && !stopped_; ++i) {
          const ByteView key = elems[i].Key();
          verify(id, "leaf", static_cast<int>(i), key, running, upper);
          running = key;
        }
        if (!elems.empty()) result = running;
      } else {
        Report(util::Error(
            util::Format("unexpected page type (flags: %x) for pgId:%d", page.flags(), id)));
      }
    } catch (const common::Fault& fault) {
      Report(util::Error(fault.message()));
    }
    stack.pop_back();
  };

  enter(root, std::nullopt, std::nullopt);
  bool returning = false;  // a child just ended and `result` holds its largest key
  while (!frames.empty() && !stopped_) {
    Frame& top = frames.back();
    if (returning) {
      top.running = result;
      returning = false;
    }
    const uint16_t count = top.page.count();
    if (top.index >= count) {
      // An empty branch would otherwise hand its inherited lower bound back as if that key had
      // been found in it.
      result = count == 0 ? std::nullopt : top.running;
      frames.pop_back();
      stack.pop_back();
      returning = true;
      continue;
    }
    try {
      const uint16_t i = top.index++;
      const auto elem = top.page.BranchPageElement(i);
      const ByteView key = elem.Key();
      // The page number shown is the child's, while the stack ends at the branch that holds the
      // key.
      verify(elem.pgid(), "branch", i, key, top.running, top.upper);
      Key child_upper = top.upper;
      // The next sibling's key bounds this child, and the last child inherits the branch's own
      // upper bound. With keys a and m, the first subtree must stay below m.
      if (i + 1 < count) child_upper = top.page.BranchPageElement(i + 1).Key();
      const size_t depth = frames.size();
      enter(elem.pgid(), key, child_upper);
      // A leaf (or a page that could not be entered) ended at once; a branch child pushed a
      // frame and reports back when it ends.
      if (frames.size() == depth) returning = true;
    } catch (const common::Fault& fault) {
      Report(util::Error(fault.message()));
      returning = false;
    }
  }
  return !stopped_;
}

}  // namespace zovuduv::pagestore
