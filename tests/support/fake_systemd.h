/*
 * A fake systemd manager that serves org.freedesktop.systemd1 from a thread of its own. Unit state
 * is not stored here: each property read asks the plain service manager in running_ for the unit's
 * status and maps that onto systemd's words. StartUnit only adds an entry to jobs_, and
 * on_load_unit counts loads and runs the entry through run_start on the second load. Job and unit
 * objects are fallbacks, resolved from the path on each call. Records for the test live under
 * mutex_, while jobs_ and next_job_ are touched only by callbacks on the serving thread. The
 * destructor joins that thread before killing the programs the fake started.
 */
#pragma once
// A stand-in for systemd's manager on a private system bus: org.freedesktop.systemd1 served by
// this process with the Manager calls a service installer makes (UnitPath, Reload,
// Enable/DisableUnitFiles, GetUnitFileState, LoadUnit, StartUnit, StopUnit, StartTransientUnit)
// and each unit's ActiveState, SubState, Job, MainPID, ExecMainCode and ExecMainStatus, and each
// job's JobType. Unit files are read from <root>/etc/systemd/system; their ExecStart really runs,
// through the plain service manager in a folder of the fake's own, so readiness, exits and stops
// are those of the started program. As systemd does, StartUnit answers once its job is queued;
// the job runs at the second LoadUnit of the unit after that, so a caller always sees the unit
// once with its job pending and its state from before. StopUnit runs at once and replaces a
// queued start. Every call is recorded as one text ("StartUnit brenmarlow-agent.service").
//
// Threading: one serving thread owns the bus connection and the plain manager; the records are
// guarded by mutex_ and may be read from any thread.

#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/service_manager.h"
#include "tests/support/private_system_bus.h"
#include "tests/support/temporary_directory.h"

namespace brenmarlow::test_support {

class FakeSystemd {
  public:
    // A unit's object path is this prefix plus the name in sd-bus path encoding, where each byte
    // other than a letter or digit becomes "_" and two hex digits; for example, "my-app.service"
    // gives .../unit/my_2dapp_2eservice.
    static constexpr const char* unit_prefix = "/org/freedesktop/systemd1/unit";
    static constexpr const char* job_prefix = "/org/freedesktop/systemd1/job";

    // `root`: the folder that stands for "/" (its etc/systemd/system must exist).
    FakeSystemd(const PrivateSystemBus& bus, std::filesystem::path root)
        : root_(std::move(root)),
          running_(platform::make_plain_service_manager(std::filesystem::path(state_.path()))) {
        // state_ is declared before running_, so its folder exists when the plain manager is
        // created from it. The unit folder is created here so that unit_text can rely on it. The
        // Unit and Service interfaces are both fallbacks on unit_prefix and share find_unit.
        std::filesystem::create_directories(unit_folder());
        bus_ = bus.connect();
        if (sd_bus_add_object_vtable(bus_, &manager_slot_, "/org/freedesktop/systemd1",
                                     "org.freedesktop.systemd1.Manager", manager_vtable(),
                                     this) < 0 ||
            sd_bus_add_fallback_vtable(bus_, &unit_slot_, unit_prefix,
                                       "org.freedesktop.systemd1.Unit", unit_vtable(), find_unit,
                                       this) < 0 ||
            sd_bus_add_fallback_vtable(bus_, &service_slot_, unit_prefix,
                                       "org.freedesktop.systemd1.Service", service_vtable(),
                                       find_unit, this) < 0 ||
            sd_bus_add_fallback_vtable(bus_, &job_slot_, job_prefix, "org.freedesktop.systemd1.Job",
                                       job_vtable(), find_job, this) < 0 ||
            sd_bus_request_name(bus_, "org.freedesktop.systemd1", 0) < 0) {
            throw std::runtime_error("cannot serve org.freedesktop.systemd1");
        }
        // The thread starts last, so callbacks only run on a fully built fake; a throw above
        // leaves no thread to join.
        thread_ = std::thread([this] { serve(); });
    }
    FakeSystemd(const FakeSystemd&) = delete;
    FakeSystemd& operator=(const FakeSystemd&) = delete;
    // The join comes first so that main_pids_ and transient_pids_ can be read without the lock.
    // Transient programs are always killed. A unit's recorded pid is killed only while the plain
    // manager still reports that same pid as the unit's main process, so a process that has
    // already ended is not signalled by number.
    ~FakeSystemd() {
        stopping_ = true;
        thread_.join();
        for (const pid_t pid : transient_pids_) ::kill(pid, SIGKILL);
        for (const auto& [unit, pid] : main_pids_) {
            if (running_->query_status(unit).main_pid == pid && pid > 0) ::kill(pid, SIGKILL);
        }
        sd_bus_slot_unref(manager_slot_);
        sd_bus_slot_unref(unit_slot_);
        sd_bus_slot_unref(service_slot_);
        sd_bus_slot_unref(job_slot_);
        sd_bus_flush_close_unref(bus_);
    }

