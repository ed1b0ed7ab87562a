#include "common/store.hpp"

#include <climits>
#include <cstddef>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <sqlite3.h>

#include "common/store_os.hpp"
#include "common/text.hpp"

namespace nuv {
namespace {

namespace fs = std::filesystem;

constexpr int kBusyTimeoutMs = 5000;

// NOFOLLOW: a store file that is a symbolic link is never opened (a linked spool.db would
// hand one owl's messages to whichever file the link names); see open_with for links in the
// directories above it.
#ifdef SQLITE_OPEN_EXRESCODE
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                           SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_EXRESCODE;
static_assert(kOpenFlags == 0x3008046);
#else
// SQLite before 3.37 has no EXRESCODE flag; extended codes are switched on after the open.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                           SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
#endif

struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const noexcept {
    sqlite3_finalize(statement);  // its result repeats an error already reported, or is OK
  }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

StoreError plain_error(StoreErrorKind kind, std::string message) {
  return StoreError{kind, 0, 0, std::move(message)};
}

// The one place a SQLite result code becomes a StoreError. The connection's message
// describes the failure only while the connection's own code is still this one.
StoreError sqlite_error(sqlite3* db, int code) {
  const bool current = db != nullptr && sqlite3_extended_errcode(db) == code;
  std::string message = current ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  return StoreError{StoreErrorKind::Sqlite, code & 0xff, code, std::move(message)};
}

StoreError no_statement_error() {
  return StoreError{StoreErrorKind::Sqlite, SQLITE_MISUSE, SQLITE_MISUSE,
                    "The SQL text holds no statement"};
}

struct Prepared {
  Statement statement;    // null when the text held only white space or comments
  std::string_view tail;  // the text after the first statement
};

// Prepares the first statement of `sql`.
std::expected<Prepared, StoreError> prepare(sqlite3* db, std::string_view sql) {
  if (sql.size() > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(sqlite_error(nullptr, SQLITE_TOOBIG));
  }
  const char* text = sql.empty() ? "" : sql.data();
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v3(db, text, static_cast<int>(sql.size()), 0, &raw, &tail);
  Statement statement(raw);
  if (rc != SQLITE_OK) {
    StoreError error = sqlite_error(db, rc);
#if SQLITE_VERSION_NUMBER >= 3038000
    if ((rc & 0xff) == SQLITE_ERROR) {
      const int offset = sqlite3_error_offset(db);
      if (offset >= 0) {
        error.message += " in " + std::string(sql) + " at offset " + std::to_string(offset);
      }
    }
#endif
    return std::unexpected(std::move(error));
  }
  const std::size_t consumed = tail == nullptr ? sql.size() : static_cast<std::size_t>(tail - text);
  return Prepared{std::move(statement), sql.substr(consumed)};
}

// True when `rest` holds anything besides white space, comments and empty statements.
bool holds_another_statement(sqlite3* db, std::string_view rest) {
  while (!rest.empty()) {
    auto prepared = prepare(db, rest);
    // Text that does not even prepare is still text that is not a comment.
    if (!prepared || prepared->statement) return true;
    if (prepared->tail.size() >= rest.size()) break;
    rest = prepared->tail;
  }
  return false;
}

std::expected<void, StoreError> bind(sqlite3* db, sqlite3_stmt* statement,
                                     std::span<const StoreParam> params) {
  const int needed = sqlite3_bind_parameter_count(statement);
  if (params.size() != static_cast<std::size_t>(needed)) {
    return std::unexpected(plain_error(StoreErrorKind::ParameterCount,
                                       "Wrong number of parameters passed to query. Got " +
                                           std::to_string(params.size()) + ", needed " +
                                           std::to_string(needed)));
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    const int position = static_cast<int>(i) + 1;
    int rc = SQLITE_OK;
    if (const auto* number = std::get_if<std::int64_t>(&params[i])) {
      rc = sqlite3_bind_int64(statement, position, *number);
    } else {
      const std::string_view text = std::get<std::string_view>(params[i]);
      if (text.size() > static_cast<std::size_t>(INT_MAX)) {
        return std::unexpected(sqlite_error(nullptr, SQLITE_TOOBIG));
      }
      // A null pointer would bind SQL NULL, so an empty view gets a real empty string.
      rc = sqlite3_bind_text(statement, position, text.empty() ? "" : text.data(),
                             static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db, rc));
  }
  return {};
}

// Prepares exactly one statement and binds its parameters.
std::expected<Statement, StoreError> prepare_single(sqlite3* db, std::string_view sql,
                                                    std::span<const StoreParam> params) {
  auto prepared = prepare(db, sql);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  if (!prepared->statement) return std::unexpected(no_statement_error());
  if (holds_another_statement(db, prepared->tail)) {
    return std::unexpected(
        plain_error(StoreErrorKind::MultipleStatements, "Multiple statements provided"));
  }
  if (auto bound = bind(db, prepared->statement.get(), params); !bound) {
    return std::unexpected(std::move(bound.error()));
  }
  return std::move(prepared->statement);
}

// The statement is reset before it is finalized; a reset failure repeats the step's error.
void reset(sqlite3_stmt* statement) { sqlite3_reset(statement); }

std::expected<void, StoreError> check_index(const StoreRow& row, int index) {
  if (index < 0 || index >= sqlite3_column_count(row.statement)) {
    return std::unexpected(
        plain_error(StoreErrorKind::ColumnIndex, "Invalid column index: " + std::to_string(index)));
  }
  return {};
}

const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

StoreError column_type_error(const StoreRow& row, int index, int type) {
  const char* name = sqlite3_column_name(row.statement, index);
  return plain_error(StoreErrorKind::ColumnType, std::string("Invalid column type ") +
                                                     storage_class_name(type) +
                                                     " at index: " + std::to_string(index) +
                                                     ", name: " + (name != nullptr ? name : ""));
}

// Offset of the first byte that does not start a well-formed UTF-8 sequence, if any.
// The shortest well-formed prefix at a position is exactly one character.
std::optional<std::size_t> first_invalid_utf8(std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t length = 0;
    for (std::size_t n = 1; n <= 4 && at + n <= bytes.size(); ++n) {
      if (is_valid_utf8(bytes.substr(at, n))) {
        length = n;
        break;
      }
    }
    if (length == 0) return at;
    at += length;
  }
  return std::nullopt;
}

// The file name handed to SQLite. The open allows URIs, so a name that begins with "file:"
// would be parsed as one, and parameters such as nolock=1 or immutable=1 in a directory
// name taken from the environment would change how the file is opened. An absolute name
// (or one that starts with "./") never begins that way.
std::string sqlite_file_name(const fs::path& path, const std::string& utf8) {
  if (path.is_absolute()) return utf8;
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  if (!ec && absolute.is_absolute()) {
    if (auto text = path_utf8(absolute)) return *text;
  }
#ifdef _WIN32
  return ".\\" + utf8;
#else
  return "./" + utf8;
#endif
}

using PragmaValue = std::variant<std::int64_t, std::string_view>;

// "PRAGMA <name>=<value>": a text value as a quoted SQL literal, a number in decimal.
std::string pragma_statement(std::string_view name, PragmaValue value) {
  std::string sql = "PRAGMA ";
  sql += name;
  sql += '=';
  if (const auto* number = std::get_if<std::int64_t>(&value)) {
    sql += std::to_string(*number);
  } else {
    sql += '\'';
    for (const char c : std::get<std::string_view>(value)) {
      if (c == '\'') sql += '\'';
      sql += c;
    }
    sql += '\'';
  }
  return sql;
}

}  // namespace

