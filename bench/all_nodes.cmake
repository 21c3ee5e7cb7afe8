# The all-network-nodes view with 3 local nodes and 100 remote rows on a 100,000-block chain
# beside one display pool-score computation over the same names.
zovuduv_bench(all_nodes DEPS zovuduv_api zovuduv_node_manager zovuduv_util)
