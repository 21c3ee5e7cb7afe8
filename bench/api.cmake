# Load test of the API frame against a minimal Beast server; prints both request rates.
add_executable(api_bench api_bench.cpp)
target_link_libraries(api_bench PRIVATE zovuduv_api zovuduv_beast_config Boost::headers
                      Threads::Threads)
zovuduv_warnings(api_bench)
