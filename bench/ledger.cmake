# POST /api/token/transfer end to end on loopback, beside one SignTransaction of the same
# transaction in the same run.
zovuduv_bench(ledger DEPS zovuduv_api zovuduv_node_manager zovuduv_core_wallet
              Boost::headers Threads::Threads)
