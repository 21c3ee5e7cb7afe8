# Live-feed fan-out against a minimal Beast WebSocket broadcast server; prints both p99 times.
add_executable(ws_fanout_bench ws_fanout_bench.cpp)
target_link_libraries(ws_fanout_bench PRIVATE zovuduv_api Boost::headers
                      Threads::Threads)
zovuduv_warnings(ws_fanout_bench)
