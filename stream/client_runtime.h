#pragma once
// What every part of the client's entry shares for the life of the process: where its log
// lines go, and the one stop that a signal requests.
//
// Threading: ClientLog and ClientStop are safe from any thread. ClientStop's mutex_ guards
// stopped_ and callbacks_; callbacks run on the thread that requested the stop, outside mutex_
// but under running_mutex_, which a Subscription also takes when it ends: a callback never runs
// after its subscription has ended, and must not itself end a subscription.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>

namespace brenmarlow::client {

// "[BrenmarlowClient] " lines: progress to standard output, failures and refusals to standard
// error. Whole lines are written at once, so lines of several threads never interleave.
class ClientLog {
  public:
    virtual ~ClientLog() = default;
    // Text written as given (it carries its own line breaks).
    virtual void write_out(std::string_view text) = 0;
    virtual void write_err(std::string_view text) = 0;

    void out(std::string_view line);  // "[BrenmarlowClient] " + line + "\n"
    void err(std::string_view line);
};

// The process's standard output and error.
class StandardClientLog final : public ClientLog {
  public:
    void write_out(std::string_view text) override;
    void write_err(std::string_view text) override;

  private:
    std::mutex mutex_;
};

// First stop wins: the first request_stop runs the registered callbacks (the running session's
// own stop) and wakes every sleeper; later requests change nothing.
class ClientStop {
  public:
    using Callback = std::function<void()>;

    // Keeps a callback registered while it lives.
    class Subscription {
      public:
        Subscription() = default;
        Subscription(Subscription&& other) noexcept;
        Subscription& operator=(Subscription&& other) noexcept;
        Subscription(const Subscription&) = delete;
        Subscription& operator=(const Subscription&) = delete;
        ~Subscription();

      private:
        friend class ClientStop;
        Subscription(ClientStop* owner, std::list<Callback>::iterator entry)
            : owner_(owner), entry_(entry) {}
        void release();
        ClientStop* owner_ = nullptr;
        std::list<Callback>::iterator entry_;
    };

    void request_stop();
    bool stop_requested() const;
    // Sleeps up to `delay_ms`; true when a stop cut it short (or had come before).
    bool sleep_for_ms(std::int64_t delay_ms);
    // Runs `callback` at the first stop; at once when the stop has already come.
    [[nodiscard]] Subscription on_stop(Callback callback);

  private:
    std::mutex running_mutex_;  // taken before mutex_
    mutable std::mutex mutex_;
    std::condition_variable woken_;
    bool stopped_ = false;
    std::list<Callback> callbacks_;
};

// The log, the stop and the back-off sleep of one run (tests replace the sleep).
struct ClientRuntime {
    ClientLog& log;
    ClientStop& stop;
    // Sleeps up to the delay; true when a stop cut it short.
    std::function<bool(std::int64_t delay_ms)> sleep_ms;
};

}  // namespace brenmarlow::client
