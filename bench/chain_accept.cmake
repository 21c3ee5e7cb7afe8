# Block acceptance with 100 signed transfers over 100,000 accounts on 1, 2 and 4 cores beside
# its floors (signature check, state hash, one commit), and the rebuild from genesis over a
# 20,000-block store beside a plain decode walk.
zovuduv_bench(chain_accept DEPS zovuduv_core_blockchain zovuduv_core_wallet zovuduv_util)
