# A premium validator's history fill of 100,000 blocks from a seed answering from memory,
# beside PutBatch of the same decoded blocks.
zovuduv_bench(history_fill DEPS zovuduv_node_manager zovuduv_httpclient zovuduv_util)
