#pragma once
// The service's state in one SQLite database: a file in the data folder, or memory for a test
// double. Every statement takes its values as bound parameters; nothing from a request is ever
// part of SQL text.
//
// Threading: one connection, not guarded here; its owner serialises every use.

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/crypto/crypto.h"

struct sqlite3;

namespace brenmarlow::local_account {

using SqlValue = std::variant<std::nullptr_t, std::int64_t, std::string, protocol::Bytes>;
using SqlRow = std::vector<SqlValue>;

// A failure of the database, with SQLite's own text.
class DatabaseError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

class AccountDatabase {
  public:
    // Opens or creates the file (0600) and brings its tables up to date. A file that is not a
    // database, or one that fails its check, throws DatabaseError naming the path.
    static AccountDatabase open_file(const std::string& path);
    static AccountDatabase in_memory();

    AccountDatabase(AccountDatabase&& other) noexcept;
    AccountDatabase& operator=(AccountDatabase&&) = delete;
    AccountDatabase(const AccountDatabase&) = delete;
    ~AccountDatabase();

    // Runs one statement; the rows it yields.
    std::vector<SqlRow> query(std::string_view sql,
                              std::initializer_list<SqlValue> parameters = {});
    void run(std::string_view sql, std::initializer_list<SqlValue> parameters = {}) {
        query(sql, parameters);
    }
    // Rows changed by the last statement.
    std::int64_t changes() const;

    // BEGIN IMMEDIATE .. COMMIT, rolled back when the scope is left by an exception.
    class Transaction {
      public:
        explicit Transaction(AccountDatabase& database);
        ~Transaction();
        void commit();

      private:
        AccountDatabase& database_;
        bool done_ = false;
    };

  private:
    explicit AccountDatabase(sqlite3* connection, std::string name);
    void create_tables();
    sqlite3* connection_;
    std::string name_;  // for error texts
};

inline const std::string& text_of(const SqlValue& value) { return std::get<std::string>(value); }
inline std::int64_t integer_of(const SqlValue& value) { return std::get<std::int64_t>(value); }

}  // namespace brenmarlow::local_account
