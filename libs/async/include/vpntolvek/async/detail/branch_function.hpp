#pragma once
// A copyable function wrapper that keeps small callables inside itself.
//
// std::function stores a callable in place only when it is trivially
// copyable, so every branch lambda that captures a shared_ptr costs a heap
// block; a select of three branches then holds nine of them for as long as
// it waits, which adds up over thousands of idle streams. This one keeps any
// nothrow-movable callable of up to kInline bytes in place and only larger
// ones on the heap.

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace vpntolvek::async::detail {

template <class Signature>
class BranchFunction;

template <class R, class... Args>
class BranchFunction<R(Args...)> {
 public:
  static constexpr std::size_t kInline = 32;

  BranchFunction() noexcept = default;
  BranchFunction(std::nullptr_t) noexcept {}  // NOLINT: `= {}` and `= nullptr` clear it

  template <class F, class D = std::decay_t<F>,
            class = std::enable_if_t<!std::is_same_v<D, BranchFunction> && std::is_invocable_r_v<R, const D&, Args...>>>
  BranchFunction(F&& f) {  // NOLINT: implicit, as std::function
    if constexpr (fits<D>) {
      ::new (static_cast<void*>(storage_)) D(std::forward<F>(f));
      ops_ = &kInlineOps<D>;
    } else {
      *reinterpret_cast<D**>(storage_) = new D(std::forward<F>(f));
      ops_ = &kHeapOps<D>;
    }
  }

  BranchFunction(const BranchFunction& other) : ops_(other.ops_) {
    if (ops_ != nullptr) ops_->copy(storage_, other.storage_);
  }
  BranchFunction(BranchFunction&& other) noexcept : ops_(other.ops_) {
    if (ops_ != nullptr) {
      ops_->move(storage_, other.storage_);
      other.ops_ = nullptr;
    }
  }
  BranchFunction& operator=(const BranchFunction& other) {
    if (this != &other) {
      BranchFunction copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  BranchFunction& operator=(BranchFunction&& other) noexcept {
    if (this != &other) {
      reset();
      if (other.ops_ != nullptr) {
        other.ops_->move(storage_, other.storage_);
        ops_ = std::exchange(other.ops_, nullptr);
      }
    }
    return *this;
  }
  BranchFunction& operator=(std::nullptr_t) noexcept {
    reset();
    return *this;
  }
  ~BranchFunction() { reset(); }

  explicit operator bool() const noexcept { return ops_ != nullptr; }

  R operator()(Args... args) const { return ops_->invoke(storage_, std::forward<Args>(args)...); }

 private:
  struct Ops {
    R (*invoke)(const unsigned char*, Args&&...);
    void (*copy)(unsigned char*, const unsigned char*);
    void (*move)(unsigned char*, unsigned char*) noexcept;  // leaves the source destroyed
    void (*destroy)(unsigned char*) noexcept;
  };

  template <class D>
  static constexpr bool fits = sizeof(D) <= kInline && alignof(D) <= alignof(void*) &&
                               std::is_nothrow_move_constructible_v<D>;

  template <class D>
  static const D& in_place(const unsigned char* s) {
    return *std::launder(reinterpret_cast<const D*>(s));
  }
  template <class D>
  static D& in_place(unsigned char* s) {
    return *std::launder(reinterpret_cast<D*>(s));
  }

  template <class D>
  static constexpr Ops kInlineOps{
      [](const unsigned char* s, Args&&... a) -> R { return in_place<D>(s)(std::forward<Args>(a)...); },
      [](unsigned char* to, const unsigned char* from) { ::new (static_cast<void*>(to)) D(in_place<D>(from)); },
      [](unsigned char* to, unsigned char* from) noexcept {
        ::new (static_cast<void*>(to)) D(std::move(in_place<D>(from)));
        in_place<D>(from).~D();
      },
      [](unsigned char* s) noexcept { in_place<D>(s).~D(); },
  };

  template <class D>
  static constexpr Ops kHeapOps{
      [](const unsigned char* s, Args&&... a) -> R {
        return (**reinterpret_cast<D* const*>(s))(std::forward<Args>(a)...);
      },
      [](unsigned char* to, const unsigned char* from) {
        *reinterpret_cast<D**>(to) = new D(**reinterpret_cast<D* const*>(from));
      },
      [](unsigned char* to, unsigned char* from) noexcept {
        *reinterpret_cast<D**>(to) = *reinterpret_cast<D**>(from);
      },
      [](unsigned char* s) noexcept { delete *reinterpret_cast<D**>(s); },
  };

  void reset() noexcept {
    if (ops_ != nullptr) ops_->destroy(storage_);
    ops_ = nullptr;
  }

  const Ops* ops_ = nullptr;
  alignas(void*) mutable unsigned char storage_[kInline];
};

}  // namespace vpntolvek::async::detail
