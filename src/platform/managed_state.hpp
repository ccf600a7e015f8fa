#pragma once
// The window shell's registry of process-wide state objects, looked up by type.
// One instance per type; a registered object is never replaced.
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace quarvel {

class ManagedState {
 public:
  // False (and the registry unchanged) when an object of this type is already there.
  template <class T>
  bool manage(std::shared_ptr<T> object) {
    if (!object) return false;
    std::lock_guard lock(mutex_);
    return objects_.try_emplace(std::type_index(typeid(T)), std::move(object)).second;
  }

  // The registered object, or null when none of this type was registered.
  template <class T>
  std::shared_ptr<T> state() const {
    std::lock_guard lock(mutex_);
    auto found = objects_.find(std::type_index(typeid(T)));
    if (found == objects_.end()) return nullptr;
    return std::static_pointer_cast<T>(found->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> objects_;  // guarded by mutex_
};

}  // namespace quarvel
