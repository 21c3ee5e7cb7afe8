# The seed-side loops of the manager: one consistency pass over ten slow fake seeds beside one
# over a single seed (the probes run in parallel), and a push of 1,000 blocks in ten batches
# to a sink server on loopback beside encoding the same blocks alone.
zovuduv_bench(seed_loops DEPS zovuduv_node_manager zovuduv_util)
