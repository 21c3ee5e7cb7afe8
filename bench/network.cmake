zovuduv_bench(network DEPS zovuduv_network zovuduv_p2p Boost::json)
