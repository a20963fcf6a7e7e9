/*
 * Builds a pool's wire structure and serializes that, so the JSON members follow the wire type and
 * not PoolInfo itself.
 */
#include "pool_info_json/pool_info_json.hpp"

#include "api/message.hpp"
#include "api/pool_info_wire.hpp"

namespace tarnwick::pool_info_json {
using core::PoolInfo;

using api::pool_info_wire;
using api::serialize_pool_info_wire;

nlohmann::json pool_info_json(std::string_view name, const PoolInfo& info) {
  return serialize_pool_info_wire(pool_info_wire(name, info));
}

}  // namespace tarnwick::pool_info_json
