#pragma once
// The ids of the agents the relays list as online, in the merged route order, with a hashed
// index rebuilt on every change: painting asks "is this tile's device online?" for every tile
// on every paint, which a search through the list made a visible share of the UI thread.
//
// Threading: UI thread, like the rest of the window state.

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace brenmarlow::launcher {

class OnlineDeviceIds {
  public:
    using value_type = std::string;
    using iterator = std::vector<std::string>::const_iterator;
    using const_iterator = std::vector<std::string>::const_iterator;

    OnlineDeviceIds() = default;
    OnlineDeviceIds(std::vector<std::string> ids) { assign(std::move(ids)); }  // NOLINT
    OnlineDeviceIds(std::initializer_list<std::string> ids) { assign(ids); }
    OnlineDeviceIds& operator=(std::vector<std::string> ids);
    OnlineDeviceIds& operator=(std::initializer_list<std::string> ids);

    void push_back(std::string id);
    bool contains(std::string_view id) const { return index_.contains(id); }

    const std::vector<std::string>& ids() const { return ids_; }
    operator const std::vector<std::string>&() const { return ids_; }  // NOLINT
    const_iterator begin() const { return ids_.begin(); }
    const_iterator end() const { return ids_.end(); }
    std::size_t size() const { return ids_.size(); }
    const std::string& operator[](std::size_t i) const { return ids_[i]; }
    const std::string& front() const { return ids_.front(); }
    const std::string& back() const { return ids_.back(); }
    bool empty() const { return ids_.empty(); }

    friend bool operator==(const OnlineDeviceIds& a, const OnlineDeviceIds& b) {
        return a.ids_ == b.ids_;
    }
    friend bool operator==(const OnlineDeviceIds& a, const std::vector<std::string>& b) {
        return a.ids_ == b;
    }

  private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view id) const {
            return std::hash<std::string_view>{}(id);
        }
    };

    void assign(std::vector<std::string> ids);

    std::vector<std::string> ids_;
    std::unordered_set<std::string, Hash, std::equal_to<>> index_;
};

}  // namespace brenmarlow::launcher
