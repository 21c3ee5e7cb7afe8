zovuduv_bench(conn_memory DEPS zovuduv_p2p)
