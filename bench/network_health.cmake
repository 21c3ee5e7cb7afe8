# The network consensus health report (100 peers, 100 blocks with committees of 20, 100 round
# events, a full history) beside reading the same 100 blocks by index alone.
zovuduv_bench(network_health DEPS zovuduv_node_ops zovuduv_util)
