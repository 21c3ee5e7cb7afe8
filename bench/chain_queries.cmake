# Block, transaction, history and address lookups on a 20,000-block store, beside the linear
# walks over the same store.
zovuduv_bench(chain_queries DEPS zovuduv_core_blockchain zovuduv_core_totmann zovuduv_util)
