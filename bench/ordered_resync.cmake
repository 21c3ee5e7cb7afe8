# The ordered resync's download of 2,000 blocks from a seed on loopback (50 per request, each
# through a node's block reception) beside the node's block reception of the same blocks from
# memory.
zovuduv_bench(ordered_resync DEPS zovuduv_node_sync zovuduv_node_manager zovuduv_node_instance
              zovuduv_httpclient zovuduv_util)
