// The one conversion from a PoolInfo to its JSON description.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "core/info.hpp"

namespace tarnwick::pool_info_json {

// The JSON value of a pool's PoolInfoWire: `name` always present, sorted
// members.
nlohmann::json pool_info_json(std::string_view name, const core::PoolInfo& info);

}  // namespace tarnwick::pool_info_json
