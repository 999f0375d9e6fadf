#pragma once
// The writer threads of the relay's connections: every frame but video reaches a connection
// through its bounded outbound queue and its own "relay-writer" thread, started at the first
// task and joined when the connection stops, so a peer that stops reading holds up only
// itself.
//
// Threading: post, stop and running are safe from any thread; `mutex_` guards `connections_`
// and the start of a writer thread. A writer thread is the only one that runs its
// connection's tasks; a task that throws is handed to the failure sink on that thread and its
// connection is shut down. No lock is held while a writer is joined.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "server/connection/outbound_queue.h"
#include "server/connection/ranked_mutex.h"
#include "server/connection/relay_connection.h"

namespace brenmarlow::server {

class ConnectionWriters {
  public:
    // Told of every task that threw on a writer; must not throw.
    using FailureSink = std::function<void(std::exception_ptr)>;

    explicit ConnectionWriters(FailureSink on_task_failure);
    ConnectionWriters(const ConnectionWriters&) = delete;
    ConnectionWriters& operator=(const ConnectionWriters&) = delete;

    // Queues the task for the connection's writer, starting the writer at the first task.
    // Without `room_deadline` a full queue answers `full` at once. A template over the record
    // type, so that a pointer to a derived record is converted only when the writer starts, not
    // for every frame.
    template <class Connection>
    OutboundQueue::Push post(const std::shared_ptr<Connection>& connection,
                             OutboundQueue::Task task, std::uint64_t bytes,
                             std::optional<OutboundQueue::Clock::time_point> room_deadline) {
        if (!connection->outbound.writer_started()) start_writer(connection);
        return connection->outbound.push(std::move(task), bytes, room_deadline);
    }
    // Closes the connection's queue, runs the tasks it held as cancelled and joins its writer
    // (detaches it when called on that writer: the caller's reference keeps the connection
    // alive until the writer has ended). Throws what a cancelled task or the join throws.
    void stop(const std::shared_ptr<RelayConnection>& connection);
    // The connections whose writer runs.
    std::vector<std::shared_ptr<RelayConnection>> running() const;

    // True on the writer thread of this connection; of any connection.
    static bool on_writer_of(const RelayConnection& connection);
    static bool on_a_writer();

  private:
    void start_writer(const std::shared_ptr<RelayConnection>& connection);
    void writer_loop(RelayConnection& connection);

    FailureSink on_task_failure_;
    mutable RankedMutex mutex_{LockRank::table};
    std::vector<std::shared_ptr<RelayConnection>> connections_;
};

}  // namespace brenmarlow::server
