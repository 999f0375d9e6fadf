/*
 * Keeps the ordered id list and its hash index in step: every assignment or push updates both, so
 * contains() answers without scanning.
 */
#include "launcher/ui/online_device_ids.h"

namespace brenmarlow::launcher {

OnlineDeviceIds& OnlineDeviceIds::operator=(std::vector<std::string> ids) {
    assign(std::move(ids));
    return *this;
}

OnlineDeviceIds& OnlineDeviceIds::operator=(std::initializer_list<std::string> ids) {
    assign(ids);
    return *this;
}

void OnlineDeviceIds::push_back(std::string id) {
    // A duplicate id is appended to the list again, while the set keeps one entry.
    index_.insert(id);
    ids_.push_back(std::move(id));
}

void OnlineDeviceIds::assign(std::vector<std::string> ids) {
    ids_ = std::move(ids);
    index_.clear();
    index_.reserve(ids_.size());
    for (const std::string& id : ids_) {
        index_.insert(id);
    }
}

}  // namespace brenmarlow::launcher
