# Block assembly of a round leader (100 pooled transfers) over 10^5 and 10^6 accounts beside
# the 100 signature checks alone.
zovuduv_bench(block_builder DEPS zovuduv_node_instance zovuduv_util)
