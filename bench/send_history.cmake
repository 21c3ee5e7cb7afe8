# The local send history's read (status refresh of 100 entries) on a 100,000-block store,
# beside 100 direct transaction-index lookups in the same run.
zovuduv_bench(send_history DEPS zovuduv_api zovuduv_core_blockchain zovuduv_util)