void SqliteCloser::operator()(sqlite3* handle) const noexcept {
  sqlite3_close(handle);  // a failed close is ignored: there is nothing left to do with it
}

std::expected<std::int64_t, StoreError> read_int64(const StoreRow& row, int index) {
  if (auto ok = check_index(row, index); !ok) return std::unexpected(std::move(ok.error()));
  const int type = sqlite3_column_type(row.statement, index);
  if (type != SQLITE_INTEGER) return std::unexpected(column_type_error(row, index, type));
  return sqlite3_column_int64(row.statement, index);
}

std::expected<std::uint32_t, StoreError> read_uint32(const StoreRow& row, int index) {
  auto value = read_int64(row, index);
  if (!value) return std::unexpected(std::move(value.error()));
  if (*value < 0 || *value > static_cast<std::int64_t>(UINT32_MAX)) {
    return std::unexpected(plain_error(
        StoreErrorKind::IntegerRange,
        "Integer " + std::to_string(*value) + " out of range at index " + std::to_string(index)));
  }
  return static_cast<std::uint32_t>(*value);
}

std::expected<std::string, StoreError> read_text(const StoreRow& row, int index) {
  if (auto ok = check_index(row, index); !ok) return std::unexpected(std::move(ok.error()));
  const int type = sqlite3_column_type(row.statement, index);
  if (type != SQLITE_TEXT) return std::unexpected(column_type_error(row, index, type));
  // The pointer first, then its length: that order makes the length refer to the same form.
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(row.statement, index));
  const int size = sqlite3_column_bytes(row.statement, index);
  std::string text =
      bytes == nullptr ? std::string() : std::string(bytes, static_cast<std::size_t>(size));
  if (const auto bad = first_invalid_utf8(text)) {
    return std::unexpected(
        plain_error(StoreErrorKind::InvalidUtf8, "invalid utf-8 sequence starting at byte " +
                                                     std::to_string(*bad) + " at index " +
                                                     std::to_string(index)));
  }
  return text;
}

