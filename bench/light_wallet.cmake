# Bursts of POST /api/light/wallet-create with the production key derivation, on loopback.
zovuduv_bench(light_wallet DEPS zovuduv_api zovuduv_util Boost::headers)
