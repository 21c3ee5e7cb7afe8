# Chunk runs over a 20,000-block archive chain and both restores of the result, beside a plain
# copy (write, fsync, read) of the same block JSON and zlib level 9 of it alone.
zovuduv_bench(chain_backup DEPS zovuduv_node_backup zovuduv_core_blockchain zovuduv_util ZLIB::ZLIB)
