// The table of consensus and network parameters that the consensus metrics overview carries
// (`param_groups`): seven groups of rows with key, German label, value, optional unit and a
// German target note (`soll`). Every value is a constant except the live strike limit.
//
// Thread-safety: pure.
#pragma once

#include <cstdint>

#include <boost/json/array.hpp>

namespace zovuduv::node {

// The seven group maps ({"title", "rows"}), built afresh; `on_chain_max_strikes` is the
// current GetDynamicStrikeMax.
boost::json::array ConsensusParamGroups(int64_t on_chain_max_strikes);

}  // namespace zovuduv::node