    std::filesystem::path unit_folder() const { return root_ / "etc" / "systemd" / "system"; }

    // Each entry has the form "Method argument…". Examples are "LoadUnit a.service", "StartUnit
    // a.service replace" and "EnableUnitFiles a.service b.service".
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Each entry is the argument list taken from one StartTransientUnit call's ExecStart.
    std::vector<std::vector<std::string>> transient_commands() const {
        std::lock_guard lock(mutex_);
        return transient_commands_;
    }

    // From now on the stopped `unit` shows as waiting to restart after a failure
    // ("activating"/"auto-restart"), until a StopUnit.
    void set_restart_pending(const std::string& unit) {
        // The mark only changes how a stopped unit is reported; a running unit still shows as
        // running. on_unit_job's StopUnit branch is the only place that clears it.
        std::lock_guard lock(mutex_);
        restart_pending_.insert(unit);
    }

  private:
    // A queued start. It is erased and run when loads reaches 2, or erased without running by a
    // StopUnit of the same unit.
    struct QueuedStart {
        std::uint32_t id = 0;
        int loads = 0;  // LoadUnit calls since it was queued
    };

    void record(const std::string& call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(call);
    }

    // Every pass handles all pending messages, then waits at most 20000 microseconds, so the
    // destructor's stopping_ is seen within about 20 ms.
    void serve() {
        while (!stopping_) {
            while (sd_bus_process(bus_, nullptr) > 0) {
            }
            sd_bus_wait(bus_, 20000);
        }
    }

    static FakeSystemd& self(void* data) { return *static_cast<FakeSystemd*>(data); }

    // sd_bus_path_decode returns 0 when the path is not under the prefix, and that case, like a
    // failure, gives an empty name, which callers treat as "not a unit".
    static std::string unit_of_path(const char* path) {
        char* name = nullptr;
        if (sd_bus_path_decode(path, unit_prefix, &name) <= 0 || name == nullptr) return {};
        std::string unit = name;
        std::free(name);
        return unit;
    }

    // Any path that decodes to a name counts as a unit object, whether or not a unit file exists;
    // its properties then come from whatever the plain manager reports for that name.
    static int find_unit(sd_bus*, const char* path, const char*, void* data, void** found,
                         sd_bus_error*) {
        if (unit_of_path(path).empty()) return 0;
        *found = data;
        return 1;
    }

