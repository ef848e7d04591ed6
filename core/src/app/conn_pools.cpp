#include "app/conn_pools.hpp"

namespace zorvik {

std::shared_ptr<SarnixSlot> ConnPools::sarnix(std::uint64_t outbound_id) {
  const PoolId id{outbound_id, PoolId::kMainSide};
  std::lock_guard lock(sarnix_.mutex);
  auto& slot = sarnix_.entries[id];
  if (!slot) slot = std::make_shared<SarnixSlot>();
  return slot;
}

void ConnPools::clear() {
  // Taken one map at a time and destroyed here, outside every lock.
  auto h2 = h2_.take();
  auto h3 = h3_.take();
  auto sarnix = sarnix_.take();
}

}  // namespace zorvik
