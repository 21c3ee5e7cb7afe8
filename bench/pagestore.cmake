# The page store side by side with LMDB and SQLite on the chain's workload.
find_package(SQLite3 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LMDB REQUIRED IMPORTED_TARGET lmdb)
zovuduv_bench(pagestore DEPS zovuduv_pagestore SQLite::SQLite3 PkgConfig::LMDB)
