# The credit score route's breakdown cache under a burst of requests after a new block.
zovuduv_bench(credit_route DEPS zovuduv_api zovuduv_core_ledger)
