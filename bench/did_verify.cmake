# POST /api/did/verify end to end on loopback, beside one signature check of the same kind alone.
zovuduv_bench(did_verify DEPS zovuduv_api zovuduv_node_manager zovuduv_util Boost::headers)
