# The chain sync status and the tip-sync progress on a 100,000-account state with 3 hosts of
# 200 peers each, beside one state hash of the same state.
zovuduv_bench(sync_reports DEPS zovuduv_node_sync zovuduv_node_manager zovuduv_util)
