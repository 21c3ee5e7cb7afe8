# GET /api/wallet/balance through a light server's read proxy beside the same request sent
# straight to the full node, alternately, on loopback.
zovuduv_bench(light_proxy DEPS zovuduv_api zovuduv_lightclient zovuduv_util Boost::headers)
