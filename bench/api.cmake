# Load test of the API frame against a minimal Beast server; prints both request rates.
add_executable(api_bench api_bench.cpp)
target_link_libraries(api_bench PRIVATE zovuduv_api Boost::headers
                      Threads::Threads)
zovuduv_warnings(api_bench)
