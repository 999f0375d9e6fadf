#include "platform/fs_id_scope.h"

#include <sys/fsuid.h>

#include <cerrno>
#include <system_error>

namespace brenmarlow::platform {

FsIdScope::FsIdScope(uid_t uid, gid_t gid, const std::string& failure_text) {
    // fsgid first, while the thread may still change it. Both calls return the previous id
    // whether or not they succeed, so each is asked again to tell.
    previous_gid_ = static_cast<gid_t>(::setfsgid(gid));
    previous_uid_ = static_cast<uid_t>(::setfsuid(uid));
    const bool switched = static_cast<uid_t>(::setfsuid(uid)) == uid &&
                          static_cast<gid_t>(::setfsgid(gid)) == gid;
    if (!switched) {
        restore();
        throw std::system_error(EPERM, std::generic_category(), failure_text);
    }
}

FsIdScope::~FsIdScope() { restore(); }

void FsIdScope::restore() noexcept {
    ::setfsuid(previous_uid_);
    ::setfsgid(previous_gid_);
}

}  // namespace brenmarlow::platform
