// The service manager over systemd's D-Bus API. A service exists when its unit file is in the
// administrator's unit folder (the "/etc/systemd/system" entry of the manager's UnitPath); a
// vendor copy under /usr/lib does not make it ours.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string_view>
#include <system_error>

#include "platform/files_at.h"
#include "platform/service_manager.h"
#include "platform/unique_fd.h"

namespace brenmarlow::platform {
namespace {

// Manages services by writing unit files into systemd's administrator unit folder and driving the
// systemd manager over the system D-Bus. Creating or changing a service renders a
// ServiceDefinition through its unit template and replaces the file whole. It then asks the
// manager to Reload and enables or disables the unit's install links, which reloads again. Queries
// read the file back for the definition, and read unit, service and job properties for the status.
// All steps share the one bus connection opened in the constructor, and bus and file errors become
// a ServiceManagerError carrying an errno-style code.
constexpr const char* systemd_service = "org.freedesktop.systemd1";
constexpr const char* systemd_path = "/org/freedesktop/systemd1";
constexpr const char* manager_interface = "org.freedesktop.systemd1.Manager";
constexpr const char* unit_interface = "org.freedesktop.systemd1.Unit";
constexpr const char* service_interface = "org.freedesktop.systemd1.Service";
constexpr const char* job_interface = "org.freedesktop.systemd1.Job";

// Bus failures, file failures and invalid definitions are all reported through here, so callers
// see one exception type with an errno-style code.
[[noreturn]] void fail(const std::string& what, int code) { throw ServiceManagerError(what, code); }

// The error and reply of one call, released however it ends.
struct Call {
    sd_bus_error error{};
    sd_bus_message* reply = nullptr;
    // Both release calls accept a zeroed error and a null reply, so a Call whose request never got
    // sent can still be destroyed.
    ~Call() {
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
    }
    // Prefers systemd's own error, using its message text and the errno it maps to. When that
    // error is unset, it falls back to strerror of the negative sd-bus result, so a result of -5
    // reports code 5.
    [[noreturn]] void fail_with(int result, const std::string& step) const {
        const int from_error = sd_bus_error_get_errno(&error);
        const std::string detail =
            error.message != nullptr ? error.message : std::strerror(-result);
        fail("systemd " + step + " failed: " + detail, from_error != 0 ? from_error : -result);
    }
};

// Each search resumes just past the inserted value, so a value containing the marker is not
// scanned again. With marker "%" and value "%%", "a%b" becomes "a%%b" in one pass instead of
// looping forever.
void replace_all(std::string& text, std::string_view marker, const std::string& value) {
    for (std::size_t at = text.find(marker); at != std::string::npos;
         at = text.find(marker, at + value.size())) {
        text.replace(at, marker.size(), value);
    }
}

// Checks for LF, CR and NUL; the explicit length 3 is needed because a plain literal would stop at
// its NUL. A line break in a value would end its key=value line and start another line in the unit
// file.
void require_single_line(const std::string& value) {
    if (value.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos) {
        fail("A service registration value cannot hold a line break.", EINVAL);
    }
}

// Validates the definition, then fills the template's @...@ markers. Text values get every '%'
// doubled, while the command words are quoted one by one with systemd_quote_word and joined by
// spaces. An empty account becomes root. Automatic and disabled start types get an [Install]
// section wanted by multi-user.target; demand gets none, which leaves the unit static.
std::string render_unit(const ServiceDefinition& definition) {
    // Only the first word is checked for a leading '/'. An empty command is rejected before
    // front() is read.
    if (definition.command.empty() || !definition.command.front().starts_with('/')) {
        fail("A service command must start with an absolute program path.", EINVAL);
    }
    if (definition.systemd_unit_template.empty()) {
        fail("A systemd service needs a unit template.", EINVAL);
    }
    for (const std::string* value :
         {&definition.display_name, &definition.description, &definition.account}) {
        require_single_line(*value);
    }
    std::string exec_start;
    for (const std::string& word : definition.command) {
        if (!exec_start.empty()) exec_start += ' ';
        exec_start += systemd_quote_word(word);
    }
    // systemd expands specifiers in Description= and the like; "%%" is a plain "%".
    const auto literal = [](std::string value) {
        replace_all(value, "%", "%%");
        return value;
    };
    std::string text = definition.systemd_unit_template;
    replace_all(text, "@DISPLAY_NAME@", literal(definition.display_name));
    replace_all(text, "@DESCRIPTION@", literal(definition.description));
    replace_all(text, "@EXEC_START@", exec_start);
    replace_all(text, "@USER@", literal(definition.account.empty() ? "root" : definition.account));
    replace_all(text, "@INSTALL@",
                definition.start_type == ServiceStartType::demand
                    ? std::string()
                    : std::string("[Install]\nWantedBy=multi-user.target\n"));
    return text;
}

// Owns one system-bus connection for its lifetime; copying is deleted so the connection is closed
// exactly once.
class SystemdServiceManager final : public ServiceManager {
  public:
    // A failed connection throws from the constructor, so no manager exists without a bus.
    SystemdServiceManager() {
        const int result = sd_bus_open_system(&bus_);
        if (result < 0) {
            bus_ = nullptr;
            fail("Could not connect to the system bus.", -result);
        }
    }
    // Flushes queued outgoing messages before closing and dropping the connection.
    ~SystemdServiceManager() override { sd_bus_flush_close_unref(bus_); }
    SystemdServiceManager(const SystemdServiceManager&) = delete;
    SystemdServiceManager& operator=(const SystemdServiceManager&) = delete;

