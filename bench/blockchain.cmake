# Saving a 1 MB block through the chain, beside one page-store commit of the same bytes and LMDB
# doing the same puts.
find_package(PkgConfig REQUIRED)
pkg_check_modules(LMDB_ANCHOR REQUIRED IMPORTED_TARGET lmdb)
zovuduv_bench(blockchain DEPS zovuduv_core_blockchain zovuduv_pagestore zovuduv_util
              PkgConfig::LMDB_ANCHOR)
