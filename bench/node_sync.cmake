# Catch-up of 2,000 blocks between two nodes over the in-memory host (request, answer, apply)
# beside AddBlock of the same blocks without the network.
zovuduv_bench(node_sync DEPS zovuduv_node_instance zovuduv_util)
