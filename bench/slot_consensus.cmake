# Receiving a slot proposal of 101 signed transfers (decode, hash check, leader signature)
# beside decoding the same JSON plus one signature check; one attestation reaching three local
# nodes beside one signature check.
zovuduv_bench(slot_consensus DEPS zovuduv_node_manager zovuduv_core_wallet zovuduv_util)
