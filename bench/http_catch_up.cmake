# Catch-up of 20,000 blocks of ten signed transfers and of 1,000 blocks of 100 from a seed on
# loopback through the batch phase, beside AddBlockBatch of the same blocks from memory and
# (ten transfers) AddBlock one by one.
zovuduv_bench(http_catch_up DEPS zovuduv_node_sync zovuduv_node_manager zovuduv_httpclient
              zovuduv_util)