    // Rebuilds a definition by scanning the unit file's key=value lines, so it sees the file as
    // written, and later lines with the same key win. Description= fills display_name and User=
    // fills account, each with '%%' collapsed back to '%' to undo render_unit's escaping.
    // ExecStart is split by systemd_split_words. The start type comes from GetUnitFileState:
    // "enabled" is automatic, "static" is demand, and anything else, such as "disabled", is
    // disabled.
    std::optional<ServiceDefinition> query_definition(const std::string& name) override {
        const auto text = read_unit_file(name);
        if (!text) return std::nullopt;
        ServiceDefinition definition;
        std::istringstream lines(*text);
        for (std::string line; std::getline(lines, line);) {
            const auto equals = line.find('=');
            // Section headers like [Service] have no '=', so they are skipped along with comment
            // lines.
            if (equals == std::string::npos || line.starts_with('#')) continue;
            const std::string key = line.substr(0, equals), value = line.substr(equals + 1);
            if (key == "Description") {
                definition.display_name = value;
                replace_all(definition.display_name, "%%", "%");
            }
            if (key == "User") {
                definition.account = value;
                replace_all(definition.account, "%%", "%");
            }
            if (key == "ExecStart") definition.command = systemd_split_words(value);
        }
        const std::string file_state = call_with_name("GetUnitFileState", name, "s");
        definition.start_type = file_state == "enabled"  ? ServiceStartType::automatic
                                : file_state == "static" ? ServiceStartType::demand
                                                         : ServiceStartType::disabled;
        return definition;
    }

    ServiceStatus query_status(const std::string& name) override {
        // LoadUnit resolves the name to its object path and loads the unit if needed, so the
        // property reads below have an object to address.
        const std::string path = load_unit(name);
        // The job first: Start/StopUnit return once their job is queued, and until it runs the
        // unit's state is still the one from before (an earlier failure, say). A job that ends
        // before the state read below has changed that state already.
        const std::string job = pending_job_type(path);
        const std::string active = string_property(path, unit_interface, "ActiveState");
        const std::string sub = string_property(path, unit_interface, "SubState");
        ServiceStatus status;
        // MainPID reads as 0 when the service has no main process.
        status.main_pid = static_cast<pid_t>(service_property<std::uint32_t>(path, "MainPID", 'u'));
        const int code = service_property<std::int32_t>(path, "ExecMainCode", 'i');
        const int value = service_property<std::int32_t>(path, "ExecMainStatus", 'i');
        // ExecMainCode is a waitid-style si_code. For a normal exit (CLD_EXITED) the status is the
        // exit code, and for other codes it is 128 plus the status, so death by signal 9 reports
        // 137. A code of 0 gives 0.
        status.exit_status = code == CLD_EXITED ? value : code == 0 ? 0 : 128 + value;
        // auto-restart is the substate while systemd waits out the restart delay after the main
        // process ended.
        status.restart_pending = active == "activating" && sub == "auto-restart";
        if (job == "start" || job == "restart" || job == "try-restart" ||
            job == "reload-or-start" || job == "verify-active") {
            status.activity = ServiceActivity::starting;
        } else if (job == "stop") {
            status.activity = ServiceActivity::stopping;
        } else if (active == "active" || active == "reloading") {
            status.activity = ServiceActivity::running;
        } else if (active == "deactivating") {
            status.activity = ServiceActivity::stopping;
        } else if (active == "activating" && !status.restart_pending) {
            // Waiting to restart after a failure is a stop, not a start in progress; the flag
            // above says it will not stay stopped.
            status.activity = ServiceActivity::starting;
        } else {
            status.activity = ServiceActivity::stopped;
        }
        return status;
    }