std::expected<std::string, StoreError> read_text_lossy(const StoreRow& row, int index) {
  if (auto ok = check_index(row, index); !ok) return std::unexpected(std::move(ok.error()));
  const int type = sqlite3_column_type(row.statement, index);
  if (type != SQLITE_TEXT) return std::unexpected(column_type_error(row, index, type));
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(row.statement, index));
  const int size = sqlite3_column_bytes(row.statement, index);
  if (bytes == nullptr) return std::string();
  const std::string_view text(bytes, static_cast<std::size_t>(size));
  return is_valid_utf8(text) ? std::string(text) : to_valid_utf8(text);
}

namespace {

// The refusal of a store file that is a symbolic link.
StoreError link_refused(const std::string& utf8) {
  StoreError error = sqlite_error(nullptr, SQLITE_CANTOPEN_SYMLINK);
  error.message += ": " + utf8 + " is a symbolic link, which is never followed";
  return error;
}

// One sqlite3_open_v2 of `file_name`; the connection is owned (and so closed) on every path,
// also when the open failed.
std::expected<StoreConnection, StoreError> open_named(const std::string& file_name, int flags) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(file_name.c_str(), &raw, flags, nullptr);
  // Owned before the result is looked at: a failed open may still return a handle.
  StoreConnection connection{std::unique_ptr<sqlite3, SqliteCloser>(raw)};
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(raw, rc));
  return connection;
}

bool refused_as_link(const std::expected<StoreConnection, StoreError>& opened) {
  return !opened && opened.error().extended_code == SQLITE_CANTOPEN_SYMLINK;
}

// Opens `path` with `flags` and the given busy timeout.
std::expected<StoreConnection, StoreError> open_with(const fs::path& path, int flags, int busy_ms) {
  const std::optional<std::string> utf8 = path_utf8(path);
  if (!utf8) {
    return std::unexpected(
        plain_error(StoreErrorKind::PathNotUtf8, "Invalid path: " + path_text(path)));
  }
  if (const auto nul = utf8->find('\0'); nul != std::string::npos) {
    return std::unexpected(
        plain_error(StoreErrorKind::NulInPath,
                    "nul byte found in provided data at position: " + std::to_string(nul)));
  }
  if (store_file_is_link(path)) return std::unexpected(link_refused(*utf8));
  auto opened = open_named(sqlite_file_name(path, *utf8), flags);
  // NOFOLLOW refuses a link anywhere along the name, while only the file itself must not be
  // one: a home inside a linked directory (a /tmp that links elsewhere, say) stays usable. On
  // that refusal the name is tried once more with its directory's links resolved; a second
  // refusal is a link at the file itself.
  if (refused_as_link(opened)) {
    std::error_code ec;
    const fs::path directory = fs::canonical(fs::absolute(path, ec).parent_path(), ec);
    const auto resolved = ec ? std::nullopt : path_utf8(directory / path.filename());
    if (!resolved) return std::unexpected(link_refused(*utf8));
    opened = open_named(*resolved, flags);
    if (refused_as_link(opened)) return std::unexpected(link_refused(*utf8));
  }
  if (!opened) {
    StoreError error = std::move(opened.error());
    if (error.code == SQLITE_CANTOPEN) error.message += ": " + *utf8;
    return std::unexpected(std::move(error));
  }
  sqlite3* raw = opened->handle.get();
#ifndef SQLITE_OPEN_EXRESCODE
  sqlite3_extended_result_codes(raw, 1);
#endif
  sqlite3_busy_timeout(raw, busy_ms);
  return std::move(*opened);
}

}  // namespace

std::expected<StoreConnection, StoreError> open_connection(const fs::path& path) {
  return open_with(path, kOpenFlags, kBusyTimeoutMs);
}

std::expected<StoreConnection, StoreError> open_read_only(const fs::path& path, int busy_ms) {
  // No CREATE: a missing file stays missing.
  int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
#ifdef SQLITE_OPEN_EXRESCODE
  flags |= SQLITE_OPEN_EXRESCODE;
#endif
  return open_with(path, flags, busy_ms);
}

