#pragma once
// File-system access as another user for the calling thread: setfsuid/setfsgid for the scope's
// lifetime, so a root process opens, creates and removes files in a user's folders with that
// user's rights (and no link it follows can reach what the user could not). Only the thread
// that made it is affected; it must end on that thread.

#include <sys/types.h>

#include <string>

namespace brenmarlow::platform {

class FsIdScope {
  public:
    // Throws std::system_error (EPERM) with `failure_text` when either id cannot be taken on.
    FsIdScope(uid_t uid, gid_t gid, const std::string& failure_text);
    ~FsIdScope();
    FsIdScope(const FsIdScope&) = delete;
    FsIdScope& operator=(const FsIdScope&) = delete;

  private:
    void restore() noexcept;
    uid_t previous_uid_ = 0;
    gid_t previous_gid_ = 0;
};

}  // namespace brenmarlow::platform
