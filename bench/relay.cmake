# Attestations posted to the HTTP relay of a process with a prepared slot, at 500 a second,
# beside one signature check.
zovuduv_bench(relay DEPS zovuduv_api zovuduv_node_manager zovuduv_core_wallet
              Boost::headers Threads::Threads)
