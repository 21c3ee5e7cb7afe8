# The install check of a program file (hash and version search in one read) beside OpenSSL's
# SHA-256 of the same file.
zovuduv_bench(update DEPS zovuduv_node_update zovuduv_util OpenSSL::Crypto)