    // The file is written and the manager reloaded before the links change, so enabling acts on
    // the new unit text, including its [Install] section.
    void create_or_update(const std::string& name, const ServiceDefinition& definition) override {
        write_unit_file(name, render_unit(definition));
        reload();
        apply_links(name, definition.start_type);
    }

    // A demand start is a unit without an [Install] section ("static"), so the section comes
    // and goes with it.
    void set_start_type(const std::string& name, ServiceStartType start_type) override {
        const auto text = read_unit_file(name);
        if (!text) fail("The service " + name + " does not exist.", ENOENT);
        // Searching for "\n[Install]" finds the header at a line start. Erasing from install + 1
        // keeps that newline and drops the section and everything after it, so
        // "...\n[Install]\nWantedBy=x\n" becomes "...\n".
        const auto install = text->find("\n[Install]");
        std::string changed = *text;
        if (start_type == ServiceStartType::demand && install != std::string::npos) {
            changed.erase(install + 1);
        } else if (start_type != ServiceStartType::demand && install == std::string::npos) {
            // Makes sure the new section header starts on its own line.
            if (!changed.empty() && !changed.ends_with('\n')) changed += '\n';
            changed += "[Install]\nWantedBy=multi-user.target\n";
        }
        // An unchanged file is neither rewritten nor reloaded, but the links are still reapplied,
        // since they may not match the file.
        if (changed != *text) {
            write_unit_file(name, changed);
            reload();
        }
        apply_links(name, start_type);
    }

  private:
    // Calls EnableUnitFiles(files, runtime = false, force = true) for automatic, or
    // DisableUnitFiles(files, runtime = false) for demand and disabled, so a demand service keeps
    // no boot link. Each step runs only if every earlier one succeeded, and the request is freed
    // on every path. Reload follows so the manager sees the new links.
    void apply_links(const std::string& name, ServiceStartType start_type) {
        Call call;
        // sd-bus takes a null-terminated string array.
        const char* files[] = {name.c_str(), nullptr};
        sd_bus_message* message = nullptr;
        const bool enable = start_type == ServiceStartType::automatic;
        int result = sd_bus_message_new_method_call(
            bus_, &message, systemd_service, systemd_path, manager_interface,
            enable ? "EnableUnitFiles" : "DisableUnitFiles");
        if (result >= 0) result = sd_bus_message_append_strv(message, const_cast<char**>(files));
        if (result >= 0) {
            result = enable ? sd_bus_message_append(message, "bb", 0, 1)
                            : sd_bus_message_append(message, "b", 0);
        }
        if (result >= 0) result = sd_bus_call(bus_, message, 0, &call.error, &call.reply);
        sd_bus_message_unref(message);
        if (result < 0)
            call.fail_with(result, (enable ? "EnableUnitFiles " : "DisableUnitFiles ") + name);
        reload();
    }

