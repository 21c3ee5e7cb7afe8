# The proof-of-stake history read of the newest 288 records from a file of 1,000,000 lines beside
# the same read from a file of 288 lines.
zovuduv_bench(pos_history DEPS zovuduv_api zovuduv_util)
