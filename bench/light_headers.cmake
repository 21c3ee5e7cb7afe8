# A light client's header request (500 headers ending at the tip of a 100,000-block chain,
# read and encoded as the answer) beside reading the same 500 blocks by index.
zovuduv_bench(light_headers DEPS zovuduv_core_blockchain zovuduv_network zovuduv_util)
