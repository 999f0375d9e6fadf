/*
 * Wraps one SQLite connection for the local account service: opening a file or in-memory database,
 * creating the schema, running parameterized statements and scoped transactions. open_file creates
 * the file owner-only before SQLite opens it, runs a quick integrity check, then creates the
 * tables; any DatabaseError there is rethrown as a damaged-file error naming the path. query binds
 * SqlValue parameters by position and returns each row as SqlValues converted from SQLite column
 * types. Transaction begins an immediate write transaction and rolls back on destruction unless
 * commit finished. A moved-from object holds a null connection, so its destructor closes nothing.
 */
#include "local_account/account_database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace brenmarlow::local_account {
namespace {

// Every table the service keeps. Tokens, pending handles and pairing codes are stored as their
// SHA-256 only, passwords as a memory-hard hash.
constexpr const char* schema = R"sql(
CREATE TABLE IF NOT EXISTS settings (name TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS accounts (
  account_id TEXT PRIMARY KEY, username TEXT NOT NULL UNIQUE, password_hash TEXT NOT NULL,
  generation INTEGER NOT NULL, created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS sessions (
  account_id TEXT PRIMARY KEY REFERENCES accounts(account_id), session_id TEXT NOT NULL,
  generation INTEGER NOT NULL, access_digest TEXT NOT NULL UNIQUE,
  refresh_digest TEXT NOT NULL UNIQUE, access_expires_at INTEGER NOT NULL,
  refresh_expires_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS replaced_tokens (digest TEXT PRIMARY KEY, expires_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS devices (
  binding_id TEXT PRIMARY KEY, account_id TEXT NOT NULL REFERENCES accounts(account_id),
  slot_no INTEGER NOT NULL, device_id TEXT NOT NULL, device_name TEXT NOT NULL,
  fingerprint TEXT NOT NULL, public_key BLOB, paired_at INTEGER NOT NULL,
  lease_expires_at INTEGER NOT NULL DEFAULT 0, lease_id TEXT);
CREATE TABLE IF NOT EXISTS pairings (
  code_digest TEXT PRIMARY KEY, pairing_id TEXT NOT NULL UNIQUE, device_id TEXT NOT NULL,
  device_name TEXT NOT NULL, fingerprint TEXT NOT NULL, public_key BLOB,
  handle_digest TEXT UNIQUE, expires_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS approvals (
  handle_digest TEXT PRIMARY KEY, device_id TEXT NOT NULL, binding_id TEXT NOT NULL,
  expires_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS revocations (binding_id TEXT PRIMARY KEY, revoked_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS seen_requests (request_id TEXT PRIMARY KEY, expires_at INTEGER NOT NULL);
)sql";

// sqlite3_open_v2 leaves the handle null only when it cannot allocate one; then there is no
// connection to ask for a message, so fixed text is used.
std::string error_text(sqlite3* connection) {
    return connection == nullptr ? "out of memory" : sqlite3_errmsg(connection);
}

}  // namespace

AccountDatabase::AccountDatabase(sqlite3* connection, std::string name)
    : connection_(connection), name_(std::move(name)) {}

// Exchanging in null means only the moved-to object's destructor closes the connection.
AccountDatabase::AccountDatabase(AccountDatabase&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)), name_(std::move(other.name_)) {}

AccountDatabase::~AccountDatabase() {
    if (connection_ != nullptr) {
        // sqlite3_close_v2 defers the actual close until any still-unfinalized statements are
        // finalized.
        sqlite3_close_v2(connection_);
    }
}

AccountDatabase AccountDatabase::open_file(const std::string& path) {
    // Made owner-only before SQLite writes anything into it.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    // O_NOFOLLOW refuses a symbolic link at the path; the 0600 mode applies only when this call
    // creates the file, an existing file keeps its mode.
    if (fd < 0) {
        throw DatabaseError("cannot open account database " + path + ": " + std::strerror(errno));
    }
    ::close(fd);
    // The descriptor only served to create the file; SQLite opens it again without
    // SQLITE_OPEN_CREATE, so the file must already exist.
    sqlite3* connection = nullptr;
    const int opened = sqlite3_open_v2(path.c_str(), &connection,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
    // Wrapped before the result is checked so that a handle SQLite returns on a failed open is
    // closed by the destructor when the throw below unwinds.
    AccountDatabase database(connection, path);
    if (opened != SQLITE_OK) {
        throw DatabaseError("cannot open account database " + path + ": " + error_text(connection));
    }
    // Another connection holding the lock makes statements wait up to 5000 ms before failing as
    // busy.
    sqlite3_busy_timeout(connection, 5000);
    try {
        // A healthy file gives exactly one row holding the text "ok"; problems come back as other
        // rows, and a file that is not a database makes the query itself throw, so both reach the
        // catch below.
        const std::vector<SqlRow> check = database.query("PRAGMA quick_check");
        if (check.size() != 1 || !std::holds_alternative<std::string>(check[0][0]) ||
            text_of(check[0][0]) != "ok") {
            throw DatabaseError("integrity check failed");
        }
        database.create_tables();
    } catch (const DatabaseError& error) {
        // The inner reason is kept in parentheses, e.g. "... is damaged or not a database
        // (integrity check failed)".
        throw DatabaseError("account database " + path + " is damaged or not a database (" +
                            error.what() + ")");
    }
    return database;
}

AccountDatabase AccountDatabase::in_memory() {
    sqlite3* connection = nullptr;
    if (sqlite3_open_v2(":memory:", &connection, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                        nullptr) != SQLITE_OK) {
        // This temporary owns the failed handle so it is closed during unwinding; error_text reads
        // the message first, while the handle is still open.
        AccountDatabase failed(connection, ":memory:");
        throw DatabaseError("cannot open an in-memory database: " + error_text(connection));
    }
    AccountDatabase database(connection, ":memory:");
    database.create_tables();
    return database;
}

void AccountDatabase::create_tables() {
    // Foreign-key enforcement is per connection and off by default in SQLite, so each open turns
    // it on for the REFERENCES clauses; secure_delete makes SQLite overwrite deleted content.
    run("PRAGMA foreign_keys = ON");
    run("PRAGMA secure_delete = ON");
    char* message = nullptr;
    // sqlite3_exec runs every statement in the schema text; IF NOT EXISTS makes it a no-op on an
    // existing file. SQLite's message is copied before sqlite3_free releases it.
    if (sqlite3_exec(connection_, schema, nullptr, nullptr, &message) != SQLITE_OK) {
        const std::string text = message != nullptr ? message : error_text(connection_);
        sqlite3_free(message);
        throw DatabaseError(text);
    }
    // Files from before host leases kept their id lack the column; their bindings get an id at
    // their next lease.
    bool has_lease_id = false;
    // table_info returns one row per column of devices, with the column name at index 1.
    for (const SqlRow& column : query("PRAGMA table_info(devices)")) {
        has_lease_id = has_lease_id || text_of(column[1]) == "lease_id";
    }
    if (!has_lease_id) {
        // Existing rows get NULL in the added column.
        run("ALTER TABLE devices ADD COLUMN lease_id TEXT");
    }
}

std::vector<SqlRow> AccountDatabase::query(std::string_view sql,
                                           std::initializer_list<SqlValue> parameters) {
    sqlite3_stmt* raw = nullptr;
    // Only the first statement of sql is compiled, since the tail pointer is dropped; the size is
    // passed because a string_view need not end in a NUL.
    if (sqlite3_prepare_v2(connection_, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) !=
        SQLITE_OK) {
        throw DatabaseError(name_ + ": " + error_text(connection_));
    }
    // Finalizes the statement on every exit, including the throws below.
    std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> statement(raw, &sqlite3_finalize);
    // SQLite numbers parameters from 1, matching the initializer list's order.
    int index = 1;
    for (const SqlValue& parameter : parameters) {
        int bound = SQLITE_OK;
        if (std::holds_alternative<std::nullptr_t>(parameter)) {
            bound = sqlite3_bind_null(raw, index);
        } else if (const auto* number = std::get_if<std::int64_t>(&parameter)) {
            bound = sqlite3_bind_int64(raw, index, *number);
        } else if (const auto* text = std::get_if<std::string>(&parameter)) {
            // SQLITE_TRANSIENT makes SQLite copy the bytes, so the bound values need not outlive
            // the call.
            bound = sqlite3_bind_text(raw, index, text->data(), static_cast<int>(text->size()),
                                      SQLITE_TRANSIENT);
        } else {
            const auto& blob = std::get<protocol::Bytes>(parameter);
            bound = sqlite3_bind_blob(raw, index, blob.data(), static_cast<int>(blob.size()),
                                      SQLITE_TRANSIENT);
        }
        if (bound != SQLITE_OK) {
            throw DatabaseError(name_ + ": " + error_text(connection_));
        }
        ++index;
    }
    std::vector<SqlRow> rows;
    while (true) {
        const int stepped = sqlite3_step(raw);
        if (stepped == SQLITE_DONE) {
            return rows;
        }
        // Any other step result, such as busy after the timeout or a constraint failure, throws
        // and discards the rows gathered so far.
        if (stepped != SQLITE_ROW) {
            throw DatabaseError(name_ + ": " + error_text(connection_));
        }
        SqlRow row;
        const int columns = sqlite3_column_count(raw);
        for (int column = 0; column < columns; ++column) {
            switch (sqlite3_column_type(raw, column)) {
                case SQLITE_INTEGER:
                    row.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(raw, column)));
                    break;
                case SQLITE_TEXT: {
                    const auto* text =
                        reinterpret_cast<const char*>(sqlite3_column_text(raw, column));
                    row.emplace_back(std::string(
                        text, static_cast<std::size_t>(sqlite3_column_bytes(raw, column))));
                    break;
                }
                case SQLITE_BLOB: {
                    const auto* blob =
                        static_cast<const std::uint8_t*>(sqlite3_column_blob(raw, column));
                    row.emplace_back(
                        protocol::Bytes(blob, blob + sqlite3_column_bytes(raw, column)));
                    break;
                }
                // SQLITE_NULL and SQLITE_FLOAT columns both land here and become nullptr.
                default:
                    row.emplace_back(nullptr);
            }
        }
        rows.push_back(std::move(row));
    }
}

// Rows changed by the most recent INSERT, UPDATE or DELETE on this connection.
std::int64_t AccountDatabase::changes() const { return sqlite3_changes64(connection_); }

AccountDatabase::Transaction::Transaction(AccountDatabase& database) : database_(database) {
    // IMMEDIATE takes the write lock at once, so a competing writer waits here under the busy
    // timeout instead of failing partway through.
    database_.run("BEGIN IMMEDIATE");
}

AccountDatabase::Transaction::~Transaction() {
    // Reached after an exception or a failed commit; the result is ignored because a destructor
    // must not throw.
    if (!done_) {
        sqlite3_exec(database_.connection_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
}

void AccountDatabase::Transaction::commit() {
    database_.run("COMMIT");
    // Set only after COMMIT returns, so a COMMIT that throws still gets the destructor's ROLLBACK.
    done_ = true;
}

}  // namespace brenmarlow::local_account