  public:
    // A service with no file in the administrator folder counts as absent and is left alone.
    // Otherwise the links go first, then the file; fsync of the folder makes the unlink durable
    // before Reload.
    void remove(const std::string& name) override {
        if (!read_unit_file(name)) return;
        apply_links(name, ServiceStartType::disabled);
        const UniqueFd folder = open_unit_folder();
        // ENOENT is tolerated, so a file that vanished after the read above is not an error.
        if (::unlinkat(folder.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
            fail("Could not remove the unit file " + name + ".", errno);
        }
        ::fsync(folder.get());
        reload();
    }

    // Refuses names without a unit file in the administrator folder. stop has no such check, so
    // any unit the manager knows can be stopped.
    void start(const std::string& name) override {
        if (!read_unit_file(name)) fail("The service " + name + " does not exist.", ENOENT);
        unit_job("StartUnit", name);
    }

    void stop(const std::string& name) override { unit_job("StopUnit", name); }

    // Runs argv as a transient service under a random name, so the program runs under systemd and
    // not as a child of this process. It calls StartTransientUnit(name, "fail", properties,
    // auxiliary units). The properties are a Description, CollectMode inactive-or-failed, and
    // ExecStart as one a(sbas) entry holding the program path, false, and the full argv.
    pid_t start_detached(const std::vector<std::string>& argv) override {
        if (argv.empty() || !argv.front().starts_with('/')) {
            fail("A detached start needs an absolute program path.", EINVAL);
        }
        unsigned char random[8];
        // Any short or failed read aborts, so a name is built only from 8 random bytes.
        if (::getrandom(random, sizeof random, 0) != sizeof random) {
            fail("Could not name a transient unit.", errno);
        }
        std::string unit = "brenmarlow-detached-";
        for (const unsigned char byte : random) {
            // High nibble first, so byte 0x3a adds "3" then "a"; 8 bytes make 16 hex digits.
            unit += "0123456789abcdef"[byte >> 4];
            unit += "0123456789abcdef"[byte & 15];
        }
        unit += ".service";
        std::vector<char*> words;
        // The pointers borrow argv's strings, which outlive the message build; the trailing null
        // ends the array for append_strv.
        for (const std::string& word : argv) words.push_back(const_cast<char*>(word.c_str()));
        words.push_back(nullptr);

        Call call;
        sd_bus_message* message = nullptr;
        int result = sd_bus_message_new_method_call(bus_, &message, systemd_service, systemd_path,
                                                    manager_interface, "StartTransientUnit");
        if (result >= 0) result = sd_bus_message_append(message, "ss", unit.c_str(), "fail");
        if (result >= 0) result = sd_bus_message_open_container(message, 'a', "(sv)");
        if (result >= 0) {
            result = sd_bus_message_append(message, "(sv)", "Description", "s",
                                           "Brenmarlow detached program");
        }
        if (result >= 0) {
            result =
                sd_bus_message_append(message, "(sv)", "CollectMode", "s", "inactive-or-failed");
        }
        // ExecStart nests four more containers inside the property array: the (sv) struct, the
        // variant, the command array and one (sbas) command.
        if (result >= 0) result = sd_bus_message_open_container(message, 'r', "sv");
        if (result >= 0) result = sd_bus_message_append(message, "s", "ExecStart");
        if (result >= 0) result = sd_bus_message_open_container(message, 'v', "a(sbas)");
        if (result >= 0) result = sd_bus_message_open_container(message, 'a', "(sbas)");
        if (result >= 0) result = sd_bus_message_open_container(message, 'r', "sbas");
        if (result >= 0) result = sd_bus_message_append(message, "sb", argv.front().c_str(), 0);
        if (result >= 0) result = sd_bus_message_append_strv(message, words.data());
        // Closes the five open containers innermost first: the command struct, the command array,
        // the variant, the property struct, then the property array.
        for (int level = 0; level < 5 && result >= 0; ++level) {
            result = sd_bus_message_close_container(message);
        }
        // The auxiliary-units argument is an empty array, written as count 0.
        if (result >= 0) result = sd_bus_message_append(message, "a(sa(sv))", 0);
        if (result >= 0) result = sd_bus_call(bus_, message, 0, &call.error, &call.reply);
        sd_bus_message_unref(message);
        if (result < 0) call.fail_with(result, "StartTransientUnit " + unit);
        return 0;
    }

  private:
    // Asks the manager for its UnitPath list and takes the first absolute entry ending in
    // /etc/systemd/system. If no entry qualifies, it throws ENOENT.
    std::filesystem::path unit_folder() {
        Call call;
        char** paths = nullptr;
        const int result =
            sd_bus_get_property_strv(bus_, systemd_service, systemd_path, manager_interface,
                                     "UnitPath", &call.error, &paths);
        if (result < 0) call.fail_with(result, "UnitPath");
        std::optional<std::filesystem::path> chosen;
        // The loop keeps going after a match so that every entry is freed.
        for (char** entry = paths; entry != nullptr && *entry != nullptr; ++entry) {
            const std::string_view path(*entry);
            if (!chosen && path.starts_with('/') && path.ends_with("/etc/systemd/system")) {
                chosen = std::filesystem::path(path);
            }
            std::free(*entry);
        }
        std::free(paths);
        if (!chosen) fail("systemd has no /etc/systemd/system unit folder.", ENOENT);
        return *chosen;
    }

    // O_NOFOLLOW refuses a symbolic link as the final component. The folder is looked up and
    // reopened for each file step.
    UniqueFd open_unit_folder() {
        const auto folder = unit_folder();
        UniqueFd descriptor(::open(folder.c_str(), O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!descriptor) fail("Could not open the unit folder " + folder.string() + ".", errno);
        return descriptor;
    }

    // Reads relative to the folder descriptor, and callers treat an empty result as the service
    // not existing. A std::system_error is rethrown as a ServiceManagerError with the same code.
    std::optional<std::string> read_unit_file(const std::string& name) {
        const UniqueFd folder = open_unit_folder();
        try {
            return read_file_at(folder.get(), name);
        } catch (const std::system_error& failure) {
            fail("Could not read the unit file " + name + ".", failure.code().value());
        }
    }

    // Replaced whole, durably: systemd never reads half a unit.
    void write_unit_file(const std::string& name, const std::string& text) {
        const UniqueFd folder = open_unit_folder();
        try {
            // Mode 0644 leaves the unit readable by all and writable only by its owner.
            replace_file_at(folder.get(), name, text, 0644);
        } catch (const std::system_error& failure) {
            fail("Could not write the unit file " + name + ".", failure.code().value());
        }
    }

    // Reload makes the manager reread unit files and links; changes on disk stay unseen until
    // then.
    void reload() {
        Call call;
        const int result =
            sd_bus_call_method(bus_, systemd_service, systemd_path, manager_interface, "Reload",
                               &call.error, &call.reply, "");
        if (result < 0) call.fail_with(result, "Reload");
    }

    // Mode "replace" lets the new job replace a conflicting queued one, such as a stop queued
    // while a start is pending.
    void unit_job(const char* method, const std::string& name) {
        Call call;
        const int result =
            sd_bus_call_method(bus_, systemd_service, systemd_path, manager_interface, method,
                               &call.error, &call.reply, "ss", name.c_str(), "replace");
        if (result < 0) call.fail_with(result, std::string(method) + " " + name);
    }

    std::string load_unit(const std::string& name) { return call_with_name("LoadUnit", name, "o"); }

    // A manager method that takes the unit's name and answers one text (`type` "s" or "o").
    std::string call_with_name(const char* method, const std::string& name, const char* type) {
        Call call;
        const int result =
            sd_bus_call_method(bus_, systemd_service, systemd_path, manager_interface, method,
                               &call.error, &call.reply, "s", name.c_str());
        if (result < 0) call.fail_with(result, std::string(method) + " " + name);
        const char* text = nullptr;
        // The text points into the reply, so it is copied into the returned string before the Call
        // frees the reply.
        if (sd_bus_message_read(call.reply, type, &text) < 0 || text == nullptr) {
            fail("systemd " + std::string(method) + " " + name + " gave no answer.", EBADMSG);
        }
        return text;
    }

    // The type of the unit's queued job ("start", "stop", ...), empty when it has none. A job
    // gone between the two reads is none.
    std::string pending_job_type(const std::string& unit_path) {
        Call call;
        int result = sd_bus_get_property(bus_, systemd_service, unit_path.c_str(), unit_interface,
                                         "Job", &call.error, &call.reply, "(uo)");
        if (result < 0) call.fail_with(result, "Job");
        std::uint32_t id = 0;
        const char* job_path = nullptr;
        if (sd_bus_message_read(call.reply, "(uo)", &id, &job_path) < 0 || job_path == nullptr) {
            fail("systemd gave no Job answer.", EBADMSG);
        }
        // A job id of 0 means no job is queued.
        if (id == 0) return {};
        Call type_call;
        char* type = nullptr;
        result = sd_bus_get_property_string(bus_, systemd_service, job_path, job_interface,
                                            "JobType", &type_call.error, &type);
        if (result < 0) return {};
        std::string text = type != nullptr ? type : "";
        std::free(type);
        return text;
    }

    // Copies the allocated string and frees it; a null value yields empty text.
    std::string string_property(const std::string& path, const char* interface, const char* name) {
        Call call;
        char* value = nullptr;
        const int result = sd_bus_get_property_string(bus_, systemd_service, path.c_str(),
                                                      interface, name, &call.error, &value);
        if (result < 0) call.fail_with(result, name);
        std::string text = value != nullptr ? value : "";
        std::free(value);
        return text;
    }

    // A Service property of D-Bus type `type` ('u' or 'i').
    template <typename Value>
    Value service_property(const std::string& path, const char* name, char type) {
        Call call;
        Value value = 0;
        const int result =
            sd_bus_get_property_trivial(bus_, systemd_service, path.c_str(), service_interface,
                                        name, &call.error, type, &value);
        if (result < 0) call.fail_with(result, name);
        return value;
    }

    sd_bus* bus_ = nullptr;
};

}  // namespace

// The constructor connects at once, so this throws ServiceManagerError when the system bus is
// unreachable.
std::unique_ptr<ServiceManager> make_systemd_service_manager() {
    return std::make_unique<SystemdServiceManager>();
}

}  // namespace brenmarlow::platform
