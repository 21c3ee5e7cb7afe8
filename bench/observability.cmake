# The consensus metrics overview with a full round history and a full event ring over a
# 100,000-block chain, beside encoding the same map with the project JSON writer alone.
zovuduv_bench(observability DEPS zovuduv_node_ops zovuduv_util)
