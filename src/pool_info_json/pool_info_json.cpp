#include "pool_info_json/pool_info_json.hpp"

#include "api/message.hpp"
#include "api/pool_info_wire.hpp"

namespace tarnwick {

nlohmann::json pool_info_json(std::string_view name, const PoolInfo& info) {
  return serialize_pool_info_wire(pool_info_wire(name, info));
}

}  // namespace tarnwick
