#pragma once
// A few threads that share one picture job with the thread that asks for it: a conversion of a
// whole 1080p picture on the latency path takes a quarter of the time on four cores. The helpers
// sleep between jobs, so an encoder or decoder that keeps them costs nothing while idle.
//
// Threading: run is called from one thread at a time; the helpers are this object's own.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace brenmarlow::client {

class PictureWorkers {
  public:
    // `helpers` threads besides the caller, named `name` (at most 15 characters).
    PictureWorkers(unsigned helpers, const char* name);
    ~PictureWorkers();
    PictureWorkers(const PictureWorkers&) = delete;
    PictureWorkers& operator=(const PictureWorkers&) = delete;

    // The helpers and the caller together: parts() parts at most per job.
    unsigned parts() const { return static_cast<unsigned>(helpers_.size()) + 1; }
    // Calls work(part) once for every part in [0, parts), spread over the helpers and the calling
    // thread; returns when every part is done.
    void run(unsigned parts, const std::function<void(unsigned)>& work);

  private:
    void help();
    // Takes parts of the current job until none is left.
    void take_parts();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable finished_;
    const std::function<void(unsigned)>* job_ = nullptr;
    unsigned parts_ = 0;
    unsigned next_ = 0;
    unsigned done_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> helpers_;
};

// Helpers for a picture job on this machine: one per further core, at most three.
unsigned picture_helpers_for_cores();

}  // namespace brenmarlow::client