    // A name containing "/" is refused even if the file opened, so a name only ever selects a file
    // directly inside the unit folder. The whole file is returned as one string.
    std::optional<std::string> unit_text(const std::string& unit) const {
        std::ifstream file(unit_folder() / unit);
        if (unit.find('/') != std::string::npos || !file) return std::nullopt;
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    // sd_bus_error_setf returns a negative errno value, which the handler passes back as its own
    // result so that sd-bus replies with this named error.
    static int no_such_unit(sd_bus_error* error, const std::string& unit) {
        return sd_bus_error_setf(error, "org.freedesktop.systemd1.NoSuchUnit", "Unit %s not found.",
                                 unit.c_str());
    }

    // The list is the control folder, the unit folder and the vendor folder under root, in that
    // order. The nullptr ends the string array, and the cast is needed only because the API takes
    // char**.
    static int on_unit_path(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                            void* data, sd_bus_error*) {
        const std::string mine = self(data).unit_folder().string();
        const std::string control = mine + ".control";
        const std::string vendor =
            (self(data).root_ / "usr" / "lib" / "systemd" / "system").string();
        const char* paths[] = {control.c_str(), mine.c_str(), vendor.c_str(), nullptr};
        return sd_bus_message_append_strv(reply, const_cast<char**>(paths));
    }

    static int on_reload(sd_bus_message* call, void* data, sd_bus_error*) {
        self(data).record("Reload");
        return sd_bus_reply_method_return(call, "");
    }

    // One handler serves both methods, choosing by member name. Only the leading string array is
    // read; the boolean arguments are ignored. Each name is added to or removed from enabled_ and
    // freed as it is read. The enable reply says the units carry install info and lists no
    // changes, while the disable reply lists no changes.
    static int on_unit_files(sd_bus_message* call, void* data, sd_bus_error*) {
        auto& fake = self(data);
        const bool enable = std::string_view(sd_bus_message_get_member(call)) == "EnableUnitFiles";
        char** files = nullptr;
        int result = sd_bus_message_read_strv(call, &files);
        if (result < 0) return result;
        std::string names;
        for (char** file = files; file != nullptr && *file != nullptr; ++file) {
            names += std::string(" ") + *file;
            std::lock_guard lock(fake.mutex_);
            if (enable) {
                fake.enabled_.insert(*file);
            } else {
                fake.enabled_.erase(*file);
            }
            std::free(*file);
        }
        std::free(files);
        fake.record(std::string(sd_bus_message_get_member(call)) + names);
        return enable ? sd_bus_reply_method_return(call, "ba(sss)", 1, 0)
                      : sd_bus_reply_method_return(call, "a(sss)", 0);
    }

    // The state is "enabled" only for a name passed to EnableUnitFiles and not since disabled.
    // Otherwise it is "disabled" when the file has an [Install] section, or "static" when it has
    // none. A missing file gives NoSuchUnit before enabled_ is consulted.
    static int on_unit_file_state(sd_bus_message* call, void* data, sd_bus_error* error) {
        auto& fake = self(data);
        const char* unit = nullptr;
        const int result = sd_bus_message_read(call, "s", &unit);
        if (result < 0) return result;
        const auto text = fake.unit_text(unit);
        if (!text) return no_such_unit(error, unit);
        bool enabled;
        {
            std::lock_guard lock(fake.mutex_);
            enabled = fake.enabled_.contains(unit);
        }
        const char* state = enabled                                        ? "enabled"
                            : text->find("[Install]") != std::string::npos ? "disabled"
                                                                           : "static";
        return sd_bus_reply_method_return(call, "s", state);
    }

    // A LoadUnit right after StartUnit raises loads to 1, so the unit still shows the pending job
    // and its earlier state. The next LoadUnit raises it to 2, which runs the start before the
    // reply, so later property reads see the started program. A LoadUnit with no queued job only
    // records the call and returns the path.
    static int on_load_unit(sd_bus_message* call, void* data, sd_bus_error*) {
        auto& fake = self(data);
        const char* unit = nullptr;
        const int result = sd_bus_message_read(call, "s", &unit);
        if (result < 0) return result;
        fake.record(std::string("LoadUnit ") + unit);
        if (const auto queued = fake.jobs_.find(unit);
            queued != fake.jobs_.end() && ++queued->second.loads >= 2) {
            fake.jobs_.erase(queued);
            fake.run_start(unit);
        }
        char* path = nullptr;
        // A failed path encoding is answered as out of memory, and no reply is sent.
        if (sd_bus_path_encode(unit_prefix, unit, &path) < 0) return -ENOMEM;
        const int sent = sd_bus_reply_method_return(call, "o", path);
        std::free(path);
        return sent;
    }

    // One handler serves StartUnit and StopUnit, and the call is recorded before any check, so
    // even refused calls appear in calls(). StartUnit refuses a missing unit file or a unit still
    // stopping (EBUSY). Otherwise it queues a new job id, and a second StartUnit replaces the
    // earlier entry. StopUnit drops any queued start and any restart mark, then stops at once and
    // replies with job path 0.
    static int on_unit_job(sd_bus_message* call, void* data, sd_bus_error* error) {
        auto& fake = self(data);
        const char *unit = nullptr, *mode = nullptr;
        const int result = sd_bus_message_read(call, "ss", &unit, &mode);
        if (result < 0) return result;
        const std::string method = sd_bus_message_get_member(call);
        fake.record(method + " " + unit + " " + mode);
        std::uint32_t id = 0;
        try {
            if (method == "StartUnit") {
                if (!fake.unit_text(unit)) return no_such_unit(error, unit);
                if (fake.running_->query_status(unit).activity ==
                    platform::ServiceActivity::stopping) {
                    return sd_bus_error_set_errnof(error, EBUSY, "Unit %s is stopping.", unit);
                }
                // next_job_ starts at 1, so id 0 never names a queued job and can stand for "no
                // job" in the Job property and StopUnit's reply.
                id = fake.next_job_++;
                fake.jobs_[unit] = QueuedStart{id, 0};
            } else {
                fake.jobs_.erase(unit);
                {
                    std::lock_guard lock(fake.mutex_);
                    fake.restart_pending_.erase(unit);
                }
                fake.running_->stop(unit);
            }
        } catch (const platform::ServiceManagerError& failure) {
            // Errors from the plain manager reach the caller as an errno-based D-Bus error that
            // carries its message.
            return sd_bus_error_set_errnof(error, failure.code(), "%s", failure.what());
        }
        return sd_bus_reply_method_return(call, "o", job_path(id).c_str());
    }

    static std::string job_path(std::uint32_t id) {
        return std::string(job_prefix) + "/" + std::to_string(id);
    }

    // A queued start's work. Its failures are the unit's, as systemd's are: it stays stopped.
    void run_start(const std::string& unit) {
        // Only ExecStart lines are used, and a later one replaces an earlier one. substr(10) drops
        // the 10 characters of "ExecStart=", and the rest is split into words by systemd's rules.
        // A failed create or start is swallowed, so the unit simply stays stopped, and the main
        // pid is recorded for the destructor only on success.
        const auto text = unit_text(unit);
        if (!text) return;
        platform::ServiceDefinition definition;
        std::istringstream lines(*text);
        for (std::string line; std::getline(lines, line);) {
            if (line.starts_with("ExecStart=")) {
                definition.command = platform::systemd_split_words(line.substr(10));
            }
        }
        try {
            running_->create_or_update(unit, definition);
            running_->start(unit);
            std::lock_guard lock(mutex_);
            main_pids_[unit] = running_->query_status(unit).main_pid;
        } catch (const platform::ServiceManagerError&) {
        }
    }

    // A job's object exists while it is queued.
    bool job_queued_at(const char* path) const {
        // This is a linear scan over the queued starts; a job path matches only while its start is
        // still queued.
        for (const auto& entry : jobs_) {
            if (job_path(entry.second.id) == path) return true;
        }
        return false;
    }

    static int find_job(sd_bus*, const char* path, const char*, void* data, void** found,
                        sd_bus_error*) {
        if (!self(data).job_queued_at(path)) return 0;
        *found = data;
        return 1;
    }

    // Every queued job is a start.
    static int on_job_property(sd_bus*, const char*, const char*, const char*,
                               sd_bus_message* reply, void*, sd_bus_error*) {
        // on_unit_job is the only place that adds to jobs_, and only for StartUnit, so every
        // queued job reports the type "start".
        return sd_bus_message_append(reply, "s", "start");
    }

    // The handler reads the name, the mode and then the property array, stepping into each (sv)
    // pair. Only ExecStart's variant is opened, and its words become the command; every other
    // property's variant is skipped. The trailing auxiliary array is not read. The call is
    // recorded only after parsing succeeds, and an empty command is refused before anything
    // starts.
    static int on_start_transient(sd_bus_message* call, void* data, sd_bus_error* error) {
        auto& fake = self(data);
        const char *unit = nullptr, *mode = nullptr;
        int result = sd_bus_message_read(call, "ss", &unit, &mode);
        std::vector<std::string> command;
        if (result >= 0) result = sd_bus_message_enter_container(call, 'a', "(sv)");
        while (result >= 0 && (result = sd_bus_message_enter_container(call, 'r', "sv")) > 0) {
            const char* name = nullptr;
            result = sd_bus_message_read(call, "s", &name);
            if (result >= 0 && std::string_view(name) == "ExecStart") {
                const char* program = nullptr;
                int ignore = 0;
                char** words = nullptr;
                result = sd_bus_message_enter_container(call, 'v', "a(sbas)");
                if (result >= 0) result = sd_bus_message_enter_container(call, 'a', "(sbas)");
                if (result >= 0) result = sd_bus_message_enter_container(call, 'r', "sbas");
                if (result >= 0) result = sd_bus_message_read(call, "sb", &program, &ignore);
                if (result >= 0) result = sd_bus_message_read_strv(call, &words);
                for (char** word = words; word != nullptr && *word != nullptr; ++word) {
                    command.emplace_back(*word);
                    std::free(*word);
                }
                std::free(words);
                // The three exits match the variant, array and struct entered above, in reverse
                // order.
                for (int level = 0; level < 3 && result >= 0; ++level) {
                    result = sd_bus_message_exit_container(call);
                }
            } else if (result >= 0) {
                result = sd_bus_message_skip(call, "v");
            }
            if (result >= 0) result = sd_bus_message_exit_container(call);
        }
        if (result < 0) return result;
        fake.record(std::string("StartTransientUnit ") + unit + " " + mode);
        if (command.empty()) {
            return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "no ExecStart");
        }
        try {
            // The program is started detached, and its pid is kept so the destructor can kill it.
            const pid_t pid = fake.running_->start_detached(command);
            std::lock_guard lock(fake.mutex_);
            fake.transient_pids_.push_back(pid);
        } catch (const std::exception& failure) {
            return sd_bus_error_set(error, SD_BUS_ERROR_FAILED, failure.what());
        }
        {
            std::lock_guard lock(fake.mutex_);
            fake.transient_commands_.push_back(command);
        }
        return sd_bus_reply_method_return(call, "o", "/org/freedesktop/systemd1/job/2");
    }

