// The account-service double as a program, for end-to-end runs of the programs that call it:
// it prints "ready port=<port> ca=<CA file> config=<settings file aimed at it>", then reads one
// command a line from standard input until EOF:
//   fault <path> <kind> [number]   kind: status, sent-with-status, tampered-tag, other-request-id,
//                                  extra-member, missing-member, type-with-parameter,
//                                  type-other-case, type-absent, type-of-size, gzip, raw-body,
//                                  redirect, delay, trickle, close-mid-body, hold (number: status,
//                                  bytes or milliseconds)
//   certificate none|other-ca|other-name|expired
//   release
// Each command is answered by "ok" or "error <reason>" on standard output. "/api/v1/echo"
// answers with the request's inner JSON as data. Logs go to standard error.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include "tests/support/account_service_double.h"

namespace {

using brenmarlow::test_support::AccountServiceDouble;
using brenmarlow::test_support::CertificateFault;
using brenmarlow::test_support::ServiceFault;
using Kind = ServiceFault::Kind;

// Maps the command's kind word to a fault kind by exact match, so an unknown word or a different
// spelling or case gets an error reply.
const std::map<std::string, Kind> fault_kinds = {
    {"status", Kind::status},
    {"sent-with-status", Kind::sent_with_status},
    {"tampered-tag", Kind::tampered_tag},
    {"other-request-id", Kind::other_request_id},
    {"extra-member", Kind::extra_member},
    {"missing-member", Kind::missing_member},
    {"type-with-parameter", Kind::type_with_parameter},
    {"type-other-case", Kind::type_other_case},
    {"type-absent", Kind::type_absent},
    {"type-of-size", Kind::type_of_size},
    {"gzip", Kind::gzip},
    {"raw-body", Kind::raw_body},
    {"redirect", Kind::redirect},
    {"delay", Kind::delay},
    {"trickle", Kind::trickle},
    {"close-mid-body", Kind::close_mid_body},
    {"hold", Kind::hold},
};

// The word after "certificate" is looked up here; "none" selects CertificateFault::none.
const std::map<std::string, CertificateFault> certificate_faults = {
    {"none", CertificateFault::none},
    {"other-ca", CertificateFault::other_ca},
    {"other-name", CertificateFault::other_name},
    {"expired", CertificateFault::expired},
};

// Splits the line at whitespace and turns it into one reply line for standard output. Words beyond
// those a verb reads are ignored, and an empty or unknown verb gives "error unknown command".
std::string run_command(AccountServiceDouble& service, const std::string& line) {
    std::istringstream words(line);
    std::string verb;
    words >> verb;
    if (verb == "release") {
        service.release();
        return "ok";
    }
    if (verb == "certificate") {
        std::string name;
        words >> name;
        const auto found = certificate_faults.find(name);
        if (found == certificate_faults.end()) {
            return "error unknown certificate fault";
        }
        service.set_certificate_fault(found->second);
        return "ok";
    }
    if (verb == "fault") {
        std::string path;
        std::string kind;
        words >> path >> kind;
        const auto found = fault_kinds.find(kind);
        // The empty check must come before front(), which may not be called on an empty string.
        if (path.empty() || path.front() != '/' || found == fault_kinds.end()) {
            return "error usage: fault <path> <kind> [number]";
        }
        // Stays 0 when the number is left out or does not parse, because a failed extraction into
        // a long stores 0.
        long number = 0;
        words >> number;
        ServiceFault fault;
        fault.kind = found->second;
        // One number fills status, size and interval alike. For example, "fault /api/v1/echo delay
        // 250" sets status 250, size 250 and interval 250 ms. A negative number gives size 0 but
        // keeps its sign in status and interval.
        fault.status = static_cast<int>(number);
        fault.size = number > 0 ? static_cast<std::size_t>(number) : 0;
        fault.interval = std::chrono::milliseconds(number);
        service.add_fault(path, fault);
        return "ok";
    }
    return "error unknown command";
}

}  // namespace

int main() {
    try {
        AccountServiceDouble service;
        // Logs go to standard error, so standard output carries only the ready line and the
        // command replies.
        service.set_log([](std::string_view line) { std::cerr << line << '\n'; });
        // Echo answers 200 with the request's own inner JSON as its data, stamped with the current
        // time.
        service.handle("/api/v1/echo", [](const brenmarlow::test_support::ServiceRequest& request) {
            return brenmarlow::test_support::HandlerResult{
                200, brenmarlow::test_support::ok_answer(request, std::time(nullptr),
                                                         request.inner_json)};
        });
        // Uses TMPDIR when it is set and not empty, and falls back to /tmp otherwise.
        const char* base = std::getenv("TMPDIR");
        std::string folder = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                             "/account-service-double.XXXXXX";
        // mkdtemp rewrites the XXXXXX in place inside the string's buffer, so afterwards folder
        // names the directory that was created.
        if (::mkdtemp(folder.data()) == nullptr) {
            std::cerr << "could not create a folder for the CA and settings files\n";
            return 1;
        }
        const std::string ca_file = folder + "/ca.pem";
        const std::string config_file = folder + "/release.conf";
        // The CA file is written first, because the settings text refers to it by path.
        std::ofstream(ca_file) << service.ca_pem();
        std::ofstream(config_file) << service.settings_text(ca_file);
        ::chmod(config_file.c_str(), 0600);
        // std::endl flushes, so a caller reading through a pipe sees the ready line at once and
        // can start sending commands.
        std::cout << "ready port=" << service.port() << " ca=" << ca_file
                  << " config=" << config_file << std::endl;
        std::string line;
        while (std::getline(std::cin, line)) {
            // Blank lines are skipped and get no reply.
            if (!line.empty()) {
                std::cout << run_command(service, line) << std::endl;
            }
        }
        // Runs once standard input reaches EOF. Both files are removed before rmdir, because rmdir
        // only deletes an empty directory.
        std::remove(config_file.c_str());
        std::remove(ca_file.c_str());
        ::rmdir(folder.c_str());
        return 0;
    } catch (const std::exception& error) {
        // Any exception from setting up or running the double is reported here, and the program
        // exits with 1.
        std::cerr << "account service double failed: " << error.what() << '\n';
        return 1;
    }
}
