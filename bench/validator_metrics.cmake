# The validator career count over a 100,000-block store beside a plain decoding walk, and one
# score refresh at that height beside a plain decode of its 200-block window.
zovuduv_bench(validator_metrics DEPS zovuduv_node_manager zovuduv_util)
