# The slot proposer's block of 100 pooled transfers over 10^5 accounts, with the pool admission
# (per-kind rules and the chain's validation in block order) and without it.
zovuduv_bench(slot_builder DEPS zovuduv_node_instance zovuduv_util)
