zovuduv_bench(chain_export DEPS zovuduv_core_chainexport zovuduv_core_blockdb zovuduv_util
              ZLIB::ZLIB)
# The command's peak memory is measured on the built program.
add_dependencies(chain_export_bench zovuduv)
target_compile_definitions(chain_export_bench PRIVATE ZOVUDUV_BINARY="$<TARGET_FILE:zovuduv>")
