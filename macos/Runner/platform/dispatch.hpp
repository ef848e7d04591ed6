// Work queues of the host: the main thread (Qt's event loop) and a shared
// pool for background work.
#pragma once

#include <functional>

namespace zorvik::platform {

class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  // Queues `work` on the main thread; runs after the current event, in the
  // order of the calls made from any one thread.
  virtual void main_async(std::function<void()> work) = 0;
  // Runs `work` on a background thread.
  virtual void global_async(std::function<void()> work) = 0;
  virtual bool on_main_thread() const = 0;
};

// Main queue = the QCoreApplication's thread; global = QThreadPool.
class QtDispatcher final : public Dispatcher {
 public:
  void main_async(std::function<void()> work) override;
  void global_async(std::function<void()> work) override;
  bool on_main_thread() const override;
};

}  // namespace zorvik::platform
