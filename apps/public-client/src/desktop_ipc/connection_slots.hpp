#pragma once
// The connections the desktop pipe holds, in all and per user. A slot is
// taken before a client is examined and given back when its connection
// ends (the slot lives in the connection's task), so one user holding many
// idle connections can never bring the listener to its limit and lock the
// machine's other users out.
//
//   ConnectionSlots slots(254, 32);
//   auto slot = slots.take(uid);           // nullopt: refuse this client
//   spawn(serve(std::move(*slot), ...));   // given back when the task ends

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace vpntolvek::desktop_ipc {

class ConnectionSlots {
  struct State {
    std::mutex mutex;
    std::size_t total = 0;
    std::size_t per_user = 0;
    std::size_t used = 0;
    std::unordered_map<std::uint32_t, std::size_t> by_user;
  };

 public:
  // One connection's slot; given back on destruction.
  class Slot {
   public:
    Slot(Slot&& other) noexcept : state_(std::move(other.state_)), uid_(other.uid_) {}
    Slot& operator=(Slot&&) = delete;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      --state_->used;
      if (auto it = state_->by_user.find(uid_); it != state_->by_user.end() && --it->second == 0) {
        state_->by_user.erase(it);
      }
    }

   private:
    friend class ConnectionSlots;
    Slot(std::shared_ptr<State> state, std::uint32_t uid) : state_(std::move(state)), uid_(uid) {}
    std::shared_ptr<State> state_;
    std::uint32_t uid_;
  };

  ConnectionSlots(std::size_t total, std::size_t per_user) : state_(std::make_shared<State>()) {
    state_->total = total;
    state_->per_user = per_user;
  }

  // A slot for one more connection of `uid`; nullopt when every slot is
  // taken or the user already holds its share.
  std::optional<Slot> take(std::uint32_t uid) {
    std::lock_guard lock(state_->mutex);
    if (state_->used >= state_->total) return std::nullopt;
    auto& held = state_->by_user[uid];
    if (held >= state_->per_user) return std::nullopt;
    ++held;
    ++state_->used;
    return Slot(state_, uid);
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vpntolvek::desktop_ipc