std::expected<StoreConnection, StoreError> open_store(const fs::path& path,
                                                      std::string_view create_sql) {
  auto connection = open_connection(path);
  if (!connection) return connection;
  const std::string settings[] = {
      pragma_statement("journal_mode", std::string_view("WAL")),
      pragma_statement("busy_timeout", std::int64_t{kBusyTimeoutMs}),
  };
  for (const std::string& sql : settings) {
    if (auto ran = run_script(*connection, sql); !ran)
      return std::unexpected(std::move(ran.error()));
  }
  if (auto ran = run_script(*connection, create_sql); !ran) {
    return std::unexpected(std::move(ran.error()));
  }
  return connection;
}

std::expected<void, StoreError> run_script(StoreConnection& connection, std::string_view sql) {
  sqlite3* db = connection.handle.get();
  std::string_view rest = sql;
  while (!rest.empty()) {
    auto prepared = prepare(db, rest);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    if (prepared->statement) {
      const int rc = sqlite3_step(prepared->statement.get());
      if (rc != SQLITE_ROW && rc != SQLITE_DONE) return std::unexpected(sqlite_error(db, rc));
    }
    if (prepared->tail.size() >= rest.size()) break;
    rest = prepared->tail;
  }
  return {};
}

std::expected<std::uint64_t, StoreError> run_statement(StoreConnection& connection,
                                                       std::string_view sql,
                                                       std::span<const StoreParam> params) {
  sqlite3* db = connection.handle.get();
  auto statement = prepare_single(db, sql, params);
  if (!statement) return std::unexpected(std::move(statement.error()));
  const int rc = sqlite3_step(statement->get());
  std::expected<std::uint64_t, StoreError> result;
  if (rc == SQLITE_DONE) {
    result = static_cast<std::uint64_t>(sqlite3_changes(db));
  } else if (rc == SQLITE_ROW) {
    result = std::unexpected(plain_error(StoreErrorKind::ReturnedRows,
                                         "Execute returned results - did you mean to call query?"));
  } else {
    result = std::unexpected(sqlite_error(db, rc));
  }
  reset(statement->get());
  return result;
}

std::expected<void, StoreError> fetch_rows(StoreConnection& connection, std::string_view sql,
                                           std::span<const StoreParam> params, bool all_rows,
                                           const std::function<bool(const StoreRow&)>& on_row) {
  sqlite3* db = connection.handle.get();
  auto statement = prepare_single(db, sql, params);
  if (!statement) return std::unexpected(std::move(statement.error()));
  const StoreRow row{statement->get()};
  std::expected<void, StoreError> result;
  for (;;) {
    const int rc = sqlite3_step(row.statement);
    if (rc == SQLITE_ROW) {
      if (!on_row(row)) break;
    } else if (rc == SQLITE_DONE) {
      break;
    } else {
      // Reading every row: a failing step ends the list, and what was read stands.
      if (!all_rows) result = std::unexpected(sqlite_error(db, rc));
      break;
    }
  }
  reset(row.statement);
  return result;
}

void StatementCloser::operator()(sqlite3_stmt* statement) const noexcept {
  sqlite3_finalize(statement);  // its result repeats an error already reported, or is OK
}

std::expected<StoreCursor, StoreError> open_cursor(StoreConnection& connection,
                                                   std::string_view sql,
                                                   std::span<const StoreParam> params) {
  sqlite3* db = connection.handle.get();
  auto statement = prepare_single(db, sql, params);
  if (!statement) return std::unexpected(std::move(statement.error()));
  return StoreCursor{std::unique_ptr<sqlite3_stmt, StatementCloser>(statement->release()), db};
}

std::expected<bool, StoreError> step_cursor(StoreCursor& cursor) {
  const int rc = sqlite3_step(cursor.statement.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(sqlite_error(cursor.db, rc));
}

bool is_null_column(const StoreRow& row, int index) {
  if (index < 0 || index >= sqlite3_column_count(row.statement)) return true;
  return sqlite3_column_type(row.statement, index) == SQLITE_NULL;
}

WriteTransaction::WriteTransaction(WriteTransaction&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)) {}

WriteTransaction::~WriteTransaction() {
  // Ignored: a rollback that fails leaves the transaction to the connection's close, which
  // rolls it back too.
  if (connection_ != nullptr) (void)run_script(*connection_, "ROLLBACK");
}

std::expected<void, StoreError> WriteTransaction::commit() {
  if (connection_ == nullptr) return {};
  auto committed = run_script(*connection_, "COMMIT");
  if (committed) connection_ = nullptr;
  return committed;
}

std::expected<WriteTransaction, StoreError> begin_write(StoreConnection& connection) {
  if (auto begun = run_script(connection, "BEGIN IMMEDIATE"); !begun)
    return std::unexpected(std::move(begun.error()));
  return WriteTransaction(connection);
}

}  // namespace nuv
