// Process-wide once-only cells: filled at most once, then only read without locking.
// A thread that finds a cell being filled by another thread waits with the interpreter lock
// released, so that the filling thread (which may import modules) can always make progress.
#pragma once

#include <Python.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tools {

class OnceState {
 public:
  enum : int { Empty = 0, Busy = 1, Ready = 2 };

  [[nodiscard]] bool ready() const noexcept { return state_.load(std::memory_order_acquire) == Ready; }

  // Claims the right to fill the cell. Returns Empty when this thread must fill it (then call
  // `publish` or `abandon`), Ready when the cell is filled. Waits, detached from the interpreter,
  // while another thread fills it. Sets RuntimeError and returns Busy when the filling thread
  // itself asks again (a re-entrant fill would otherwise wait forever).
  int claim() noexcept {
    for (;;) {
      int seen = Empty;
      if (state_.compare_exchange_strong(seen, Busy, std::memory_order_acquire)) {
        owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
        return Empty;
      }
      if (seen == Ready) return Ready;
      if (seen == Busy && owner_.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
        PyErr_SetString(PyExc_RuntimeError, "brisal_core: re-entrant initialisation of a process-wide object");
        return Busy;
      }
      Py_BEGIN_ALLOW_THREADS std::unique_lock<std::mutex> lock(mutex_);
      cv_.wait(lock, [this] { return state_.load(std::memory_order_acquire) != Busy; });
      Py_END_ALLOW_THREADS
    }
  }

  // The filling thread succeeded: the value stored before this call becomes visible.
  void publish() noexcept { finish(Ready); }
  // The filling thread failed: the cell is empty again and a later call retries.
  void abandon() noexcept { finish(Empty); }

 private:
  void finish(int state) noexcept {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      owner_.store(std::thread::id(), std::memory_order_relaxed);
      state_.store(state, std::memory_order_release);
    }
    cv_.notify_all();
  }

  std::atomic<int> state_{Empty};
  std::atomic<std::thread::id> owner_{};
  std::mutex mutex_;
  std::condition_variable cv_;
};

// A once-only cell holding a value of type T (plain data: Python references in it are never released).
template <class T>
class OnceValue {
 public:
  // Returns the value, filling it on first use with `fill(T&)`, which returns false with an exception
  // set (and then must leave nothing in the T it was given that needs releasing). nullptr means an
  // exception is set and the cell stays empty: a later call fills it again.
  template <class Fill>
  const T* get(Fill&& fill) noexcept {
    if (state_.ready()) return &value_;
    return fill_slow(fill);
  }

  // The value when the cell is filled, else nullptr; never waits.
  [[nodiscard]] const T* peek() const noexcept { return state_.ready() ? &value_ : nullptr; }

 private:
  template <class Fill>
  [[gnu::noinline]] const T* fill_slow(Fill& fill) noexcept {
    switch (state_.claim()) {
      case OnceState::Ready:
        return &value_;
      case OnceState::Busy:
        return nullptr;
      default:
        break;
    }
    T made{};
    if (!fill(made)) {
      state_.abandon();
      return nullptr;
    }
    value_ = made;
    state_.publish();
    return &value_;
  }

  OnceState state_;
  T value_{};
};

// A once-only cell holding one Python object reference that is never released.
class OnceObject {
 public:
  // Returns the cached object (borrowed), filling it with `make()` (which returns a new reference or
  // nullptr with an exception set) on first use. nullptr means an exception is set and the cell stays
  // empty.
  template <class Make>
  PyObject* get(Make&& make) noexcept {
    const auto* value = cell_.get([&make](PyObject*& out) { return (out = make()) != nullptr; });
    return value ? *value : nullptr;
  }

  // The object when the cell is filled, else nullptr; never waits.
  [[nodiscard]] PyObject* peek() const noexcept {
    const auto* value = cell_.peek();
    return value ? *value : nullptr;
  }

 private:
  OnceValue<PyObject*> cell_;
};

}  // namespace tools
