# Credit scores at a snapshot point: counters kept current against the whole-chain scan.
zovuduv_bench(credit_score DEPS zovuduv_core_ledger)
