# The network tip estimate and the dashboard's sync fields over three hosts of 200 fresh peers
# each, beside copying the three peer tables.
zovuduv_bench(network_tip DEPS zovuduv_node_sync zovuduv_util)
