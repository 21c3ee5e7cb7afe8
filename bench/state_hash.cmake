# The state hash over a large ledger, beside SHA-256 of the same text already in one buffer.
zovuduv_bench(state_hash DEPS zovuduv_core_state_hash zovuduv_util)
