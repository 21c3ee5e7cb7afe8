# The block database download of a fast sync over loopback beside inflating the same gzip
# bytes from memory into a file.
zovuduv_bench(fast_sync DEPS zovuduv_core_fastsync zovuduv_core_chainexport zovuduv_util ZLIB::ZLIB)
