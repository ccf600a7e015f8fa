#pragma once
// A move-only `void()` callable: g++ 12 has no std::move_only_function, and std::function
// would force every capture (a one-shot sender, a completion guard) to be copyable.
#include <concepts>
#include <memory>
#include <type_traits>
#include <utility>

namespace quarvel {

class Task {
 public:
  Task() = default;

  template <class F>
    requires(!std::same_as<std::remove_cvref_t<F>, Task> && std::invocable<std::decay_t<F>&>)
  Task(F&& f) : impl_(std::make_unique<Holder<std::decay_t<F>>>(std::forward<F>(f))) {}  // NOLINT: implicit on purpose

  Task(Task&&) noexcept = default;
  Task& operator=(Task&&) noexcept = default;

  explicit operator bool() const { return impl_ != nullptr; }
  // Calls the callable; an empty task does nothing.
  void operator()() {
    if (impl_) impl_->call();
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void call() = 0;
  };
  template <class F>
  struct Holder final : Base {
    template <class G>
    explicit Holder(G&& g) : f(std::forward<G>(g)) {}
    void call() override { f(); }
    F f;
  };
  std::unique_ptr<Base> impl_;
};

}  // namespace quarvel
