// Coroutines on App's one Qt event loop. A Task<T> is lazy: it starts when it
// is awaited, and its caller resumes when it ends. spawn() starts one from
// plain code and hands the result to a callback. Awaiters resume from Qt
// signals or queued calls, so every resumption runs on the event loop.
#pragma once

#include <QMetaObject>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace zorvik::app {

template <class T>
class [[nodiscard]] Task {
 public:
  struct promise_type {
    std::optional<T> value;
    std::exception_ptr error;
    std::coroutine_handle<> continuation;

    Task get_return_object() {
      return Task(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    struct FinalAwaiter {
      bool await_ready() noexcept { return false; }
      std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> h) noexcept {
        auto next = h.promise().continuation;
        return next ? next : std::noop_coroutine();
      }
      void await_resume() noexcept {}
    };
    FinalAwaiter final_suspend() noexcept { return {}; }
    template <class U>
    void return_value(U&& v) {
      value.emplace(std::forward<U>(v));
    }
    void unhandled_exception() { error = std::current_exception(); }
  };

  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      if (handle_) handle_.destroy();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() {
    if (handle_) handle_.destroy();
  }

  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> caller) noexcept {
    handle_.promise().continuation = caller;
    return handle_;
  }
  T await_resume() {
    auto& p = handle_.promise();
    if (p.error) std::rethrow_exception(p.error);
    return std::move(*p.value);
  }

 private:
  explicit Task(std::coroutine_handle<promise_type> h) : handle_(h) {}
  std::coroutine_handle<promise_type> handle_;
};

namespace detail {

// A coroutine that starts at once and frees itself when it ends.
struct Detached {
  struct promise_type {
    Detached get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
  };
};

template <class T, class F>
Detached run_detached(Task<T> task, F done) {
  done(co_await std::move(task));
}

}  // namespace detail

// Runs `task` now (up to its first wait) and calls `done` with its result.
template <class T, class F>
void spawn(Task<T> task, F done) {
  detail::run_detached(std::move(task), std::move(done));
}
template <class T>
void spawn(Task<T> task) {
  detail::run_detached(std::move(task), [](T&&) {});
}

// Waits until the reply has finished (successfully or not).
struct ReplyFinished {
  QNetworkReply* reply;
  bool await_ready() const noexcept { return reply->isFinished(); }
  void await_suspend(std::coroutine_handle<> h) {
    // Resume from the event loop, not inside the signal: the coroutine may
    // delete the reply and its manager before it waits again.
    QObject::connect(
        reply, &QNetworkReply::finished, reply,
        [h] { QTimer::singleShot(0, [h] { h.resume(); }); }, Qt::SingleShotConnection);
  }
  void await_resume() const noexcept {}
};

// Resumes after `ms` milliseconds on the event loop.
struct Delay {
  int ms;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) { QTimer::singleShot(ms, [h] { h.resume(); }); }
  void await_resume() const noexcept {}
};

// Resumes after `ms` milliseconds, or at once when `guard` goes away first
// (the caller then finds its QPointer to it empty), so that a coroutine
// waiting for a page that closes ends instead of staying suspended.
struct GuardedDelay {
  int ms;
  QObject* guard;
  bool await_ready() const noexcept { return guard == nullptr; }
  void await_suspend(std::coroutine_handle<> h) {
    auto fired = std::make_shared<bool>(false);
    auto resume = [h, fired] {
      if (*fired) return;
      *fired = true;
      h.resume();
    };
    QTimer::singleShot(ms, guard, resume);
    QObject::connect(guard, &QObject::destroyed, resume);
  }
  void await_resume() const noexcept {}
};

// Turns a callback-style call into an awaitable: `start` receives a function
// to call once with the result. The result may arrive before or after the
// coroutine suspends; a second call is ignored. Give it a named function
// object: GCC 12 destroys a lambda temporary with non-trivial captures
// written inside the co_await expression twice.
template <class T>
class CallbackAwaiter {
 public:
  using Start = std::function<void(std::function<void(T)>)>;
  explicit CallbackAwaiter(Start start) : start_(std::move(start)) {}

  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> h) {
    handle_ = h;
    bool* sync_done = &completed_synchronously_;
    struct Shared {
      CallbackAwaiter* self;
      bool fired = false;
    };
    auto shared = std::make_shared<Shared>(Shared{this});
    in_start_ = true;
    start_([shared](T value) {
      if (shared->fired) return;
      shared->fired = true;
      shared->self->value_.emplace(std::move(value));
      if (shared->self->in_start_) {
        shared->self->completed_synchronously_ = true;
      } else {
        shared->self->handle_.resume();
      }
    });
    in_start_ = false;
    // Completed inside start(): continue without suspending.
    return !*sync_done;
  }
  T await_resume() { return std::move(*value_); }

 private:
  Start start_;
  std::coroutine_handle<> handle_;
  std::optional<T> value_;
  bool in_start_ = false;
  bool completed_synchronously_ = false;
};

}  // namespace zorvik::app