    platform::ServiceStatus status_of(const char* path) {
        return running_->query_status(unit_of_path(path));
    }

    // This overload is the Job property getter. It reports (0, "/") when the unit has no queued
    // start, and otherwise the id and path of the start that is waiting.
    static int on_unit_job(sd_bus*, const char* path, const char*, const char*,
                           sd_bus_message* reply, void* data, sd_bus_error*) {
        const auto queued = self(data).jobs_.find(unit_of_path(path));
        if (queued == self(data).jobs_.end()) return sd_bus_message_append(reply, "(uo)", 0, "/");
        return sd_bus_message_append(reply, "(uo)", queued->second.id,
                                     job_path(queued->second.id).c_str());
    }

    // A stopped unit with a nonzero exit status reads as failed/failed; for example, exit 1 gives
    // failed. A stopped unit with exit 0 reads as inactive/dead. A restart mark overrides both and
    // gives activating/auto-restart. The property name picks the first word for ActiveState and
    // the second for anything else.
    static int on_unit_property(sd_bus*, const char* path, const char*, const char* property,
                                sd_bus_message* reply, void* data, sd_bus_error*) {
        auto& fake = self(data);
        const platform::ServiceStatus status = fake.status_of(path);
        bool restart_pending;
        {
            std::lock_guard lock(fake.mutex_);
            restart_pending = fake.restart_pending_.contains(unit_of_path(path));
        }
        const bool failed = status.exit_status != 0;
        const char* active = "inactive";
        const char* sub = "dead";
        switch (status.activity) {
            case platform::ServiceActivity::running:
                active = "active", sub = "running";
                break;
            case platform::ServiceActivity::starting:
                active = "activating", sub = "start";
                break;
            case platform::ServiceActivity::stopping:
                active = "deactivating", sub = "stop-sigterm";
                break;
            case platform::ServiceActivity::stopped:
                active = failed ? "failed" : "inactive", sub = failed ? "failed" : "dead";
                if (restart_pending) active = "activating", sub = "auto-restart";
                break;
        }
        return sd_bus_message_append(reply, "s",
                                     std::string_view(property) == "ActiveState" ? active : sub);
    }

