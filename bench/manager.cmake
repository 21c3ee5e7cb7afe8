# The manager's node-info views with three nodes over a 20,000-block shared store: the full
# view beside the cached view polled by 20 callers per second.
zovuduv_bench(manager DEPS zovuduv_node_manager zovuduv_util)
