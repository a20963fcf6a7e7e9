// The one conversion from a PoolInfo to its JSON description.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/message.hpp"
#include "core/info.hpp"

namespace tarnwick {

// The PoolInfoWire of a pool: `name` always present, sorted members.
PoolInfoWire pool_info_wire(std::string_view name, const PoolInfo& info);
nlohmann::json pool_info_json(std::string_view name, const PoolInfo& info);

}  // namespace tarnwick
