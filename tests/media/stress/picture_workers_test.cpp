// Picture jobs shared with helper threads: every part of every job runs exactly once, and a job
// is finished when run returns, whatever the number of parts.

#include "media/picture_workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace brenmarlow::client {
namespace {

TEST(PictureWorkers, EveryPartRunsOnceAndTheJobEndsWithRun) {
    for (const unsigned helpers : {0U, 1U, 3U}) {
        PictureWorkers workers(helpers, "test-workers");
        EXPECT_EQ(workers.parts(), helpers + 1);
        std::set<std::thread::id> threads;
        for (unsigned job = 0; job < 400; ++job) {
            const unsigned parts = 1 + job % (workers.parts() + 2);
            std::vector<std::atomic<int>> runs(parts);
            std::vector<std::thread::id> ran_on(parts);
            workers.run(parts, [&](unsigned part) {
                runs[part].fetch_add(1);
                ran_on[part] = std::this_thread::get_id();
            });
            for (unsigned part = 0; part < parts; ++part) {
                ASSERT_EQ(runs[part].load(), 1) << "job " << job << " part " << part;
                threads.insert(ran_on[part]);
            }
        }
        // Only the helpers and the caller ever run a part.
        EXPECT_LE(threads.size(), helpers + 1);
    }
}

}  // namespace
}  // namespace brenmarlow::client
