# One full-baseline chunk over a chain with a 100,000-account state, beside the snapshot of that
# state alone (CreateSnapshotSafe, compact JSON, gzip level 9), and the projected baseline time
# of 1,000,000 blocks.
zovuduv_bench(backup_baseline DEPS zovuduv_node_backup zovuduv_core_blockchain zovuduv_util)
