# What a node keeps per linked peer (tables, protocol streams and their readers), beside the
# host's own cost per connection (conn_memory).
zovuduv_bench(node_memory DEPS zovuduv_node_manager zovuduv_util)
