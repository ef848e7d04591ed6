/*
 * Shares one tunnel among callers whose Params are equal. A caller looks up its slot, then loops
 * under the slot's mutex: it takes a live tunnel, returns a remembered failure, or starts a build
 * unless one is running, and waits. The build stores its outcome in the slot before waking the
 * waiters, who go round the loop again and read it there. Stale slots are swept on each lookup.
 */
#include "relay/kelmor/registry.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <unordered_map>
#include <vector>

namespace zorvik::kelmor::registry {

namespace asio = boost::asio;

namespace {

// One caller waiting for a build to end, woken on its own executor.
struct Waiter {
  explicit Waiter(asio::any_io_executor ex) : executor(ex), timer(ex) {}
  asio::any_io_executor executor;
  Timer timer;
  std::atomic<bool> fired{false};
};

struct Failure {
  Clock::time_point until;
  std::shared_ptr<const std::string> message;
  ErrorKind kind = ErrorKind::other;
};

struct Slot {
  std::mutex mutex;
  std::optional<Failure> failure;
  bool building = false;
  std::shared_ptr<KelmorTunnel> tunnel;
  std::vector<std::shared_ptr<Waiter>> waiters;

  // Under the mutex: hands every waiter its wake-up.
  void wake_all_locked() {
    for (auto& w : waiters) {
      w->fired.store(true);
      // The timer is cancelled on the waiter's own executor; the lambda's reference keeps the
      // waiter alive even if its caller has gone.
      asio::post(w->executor, [w] { w->timer.cancel(); });
    }
    waiters.clear();
  }
};

struct Table {
  std::mutex mutex;
  std::unordered_map<Params, std::shared_ptr<Slot>, ParamsHash> map;
};

Table& table() {
  static Table* t = new Table();  // lives to the end of the process
  return *t;
}

// With the registry mutex held; the removed slots go back to the caller, who
// releases them after unlocking.
std::vector<std::shared_ptr<Slot>> take_stale(Table& t) {
  std::vector<std::shared_ptr<Slot>> removed;
  const auto now = Clock::now();
  for (auto it = t.map.begin(); it != t.map.end();) {
    Slot& s = *it->second;
    // A count of one means that only the map holds the slot. New references are taken from the map
    // under the registry mutex, so none can appear before the erase.
    bool stale = it->second.use_count() == 1;
    if (stale) {
      std::lock_guard lock(s.mutex);
      stale = !s.building && (!s.tunnel || !s.tunnel->is_alive()) &&
              (!s.failure || s.failure->until <= now);
    }
    if (stale) {
      removed.push_back(std::move(it->second));
      it = t.map.erase(it);
    } else {
      ++it;
    }
  }
  return removed;
}

std::shared_ptr<Slot> slot(const Params& params) {
  Table& t = table();
  std::shared_ptr<Slot> found;
  std::vector<std::shared_ptr<Slot>> removed;
  {
    std::lock_guard lock(t.mutex);
    auto& entry = t.map[params];
    if (!entry) entry = std::make_shared<Slot>();
    // This second reference keeps the sweep below from removing the slot just made, which is still
    // empty and would count as stale.
    found = entry;
    removed = take_stale(t);
  }
  return found;
}

// Clears `building` and wakes the waiters however the build ends.
struct BuildGuard {
  std::shared_ptr<Slot> slot;
  ~BuildGuard() {
    std::lock_guard lock(slot->mutex);
    slot->building = false;
    slot->wake_all_locked();
  }
};

// Takes its arguments by value because the task may outlive the caller that started it.
asio::awaitable<void> build(std::shared_ptr<Slot> s, Params params, Dial dial) {
  // Declared first, so destroyed last: the outcome is already stored when the waiters wake.
  BuildGuard guard{s};
  auto r = co_await KelmorTunnel::open(params, dial);
  std::shared_ptr<KelmorTunnel> old;
  {
    std::lock_guard lock(s->mutex);
    if (r) {
      old = std::move(s->tunnel);
      s->tunnel = std::move(*r);
    } else {
      const auto memory = r.error().kind() == ErrorKind::permission_denied
                              ? Clock::duration(kCredentialFailureMemory)
                              : Clock::duration(kFailureMemory);
      // A credential rejection at second 100 is remembered until 130: a call at 129 gets the
      // stored error, one at 130 starts a new build.
      s->failure = Failure{Clock::now() + memory,
                           std::make_shared<const std::string>(r.error().to_string()),
                           r.error().kind()};
    }
  }
}

}  // namespace

// Both references are read again after waits, so they must stay valid until the call completes.
asio::awaitable<Result<std::shared_ptr<KelmorTunnel>>> acquire(const Params& params,
                                                               const Dial& dial) {
  auto s = slot(params);
  const auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto waiter = std::make_shared<Waiter>(ex);
    std::shared_ptr<KelmorTunnel> dead;
    {
      std::lock_guard lock(s->mutex);
      // Registered under the same lock that checks the state, so a build ending right after the
      // unlock still finds this waiter.
      s->waiters.push_back(waiter);
      if (s->tunnel && s->tunnel->is_alive()) {
        s->tunnel->refresh_dial(dial);
        std::erase(s->waiters, waiter);
        co_return s->tunnel;
      }
      if (s->failure) {
        if (Clock::now() < s->failure->until) {
          std::erase(s->waiters, waiter);
          co_return Error(s->failure->kind, *s->failure->message);
        }
        s->failure.reset();
      }
      if (!s->building) {
        s->building = true;
        asio::co_spawn(ex, build(s, params, dial), asio::detached);
      }
      dead = std::move(s->tunnel);
    }
    // Lets go of the dead tunnel only after the slot's mutex is released.
    dead.reset();
    // Woken by the build's end; the limit only guards against a lost wake-up.
    waiter->timer.expires_after(std::chrono::seconds(1));
    // A wake-up may come before the wait starts, when cancelling the timer would have no effect;
    // the flag catches that.
    if (!waiter->fired.load()) {
      (void)co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    std::lock_guard lock(s->mutex);
    // After a timeout the waiter is still listed, and each further pass would add another.
    std::erase(s->waiters, waiter);
  }
}

void sweep() {
  Table& t = table();
  std::vector<std::shared_ptr<Slot>> removed;
  {
    std::lock_guard lock(t.mutex);
    removed = take_stale(t);
  }
}

// Stale entries count too until a sweep removes them.
std::size_t size() {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  return t.map.size();
}

}  // namespace zorvik::kelmor::registry
