# Saving a 1 MB block through the chain, beside one page-store commit of the same bytes.
zovuduv_bench(blockchain DEPS zovuduv_core_blockchain zovuduv_pagestore zovuduv_util)
