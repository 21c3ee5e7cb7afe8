# Propagation of one block through a full mesh of single-node managers plus one three-node
# manager over the in-memory network, beside the producer's AddBlock of that block.
zovuduv_bench(propagation DEPS zovuduv_node_manager zovuduv_util)