    static int on_service_property(sd_bus*, const char* path, const char*, const char* property,
                                   sd_bus_message* reply, void* data, sd_bus_error*) {
        const platform::ServiceStatus status = self(data).status_of(path);
        const std::string_view name(property);
        if (name == "MainPID") {
            return sd_bus_message_append(reply, "u", static_cast<std::uint32_t>(status.main_pid));
        }
        // An exit status above 128 is read as death by a signal numbered status minus 128. For
        // example, 137 gives ExecMainCode CLD_KILLED with ExecMainStatus 9, while 1 gives
        // CLD_EXITED with 1 and 0 gives 0 with 0.
        const bool killed = status.exit_status > 128;
        if (name == "ExecMainCode") {
            const std::int32_t code = status.exit_status == 0 ? 0
                                      : killed                ? CLD_KILLED
                                                              : CLD_EXITED;
            return sd_bus_message_append(reply, "i", code);
        }
        const std::int32_t value = killed ? status.exit_status - 128 : status.exit_status;
        return sd_bus_message_append(reply, "i", value);
    }

    // StartUnit and StopUnit both use the method overload of on_unit_job, which is chosen by the
    // handler type the macro needs. EnableUnitFiles and DisableUnitFiles share on_unit_files.
    static const sd_bus_vtable* manager_vtable() {
        static const sd_bus_vtable table[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_PROPERTY("UnitPath", "as", on_unit_path, 0, SD_BUS_VTABLE_PROPERTY_CONST),
            SD_BUS_METHOD("Reload", "", "", on_reload, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_METHOD("EnableUnitFiles", "asbb", "ba(sss)", on_unit_files,
                          SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_METHOD("DisableUnitFiles", "asb", "a(sss)", on_unit_files,
                          SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_METHOD("GetUnitFileState", "s", "s", on_unit_file_state,
                          SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_METHOD("LoadUnit", "s", "o", on_load_unit, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_METHOD("StartUnit", "ss", "o", on_unit_job, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_METHOD("StopUnit", "ss", "o", on_unit_job, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_METHOD("StartTransientUnit", "ssa(sv)a(sa(sv))", "o", on_start_transient,
                          SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_VTABLE_END};
        return table;
    }

    // None of these properties is CONST or EMITS_CHANGE, because the state changes as programs
    // run. A client has to read them again to see a new value.
    static const sd_bus_vtable* unit_vtable() {
        static const sd_bus_vtable table[] = {
            SD_BUS_VTABLE_START(0), SD_BUS_PROPERTY("ActiveState", "s", on_unit_property, 0, 0),
            SD_BUS_PROPERTY("SubState", "s", on_unit_property, 0, 0),
            SD_BUS_PROPERTY("Job", "(uo)", on_unit_job, 0, 0), SD_BUS_VTABLE_END};
        return table;
    }

    static const sd_bus_vtable* job_vtable() {
        static const sd_bus_vtable table[] = {
            SD_BUS_VTABLE_START(0), SD_BUS_PROPERTY("JobType", "s", on_job_property, 0, 0),
            SD_BUS_VTABLE_END};
        return table;
    }

    // All three values are computed from the plain manager's status at the moment of each read.
    static const sd_bus_vtable* service_vtable() {
        static const sd_bus_vtable table[] = {
            SD_BUS_VTABLE_START(0), SD_BUS_PROPERTY("MainPID", "u", on_service_property, 0, 0),
            SD_BUS_PROPERTY("ExecMainCode", "i", on_service_property, 0, 0),
            SD_BUS_PROPERTY("ExecMainStatus", "i", on_service_property, 0, 0), SD_BUS_VTABLE_END};
        return table;
    }

    std::filesystem::path root_;
    // state_ is declared before running_, so its folder exists when running_ is built from it in
    // the initializer list.
    TemporaryDirectory state_;
    std::unique_ptr<platform::ServiceManager> running_;
    sd_bus* bus_ = nullptr;
    sd_bus_slot* manager_slot_ = nullptr;
    sd_bus_slot* unit_slot_ = nullptr;
    sd_bus_slot* service_slot_ = nullptr;
    sd_bus_slot* job_slot_ = nullptr;
    // Owned by the serving thread.
    std::map<std::string, QueuedStart> jobs_;
    // The next id a StartUnit will take; it only ever increases.
    std::uint32_t next_job_ = 1;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::vector<std::vector<std::string>> transient_commands_;
    // The names passed to EnableUnitFiles and not since passed to DisableUnitFiles.
    std::set<std::string> enabled_;
    // The main pid each unit had when run_start started it. The destructor compares it with the
    // current status before killing.
    std::map<std::string, pid_t> main_pids_;
    std::set<std::string> restart_pending_;
    std::vector<pid_t> transient_pids_;  // the fake's own detached programs, ended with it
};

}  // namespace brenmarlow::test_support
