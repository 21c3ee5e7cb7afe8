// TxStats: the counters of one transaction, and their sum over all finished transactions in
// the handle's statistics.
//
// Thread-safety: the Inc and Get methods are atomic (a transaction's counters are bumped from
// its own thread and folded into the handle's by another); copying is not.
#pragma once

#include <atomic>
#include <cstdint>

namespace zovuduv::pagestore {

struct TxStats {
  int64_t page_count = 0;      // pages allocated
  int64_t page_alloc = 0;      // bytes allocated
  int64_t cursor_count = 0;    // cursors created
  int64_t node_count = 0;      // nodes materialised
  int64_t node_deref = 0;      // node dereferences
  int64_t rebalance = 0;       // node rebalances
  int64_t rebalance_time = 0;  // nanoseconds spent rebalancing
  int64_t split = 0;           // node splits
  int64_t spill = 0;           // nodes spilled
  int64_t spill_time = 0;      // nanoseconds spent spilling
  int64_t write = 0;           // write calls to the file
  int64_t write_time = 0;      // nanoseconds spent writing

#define ZV_PAGESTORE_TX_COUNTER_(Name, field)                            \
  int64_t Get##Name() const {                                            \
    return std::atomic_ref<int64_t>(const_cast<int64_t&>(field)).load(); \
  }                                                                      \
  int64_t Inc##Name(int64_t delta) {                                     \
    return std::atomic_ref<int64_t>(field).fetch_add(delta) + delta;     \
  }
  ZV_PAGESTORE_TX_COUNTER_(PageCount, page_count)
  ZV_PAGESTORE_TX_COUNTER_(PageAlloc, page_alloc)
  ZV_PAGESTORE_TX_COUNTER_(CursorCount, cursor_count)
  ZV_PAGESTORE_TX_COUNTER_(NodeCount, node_count)
  ZV_PAGESTORE_TX_COUNTER_(NodeDeref, node_deref)
  ZV_PAGESTORE_TX_COUNTER_(Rebalance, rebalance)
  ZV_PAGESTORE_TX_COUNTER_(RebalanceTime, rebalance_time)
  ZV_PAGESTORE_TX_COUNTER_(Split, split)
  ZV_PAGESTORE_TX_COUNTER_(Spill, spill)
  ZV_PAGESTORE_TX_COUNTER_(SpillTime, spill_time)
  ZV_PAGESTORE_TX_COUNTER_(Write, write)
  ZV_PAGESTORE_TX_COUNTER_(WriteTime, write_time)
#undef ZV_PAGESTORE_TX_COUNTER_

  // Adds `other` into this record, field by field (atomically per field; zero fields cost
  // nothing).
  void Add(const TxStats& other) {
    if (const int64_t v = other.GetPageCount(); v != 0) IncPageCount(v);
    if (const int64_t v = other.GetPageAlloc(); v != 0) IncPageAlloc(v);
    if (const int64_t v = other.GetCursorCount(); v != 0) IncCursorCount(v);
    if (const int64_t v = other.GetNodeCount(); v != 0) IncNodeCount(v);
    if (const int64_t v = other.GetNodeDeref(); v != 0) IncNodeDeref(v);
    if (const int64_t v = other.GetRebalance(); v != 0) IncRebalance(v);
    if (const int64_t v = other.GetRebalanceTime(); v != 0) IncRebalanceTime(v);
    if (const int64_t v = other.GetSplit(); v != 0) IncSplit(v);
    if (const int64_t v = other.GetSpill(); v != 0) IncSpill(v);
    if (const int64_t v = other.GetSpillTime(); v != 0) IncSpillTime(v);
    if (const int64_t v = other.GetWrite(); v != 0) IncWrite(v);
    if (const int64_t v = other.GetWriteTime(); v != 0) IncWriteTime(v);
  }

  // This record minus `other`, field by field.
  TxStats Sub(const TxStats& other) const {
    TxStats d;
    d.page_count = GetPageCount() - other.GetPageCount();
    d.page_alloc = GetPageAlloc() - other.GetPageAlloc();
    d.cursor_count = GetCursorCount() - other.GetCursorCount();
    d.node_count = GetNodeCount() - other.GetNodeCount();
    d.node_deref = GetNodeDeref() - other.GetNodeDeref();
    d.rebalance = GetRebalance() - other.GetRebalance();
    d.rebalance_time = GetRebalanceTime() - other.GetRebalanceTime();
    d.split = GetSplit() - other.GetSplit();
    d.spill = GetSpill() - other.GetSpill();
    d.spill_time = GetSpillTime() - other.GetSpillTime();
    d.write = GetWrite() - other.GetWrite();
    d.write_time = GetWriteTime() - other.GetWriteTime();
    return d;
  }
};

}  // namespace zovuduv::pagestore
