# One full /metrics scrape (every source read, the text written) over chains of 1,000 and
# 100,000 blocks with a full round history and ring, beside writing the same samples alone.
zovuduv_bench(prometheus DEPS zovuduv_api zovuduv_node_ops zovuduv_util)
