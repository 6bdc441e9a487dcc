#include "platform/os/detail/signal_channel.h"

#include <algorithm>
#include <utility>

namespace tw::platform::detail {

std::uint64_t signalCatchers::add(const std::vector<int>& signals, std::function<void(int)> arrived) {
  std::uint64_t id = nextId_++;
  catchers_.emplace(id, catcher{signals, std::move(arrived)});
  return id;
}

std::optional<std::vector<int>> signalCatchers::remove(std::uint64_t id) {
  auto found = catchers_.find(id);
  if (found == catchers_.end()) return std::nullopt;
  std::vector<int> signals = std::move(found->second.signals);
  catchers_.erase(found);
  return signals;
}

void signalCatchers::handOver(int limit, const std::function<bool(int)>& seen) {
  std::vector<std::uint64_t> ids;
  for (const auto& [id, c] : catchers_) ids.push_back(id);
  for (int s = 1; s < limit; ++s) {
    if (!seen(s)) continue;
    for (auto id : ids) {
      auto found = catchers_.find(id);
      if (found == catchers_.end()) continue;
      const auto& signals = found->second.signals;
      if (std::find(signals.begin(), signals.end(), s) == signals.end()) continue;
      auto arrived = found->second.arrived;
      arrived(s);
    }
  }
}

}  // namespace tw::platform::detail
