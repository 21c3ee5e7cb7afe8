zovuduv_bench(reports DEPS zovuduv_reports)
