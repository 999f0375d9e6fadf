/*
 * Runs the numbered parts of one picture job on helper threads and the calling thread together.
 * run publishes the job under the mutex and wakes the helpers, claims parts itself through
 * take_parts, and waits on finished_ until every part is done. Helpers sleep in help until a job
 * has unclaimed parts or the object stops.
 */
#include "media/picture_workers.h"

#include <pthread.h>

#include <algorithm>
#include <string>

namespace brenmarlow::client {

PictureWorkers::PictureWorkers(unsigned helpers, const char* name) {
    helpers_.reserve(helpers);
    const std::string thread_name(name);
    for (unsigned index = 0; index < helpers; ++index) {
        helpers_.emplace_back([this, thread_name] {
            pthread_setname_np(pthread_self(), thread_name.c_str());
            help();
        });
    }
}

PictureWorkers::~PictureWorkers() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& helper : helpers_) helper.join();
}

void PictureWorkers::run(unsigned parts, const std::function<void(unsigned)>& work) {
    if (parts <= 1 || helpers_.empty()) {
        for (unsigned part = 0; part < parts; ++part) work(part);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        // job_ points at the caller's function; it stays valid because run returns only once done_
        // reaches parts_.
        job_ = &work;
        parts_ = parts;
        next_ = 0;
        done_ = 0;
    }
    wake_.notify_all();
    take_parts();
    std::unique_lock lock(mutex_);
    finished_.wait(lock, [&] { return done_ == parts_; });
    job_ = nullptr;
}

void PictureWorkers::take_parts() {
    for (;;) {
        const std::function<void(unsigned)>* job = nullptr;
        unsigned part = 0;
        {
            std::lock_guard lock(mutex_);
            if (job_ == nullptr || next_ >= parts_) return;
            job = job_;
            part = next_++;
        }
        (*job)(part);
        std::lock_guard lock(mutex_);
        // Only the thread in run waits on finished_, so one wake is enough.
        if (++done_ == parts_) finished_.notify_one();
    }
}

void PictureWorkers::help() {
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || (job_ != nullptr && next_ < parts_); });
            if (stopping_) return;
        }
        take_parts();
    }
}

unsigned picture_helpers_for_cores() {
    const unsigned cores = std::thread::hardware_concurrency();
    // A report of 0 or 1 cores gives no helpers; 8 cores give min(7, 3) = 3.
    return cores <= 1 ? 0 : std::min(cores - 1, 3U);
}

}  // namespace brenmarlow::client
