/*
 * Tests the relay's control bundle feature: packing a stored ZIP that holds the client config, the
 * relay token, the transport secret and a README; parsing HTTP request heads; and serving that ZIP
 * on the relay's own TCP port under a path that embeds a download token. Small helpers build the
 * options, run shell tools, read little-endian ZIP fields and swap raw bytes with a live relay.
 * The BundleDownload fixture writes the token file before it starts the relay. The lifetime tests
 * build RelayServer::Impl directly, so they can call authorization at chosen instants and shift
 * started_at before run().
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "protocol/crypto/encoding.h"
#include "server/control_bundle.h"
#include "server/core/relay_counters.h"
#include "server/core/relay_impl.h"
#include "server/core/relay_lifecycle.h"
#include "server/lan/front_ends.h"
#include "tests/server/relay_peer.h"
#include "tests/server/relay_test_support.h"
#include "tests/support/temporary_directory.h"

namespace brenmarlow::server {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::RunningRelay;

// Sixty-four identical characters; the refusal cases change one character or the length of this
// token inside kBundlePath to show the path must match exactly.
const std::string kDownloadToken(64, 'a');
const std::string kBundlePath = "/brenmarlow/control/" + kDownloadToken + ".zip";

// Truncates and rewrites in binary mode with no newline added, so tests can replace the token
// file's contents in place while the relay keeps running.
void write_file(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Both the running relay and the tests that rebuild the expected ZIP take their options from here,
// so both sides pack the same inputs. The bundle endpoint is the address written into the bundle's
// files, not the loopback address the relay listens on.
ServerOptions bundle_options(const fs::path& token_file) {
    ServerOptions options = testing::loopback_relay_options();
    options.token = "relay-token-T";
    options.transport_encryption = net::TransportEncryptionMode::optional;
    options.transport_secret = "transport-secret-S";
    options.control_bundle_endpoint = protocol::Endpoint{"192.168.1.20", 38580};
    options.control_bundle_download_token = kDownloadToken;
    options.control_bundle_download_token_file = token_file.string();
    return options;
}

// Returns only the command's standard output; the exit status from pclose is discarded, so callers
// judge success by the text alone. It throws only when popen itself fails.
std::string run_command(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("popen failed");
    char buffer[4096];
    std::size_t count = 0;
    while ((count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, count);
    ::pclose(pipe);
    return output;
}

// Reads ZIP fields, which are little-endian: bytes 50 4b 03 04 give 0x04034b50.
std::uint32_t u32_at(const protocol::Bytes& bytes, std::size_t offset) {
    return static_cast<std::uint32_t>(bytes[offset]) |
           static_cast<std::uint32_t>(bytes[offset + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[offset + 2]) << 16 |
           static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}
std::uint16_t u16_at(const protocol::Bytes& bytes, std::size_t offset) {
    return static_cast<std::uint16_t>(bytes[offset] | bytes[offset + 1] << 8);
}

// Sends raw bytes and collects everything until the relay closes the connection.
std::string http_exchange(std::uint16_t port, const std::string& request) {
    net::TcpSocket socket = net::TcpSocket::connect("127.0.0.1", port, 2000);
    net::send_all(socket, reinterpret_cast<const std::uint8_t*>(request.data()), request.size(),
                  net::deadline_after_ms(2000));
    std::string response;
    // A ten-second cap on the whole read, with 100 ms polls so the deadline is rechecked even when
    // no data arrives; a recv result of 0 (peer closed) or below (error) ends the loop early.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd entry{socket.native_handle(), POLLIN, 0};
        if (::poll(&entry, 1, 100) <= 0) continue;
        char buffer[4096];
        const ssize_t count = ::recv(socket.native_handle(), buffer, sizeof buffer, 0);
        if (count <= 0) break;
        response.append(buffer, static_cast<std::size_t>(count));
    }
    return response;
}

// When the response has no CRLF, find returns npos and the whole response comes back, so an empty
// reply yields an empty string and the comparison fails instead of throwing.
std::string status_line(const std::string& response) {
    return response.substr(0, response.find("\r\n"));
}

// Builds a request line followed at once by the blank line, with no headers at all; callers pass
// other version strings to test the version checks.
std::string get(std::string_view target, std::string_view version = "HTTP/1.1") {
    return "GET " + std::string(target) + " " + std::string(version) + "\r\n\r\n";
}

// "123456789" giving 0xCBF43926 is the standard CRC-32 check value, and empty input must give 0.
TEST(ControlBundleZip, Crc32MatchesTheZipCheckValue) {
    EXPECT_EQ(zip_crc32(protocol::as_bytes("abc")), 0x352441C2u);
    EXPECT_EQ(zip_crc32(protocol::as_bytes("123456789")), 0xCBF43926u);
    EXPECT_EQ(zip_crc32({}), 0u);
}

// The bundle is written to disk and checked with the external unzip tool: -t verifies it, -Z1
// lists names in stored order and -p prints one entry's contents.
TEST(ControlBundleZip, BundleExtractsWithUnzipAndHoldsTheFourFiles) {
    test_support::TemporaryDirectory dir;
    const protocol::Bytes zip = build_control_bundle(bundle_options(dir.folder() / "t"));
    const fs::path file = dir.folder() / "bundle.zip";
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(zip.data()), static_cast<std::streamsize>(zip.size()));

    // unzip checks every entry's CRC and sizes against the central directory.
    EXPECT_NE(run_command("unzip -t " + file.string() + " 2>&1").find("No errors detected"),
              std::string::npos);
    // The listing must show exactly these four names in this order, each on its own line.
    EXPECT_EQ(run_command("unzip -Z1 " + file.string()),
              "client.public.conf\nserver.token\ntransport.secret\nREADME.txt\n");
    const auto entry = [&](const std::string& name) {
        return run_command("unzip -p " + file.string() + " " + name);
    };
    // The config points at the token and the secret by file name inside the bundle instead of
    // holding them inline.
    EXPECT_EQ(entry("client.public.conf"),
              "server=192.168.1.20:38580\ntoken_file=server.token\ntransport_encryption=optional\n"
              "transport_secret_file=transport.secret\nreconnect_attempts=3\n"
              "reconnect_delay_ms=1000\n");
    EXPECT_EQ(entry("server.token"), "relay-token-T\n");
    EXPECT_EQ(entry("transport.secret"), "transport-secret-S\n");
    const std::string readme = entry("README.txt");
    EXPECT_TRUE(readme.starts_with("Brenmarlow Control connection bundle\n\n"));
    EXPECT_NE(readme.find("3. Set Server to 192.168.1.20:38580. You can also view"),
              std::string::npos);
    EXPECT_NE(readme.find("5. Set Encryption to optional.\n"), std::string::npos);
    EXPECT_NE(readme.find("\n\nServer: 192.168.1.20:38580\n\nSECURITY:"), std::string::npos);
    EXPECT_TRUE(readme.ends_with("reinstalled or upgraded.\n"));
}

TEST(ControlBundleZip, RecordsFollowTheStoredLayout) {
    std::vector<ZipEntry> entries(2);
    entries[0].name = "a.txt";
    entries[0].data = {'a', 'b', 'c'};
    entries[1].name = "b";
    const protocol::Bytes zip = write_stored_zip(std::move(entries));

    // Each local record is a 30-byte header plus name plus data: "a.txt" with "abc" is 30+5+3=38
    // and "b" is 30+1=31, 69 bytes in all.
    const std::size_t local_bytes = (30 + 5 + 3) + (30 + 1);
    // Central headers are 46 bytes plus the name with no data: 51+47=98; the 22-byte end record
    // brings the total to 189.
    const std::size_t directory_bytes = (46 + 5) + (46 + 1);
    ASSERT_EQ(zip.size(), local_bytes + directory_bytes + 22);
    // First local header: version 20, UTF-8 names, stored, time and date 0, CRC of "abc".
    EXPECT_EQ(u32_at(zip, 0), 0x04034b50u);
    // Offset 4 is the version needed, 6 the flags (0x0800 is the UTF-8 name bit), 8 the method (0
    // is stored), 10 the time and date read as one u32, 14 the CRC and 18 the compressed size.
    EXPECT_EQ(u16_at(zip, 4), 20);
    EXPECT_EQ(u16_at(zip, 6), 0x0800);
    EXPECT_EQ(u16_at(zip, 8), 0);
    EXPECT_EQ(u32_at(zip, 10), 0u);
    EXPECT_EQ(u32_at(zip, 14), 0x352441C2u);
    EXPECT_EQ(u32_at(zip, 18), 3u);
    // Second central header points at the second local header and carries mode 0600.
    const std::size_t second_central = local_bytes + 46 + 5;
    EXPECT_EQ(u32_at(zip, second_central), 0x02014b50u);
    // Version made by 0x0314: high byte 3 marks Unix attributes, low byte 0x14 is version 2.0.
    EXPECT_EQ(u16_at(zip, second_central + 4), 0x0314);
    // The high 16 bits of the external attributes hold the Unix mode; 0x0180 is octal 0600.
    EXPECT_EQ(u32_at(zip, second_central + 38), 0x01800000u);
    // The second local header begins right after the first local record, at offset 38.
    EXPECT_EQ(u32_at(zip, second_central + 42), 30u + 5 + 3);
    // End record: two entries, directory size and offset.
    const std::size_t end = zip.size() - 22;
    EXPECT_EQ(u32_at(zip, end), 0x06054b50u);
    // Offsets 8 and 10 are the entry count on this disk and the total entry count; 12 is the
    // directory size (98) and 16 its offset (69).
    EXPECT_EQ(u16_at(zip, end + 8), 2);
    EXPECT_EQ(u16_at(zip, end + 10), 2);
    EXPECT_EQ(u32_at(zip, end + 12), directory_bytes);
    EXPECT_EQ(u32_at(zip, end + 16), local_bytes);
}

// An empty list and 65536 entries, one more than a 16-bit count can hold, must throw
// invalid_argument.
TEST(ControlBundleZip, RefusesInvalidEntryLists) {
    EXPECT_THROW(write_stored_zip({}), std::invalid_argument);
    EXPECT_THROW(write_stored_zip(std::vector<ZipEntry>(65536, ZipEntry{"n", {}, 0, 0})),
                 std::invalid_argument);
    std::vector<ZipEntry> unnamed(1);
    // A nameless entry must throw length_error with exactly this message; no throw triggers
    // ADD_FAILURE, and any other exception type escapes and fails the test.
    try {
        write_stored_zip(std::move(unnamed));
        ADD_FAILURE() << "an entry without a name was packed";
    } catch (const std::length_error& error) {
        EXPECT_STREQ(error.what(), "Control bundle ZIP entry is too large.");
    }
    // A default-constructed ServerOptions must be refused when building a bundle.
    ServerOptions no_endpoint;
    EXPECT_THROW(build_control_bundle(no_endpoint), std::invalid_argument);
}

TEST(ControlBundleHttp, RequestHeadParser) {
    struct Case {
        std::string head;
        std::string error;  // empty: accepted
    };
    const std::string line = "GET /x HTTP/1.1\r\n";
    // Each case must either parse, with method GET, or throw invalid_argument with the exact
    // message. The cases show that UTF-8 bytes in values pass while 0x01 and 0x7f fail, that
    // Content-Length must be exactly 0 ("+0", empty and overflowing all fail), that header names
    // match case-insensitively, and that a lowercase method or one of 17 letters is refused.
    const std::vector<Case> cases{
        {line + "\r\n", ""},
        {"GET /x HTTP/1.0\r\nHost: a\r\nContent-Length: 0\r\n\r\n", ""},
        {"GET /x?q=1 HTTP/1.1\r\nX-A: \xC3\xA9\r\n\r\n", ""},
        {"GET /x HTTP/1.1\r\n", "Malformed HTTP request headers."},
        {"GET /x HTTP/1.1\r\nA: \x01\r\n\r\n", "Malformed HTTP request characters."},
        {"GET /x HTTP/1.1\r\nA: \x7f\r\n\r\n", "Malformed HTTP request characters."},
        {"GET  /x HTTP/1.1\r\n\r\n", "Malformed HTTP request line."},
        {"GET /x HTTP/1.1 \r\n\r\n", "Malformed HTTP request line."},
        {"GE /x HTTP/1.1\r\n\r\n", "Malformed HTTP request line."},
        {"GETGETGETGETGETGE /x HTTP/1.1\r\n\r\n", "Malformed HTTP request line."},
        {"Get /x HTTP/1.1\r\n\r\n", "Malformed HTTP request method."},
        {"GET x HTTP/1.1\r\n\r\n", "Unsupported HTTP request line."},
        {"GET /x HTTP/2.0\r\n\r\n", "Unsupported HTTP request line."},
        {line + " Folded: a\r\n\r\n", "Malformed HTTP request header."},
        {line + "NoColon\r\n\r\n", "Malformed HTTP request header."},
        {line + ": empty-name\r\n\r\n", "Malformed HTTP request header."},
        {line + "Bad Name: a\r\n\r\n", "Malformed HTTP request header."},
        {line + "Content-Length: 5\r\n\r\n", "HTTP request bodies are not allowed."},
        {line + "Content-Length: +0\r\n\r\n", "HTTP request bodies are not allowed."},
        {line + "Content-Length:\r\n\r\n", "HTTP request bodies are not allowed."},
        {line + "Content-Length: 99999999999999999999\r\n\r\n",
         "HTTP request bodies are not allowed."},
        {line + "Content-Length: 0\r\ncontent-length: 0\r\n\r\n",
         "Duplicate HTTP Content-Length is not allowed."},
        {line + "TRANSFER-ENCODING: identity\r\n\r\n",
         "HTTP transfer or range requests are not allowed."},
        {line + "Range: bytes=0-1\r\n\r\n", "HTTP transfer or range requests are not allowed."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.head);
        try {
            HttpRequestHead head = parse_http_request(c.head);
            EXPECT_EQ(c.error, "");
            EXPECT_EQ(head.method, "GET");
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(error.what(), c.error);
        }
    }
    // The target is kept verbatim, with its percent escape and query intact.
    EXPECT_EQ(parse_http_request("GET /a%20b?c HTTP/1.1\r\n\r\n").target, "/a%20b?c");
}

// This check sorts a connection's leading bytes into HTTP or relay frames: an uppercase method
// followed by a space, or four uppercase letters, counts as HTTP, while "BMP1", lowercase text, an
// inner space or a tab do not.
TEST(ControlBundleHttp, MethodPrefixTellsHttpFromRelayFrames) {
    const auto prefix = [](std::string_view text) {
        return is_http_method_prefix(protocol::as_bytes(text));
    };
    EXPECT_TRUE(prefix("GET "));
    EXPECT_TRUE(prefix("POST"));
    EXPECT_FALSE(prefix("BMP1"));
    EXPECT_FALSE(prefix("get "));
    EXPECT_FALSE(prefix("GE T"));
    EXPECT_FALSE(prefix("GET\t"));
}

// Member order matters: dir_ is built before token_file_, whose initializer uses it, and relay_ is
// destroyed first, so the relay stops before the directory goes away.
class BundleDownload : public ::testing::Test {
  protected:
    BundleDownload() : token_file_(dir_.folder() / "bundle.token") {
        // The trailing newline is accepted, since whitespace around the token is trimmed (see the
        // token-file test).
        write_file(token_file_, kDownloadToken + "\n");
        relay_ = std::make_unique<RunningRelay>(bundle_options(token_file_));
    }

    std::string request(const std::string& text) { return http_exchange(relay_->port(), text); }

    test_support::TemporaryDirectory dir_;
    fs::path token_file_;
    std::unique_ptr<RunningRelay> relay_;
};

// The whole reply must match byte for byte: the fixed head plus a ZIP rebuilt from the same
// options, so building the bundle must give identical bytes on every call.
TEST_F(BundleDownload, RightPathGetsTheZipAndIsLoggedWithThePeer) {
    const std::string response = request(get(kBundlePath));
    const protocol::Bytes zip = build_control_bundle(bundle_options(token_file_));
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(zip.size()) +
        "\r\nCache-Control: no-store, no-cache, must-revalidate\r\nPragma: no-cache\r\n"
        "X-Content-Type-Options: nosniff\r\nConnection: close\r\nContent-Type: application/zip\r\n"
        "Content-Disposition: attachment; filename=\"Brenmarlow-Control-Connection.zip\"\r\n\r\n";
    EXPECT_EQ(response, head + std::string(protocol::as_text(zip)));
    EXPECT_TRUE(eventually(
        [&] { return relay_->log_contains("control bundle download completed peer=127.0.0.1:"); }));

    // An HTTP/1.0 request is still answered with an HTTP/1.1 status line.
    EXPECT_EQ(status_line(request(get(kBundlePath, "HTTP/1.0"))), "HTTP/1.1 200 OK");
}

TEST_F(BundleDownload, RefusalsAnswerWithTheirStatus) {
    std::string upper = kBundlePath;
    // Index size-6 is the second-to-last token character, just before ".zip"; making it uppercase
    // shows the token comparison is case-sensitive.
    upper[upper.size() - 6] = 'A';
    struct Case {
        std::string request;
        std::string status;
    };
    const std::vector<Case> cases{
        {get("/brenmarlow/control/" + std::string(64, 'b') + ".zip"), "HTTP/1.1 404 Not Found"},
        {get(upper), "HTTP/1.1 404 Not Found"},
        {get(kBundlePath + "?x=1"), "HTTP/1.1 404 Not Found"},
        {get(kBundlePath.substr(0, kBundlePath.size() - 1)), "HTTP/1.1 404 Not Found"},
        {"HEAD " + kBundlePath + " HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
        {get(kBundlePath, "HTTP/2.0"), "HTTP/1.1 400 Bad Request"},
        {"GET " + kBundlePath + " HTTP/1.1\r\nRange: bytes=0-9\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
    };
    // Every refusal must carry Content-Length: 0 and end at the blank line, so no body follows.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        const std::string response = request(c.request);
        EXPECT_EQ(status_line(response), c.status);
        EXPECT_NE(response.find("Content-Length: 0\r\n"), std::string::npos);
        EXPECT_TRUE(response.ends_with("\r\n\r\n"));
    }
    // A POST to another path must still advertise GET in an Allow header.
    EXPECT_NE(request("POST / HTTP/1.1\r\n\r\n").find("\r\nAllow: GET\r\n"), std::string::npos);
}

TEST_F(BundleDownload, HeadLimitIs8192BytesIncludingTheBlankLine) {
    // Inserts a filler header before the final CRLF; the 5 covers "X: " and "\r\n". The base
    // request is 4+88+13=105 bytes, so 8192 needs 8082 filler bytes.
    const auto head_of_size = [&](std::size_t size) {
        std::string head = get(kBundlePath);
        head.insert(head.size() - 2, "X: " + std::string(size - head.size() - 5, 'p') + "\r\n");
        EXPECT_EQ(head.size(), size);
        return head;
    };
    EXPECT_EQ(status_line(request(head_of_size(8192))), "HTTP/1.1 200 OK");
    // One byte over the limit turns the same request into 400.
    EXPECT_EQ(status_line(request(head_of_size(8193))), "HTTP/1.1 400 Bad Request");
}

// The token file is checked again on each request, with no restart: other contents, a missing file
// or a symlink to a file holding the right token all give 404.
TEST_F(BundleDownload, ChangedMissingOrLinkedTokenFileRevokesTheLink) {
    write_file(token_file_, std::string(64, 'c'));
    EXPECT_EQ(status_line(request(get(kBundlePath))), "HTTP/1.1 404 Not Found");

    const fs::path real = dir_.folder() / "real.token";
    write_file(real, kDownloadToken);
    fs::remove(token_file_);
    EXPECT_EQ(status_line(request(get(kBundlePath))), "HTTP/1.1 404 Not Found");
    fs::create_symlink(real, token_file_);
    EXPECT_EQ(status_line(request(get(kBundlePath))), "HTTP/1.1 404 Not Found");

    fs::remove(token_file_);
    // A regular file with a leading space and a trailing CRLF is accepted again, so surrounding
    // whitespace is trimmed.
    write_file(token_file_, " " + kDownloadToken + "\r\n");
    EXPECT_EQ(status_line(request(get(kBundlePath))), "HTTP/1.1 200 OK");
}

// A relay-protocol host registering on the same port shows the HTTP front end does not take over
// ordinary relay connections.
TEST_F(BundleDownload, RelayPeerOnTheSamePortStillRegisters) {
    testing::RelayPeer peer(relay_->port());
    testing::PeerRegistration registration;
    registration.device = "host-on-bundle-port";
    registration.token = "relay-token-T";
    peer.register_as(registration);
    EXPECT_TRUE(eventually(
        [&] { return relay_->log_contains("registered role=host device=host-on-bundle-port"); }));
    // A request line in lower case is no HTTP and goes to the relay protocol.
    EXPECT_EQ(request("get " + kBundlePath + " HTTP/1.1\r\n\r\n").find("HTTP/1.1"),
              std::string::npos);
}

// Authorization at 59 s passes and at 60 s fails, so the link expires at exactly the TTL, with the
// boundary excluded.
TEST(ControlBundleLifetime, DownloadEndsWhenTheLifetimeRunsOut) {
    test_support::TemporaryDirectory dir;
    const fs::path token_file = dir.folder() / "bundle.token";
    write_file(token_file, kDownloadToken);
    ServerOptions options = bundle_options(token_file);
    options.control_bundle_download_ttl_seconds = 60;
    testing::SharedLogBuffer log_buffer;
    std::ostream log(&log_buffer);
    RelayServer::Impl relay(options, log, log);
    const auto start = relay.counters->started_at;
    auto authorize_at = [&](std::chrono::seconds after) {
        return authorize_control_bundle_request(*relay.front_ends, *relay.counters, relay.options,
                                                kBundlePath, start + after);
    };
    EXPECT_TRUE(authorize_at(std::chrono::seconds(59)));
    EXPECT_FALSE(authorize_at(std::chrono::seconds(60)));

    // Served over the relay port: a relay constructed long enough ago refuses the path.
    relay.counters->started_at -= std::chrono::seconds(61);
    std::thread runner([&] { relay.run(); });
    // run() sets the listener on its own thread, so the test waits for it under listener_mutex and
    // reads the port under the same lock.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(relay.lifecycle->listener_mutex);
        return relay.lifecycle->listener != nullptr;
    }));
    std::uint16_t port = 0;
    {
        std::lock_guard lock(relay.lifecycle->listener_mutex);
        port = relay.lifecycle->listener->port();
    }
    EXPECT_EQ(status_line(http_exchange(port, get(kBundlePath))), "HTTP/1.1 404 Not Found");
    // stop() must come before join(), or run() would keep the thread blocked.
    relay.stop();
    runner.join();
}

// Without a download token, no path or ZIP is prepared, and the path that an empty token would
// form is refused.
TEST(ControlBundleLifetime, NoDownloadTokenMeansNoBundle) {
    testing::SharedLogBuffer log_buffer;
    std::ostream log(&log_buffer);
    RelayServer::Impl relay(testing::loopback_relay_options(), log, log);
    EXPECT_TRUE(relay.front_ends->control_bundle_path.empty());
    EXPECT_TRUE(relay.front_ends->control_bundle_zip.empty());
    EXPECT_FALSE(authorize_control_bundle_request(*relay.front_ends, *relay.counters, relay.options,
                                                  "/brenmarlow/control/.zip",
                                                  std::chrono::steady_clock::now()));
}

}  // namespace
}  // namespace brenmarlow::server
