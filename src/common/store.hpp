// The one way the tool opens a SQLite file, the statement operations every
// store runs its SQL through, and StoreError. Only store.cpp sees <sqlite3.h>.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace nuv {

enum class StoreErrorKind {
  Sqlite,              // a SQLite call failed
  NoRows,              // "Query returned no rows"
  ReturnedRows,        // "Execute returned results - did you mean to call query?"
  MultipleStatements,  // "Multiple statements provided"
  ParameterCount,      // "Wrong number of parameters passed to query. Got <given>, needed <needed>"
  ColumnIndex,         // "Invalid column index: <index>"
  ColumnType,          // "Invalid column type <class> at index: <index>, name: <name>"
  IntegerRange,        // "Integer <value> out of range at index <index>"
  InvalidUtf8,         // "<decoding failure> at index <index>"
  PathNotUtf8,         // "Invalid path: <path>"
  NulInPath,           // "nul byte found in provided data at position: <position>"
  Io,                  // the operating system's error text
};

// The error value of every store operation. `message` is the complete text.
// For Sqlite, `code` is the primary and `extended_code` the extended result code.
struct StoreError {
  StoreErrorKind kind = StoreErrorKind::Sqlite;
  int code = 0;
  int extended_code = 0;
  std::string message;
};

struct SqliteCloser {
  void operator()(sqlite3* handle) const noexcept;
};

// One database handle on one file, used on one thread; closed when destroyed.
struct StoreConnection {
  std::unique_ptr<sqlite3, SqliteCloser> handle;
};

// A positional parameter ?N: a signed 64-bit integer or a UTF-8 text (bound as a copy).
using StoreParam = std::variant<std::int64_t, std::string_view>;

// The current row of a running statement, valid only inside a row mapping.
struct StoreRow {
  sqlite3_stmt* statement = nullptr;
};

template <class T>
using RowMapping = std::function<std::expected<T, StoreError>(const StoreRow&)>;

// Column conversions without storage-class conversion (a REAL or digit TEXT is not an integer).
std::expected<std::int64_t, StoreError> read_int64(const StoreRow& row, int index);
std::expected<std::uint32_t, StoreError> read_uint32(const StoreRow& row, int index);
std::expected<std::string, StoreError> read_text(const StoreRow& row, int index);
// A TEXT column with every ill-formed UTF-8 part replaced by U+FFFD instead of failing.
std::expected<std::string, StoreError> read_text_lossy(const StoreRow& row, int index);

// Opens `path` (creating a missing file, not its directory) with the tool's flags and a
// 5000 ms busy timeout.
std::expected<StoreConnection, StoreError> open_connection(const std::filesystem::path& path);

// Opens an existing `path` read-only (never creating it) with a busy timeout of `busy_ms`:
// for a reader that must give up quickly rather than wait for a writer.
std::expected<StoreConnection, StoreError> open_read_only(const std::filesystem::path& path,
                                                          int busy_ms);

// open_connection, then PRAGMA journal_mode='WAL', PRAGMA busy_timeout=5000 and `create_sql`.
std::expected<StoreConnection, StoreError> open_store(const std::filesystem::path& path,
                                                      std::string_view create_sql);

// Runs every statement of `sql` in turn, each stepped once; rows are ignored.
std::expected<void, StoreError> run_script(StoreConnection& connection, std::string_view sql);

// Runs exactly one statement that yields no rows; returns sqlite3_changes.
std::expected<std::uint64_t, StoreError> run_statement(StoreConnection& connection,
                                                       std::string_view sql,
                                                       std::span<const StoreParam> params);

struct StatementCloser {
  void operator()(sqlite3_stmt* statement) const noexcept;
};

// One statement stepped a row at a time, for a reader that interleaves several (a merge over
// files). It must be destroyed before the connection it was prepared on.
struct StoreCursor {
  std::unique_ptr<sqlite3_stmt, StatementCloser> statement;
  sqlite3* db = nullptr;
};

// Prepares exactly one statement on `connection` and binds `params`, or the error.
std::expected<StoreCursor, StoreError> open_cursor(StoreConnection& connection,
                                                   std::string_view sql,
                                                   std::span<const StoreParam> params);

// Steps the cursor: true with a row (read it through cursor_row), false at the end, or the
// step's error.
std::expected<bool, StoreError> step_cursor(StoreCursor& cursor);

// The cursor's current row, valid until its next step.
inline StoreRow cursor_row(const StoreCursor& cursor) { return StoreRow{cursor.statement.get()}; }

// True when the column holds NULL (or does not exist).
bool is_null_column(const StoreRow& row, int index);

// Core of fetch_one/fetch_all: prepares one statement, binds, steps, calls `on_row` per
// row until it returns false. With `all_rows`, step failures end the reading silently.
std::expected<void, StoreError> fetch_rows(StoreConnection& connection, std::string_view sql,
                                           std::span<const StoreParam> params, bool all_rows,
                                           const std::function<bool(const StoreRow&)>& on_row);

// The first row mapped, NoRows when there is none, or the mapping's error.
template <class T>
std::expected<T, StoreError> fetch_one(StoreConnection& connection, std::string_view sql,
                                       std::span<const StoreParam> params,
                                       const RowMapping<T>& map) {
  std::expected<T, StoreError> result =
      std::unexpected(StoreError{StoreErrorKind::NoRows, 0, 0, "Query returned no rows"});
  auto status = fetch_rows(connection, sql, params, false, [&](const StoreRow& row) {
    result = map(row);
    return false;
  });
  if (!status) return std::unexpected(std::move(status.error()));
  return result;
}

// Every row that maps; rows whose mapping fails are left out, and a failure while
// stepping ends the list. Only a failed prepare or a placeholder is an error.
template <class T>
std::expected<std::vector<T>, StoreError> fetch_all(StoreConnection& connection,
                                                    std::string_view sql,
                                                    const RowMapping<T>& map) {
  std::vector<T> rows;
  auto status = fetch_rows(connection, sql, {}, true, [&](const StoreRow& row) {
    if (auto value = map(row)) rows.push_back(std::move(*value));
    return true;
  });
  if (!status) return std::unexpected(std::move(status.error()));
  return rows;
}

// One write transaction on a connection: begun with BEGIN IMMEDIATE (the write lock taken at
// once, waiting in the busy handler), rolled back when the guard goes away uncommitted, on every
// path, so that a retry or the connection's next use starts from nothing. Move-only; the
// connection must outlive it.
class WriteTransaction {
 public:
  WriteTransaction(WriteTransaction&& other) noexcept;
  WriteTransaction& operator=(WriteTransaction&&) = delete;
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;
  ~WriteTransaction();

  // COMMIT. A failed commit is rolled back when the guard goes away.
  std::expected<void, StoreError> commit();

 private:
  friend std::expected<WriteTransaction, StoreError> begin_write(StoreConnection& connection);
  explicit WriteTransaction(StoreConnection& connection) : connection_(&connection) {}
  StoreConnection* connection_ = nullptr;  // null once committed or moved from
};

// Begins a write transaction on `connection`, or the error of BEGIN IMMEDIATE.
std::expected<WriteTransaction, StoreError> begin_write(StoreConnection& connection);

}  // namespace nuv
