#include "tests/support/spool_check.hpp"

#include <stdexcept>

#include "common/store.hpp"

namespace nuv_test {

std::string integrity_check(const std::filesystem::path& database) {
  auto connection = nuv::open_connection(database);
  if (!connection) return connection.error().message;
  auto answer =
      nuv::fetch_one<std::string>(*connection, "PRAGMA integrity_check", {},
                                  [](const nuv::StoreRow& row) { return nuv::read_text(row, 0); });
  return answer ? *answer : answer.error().message;
}

std::vector<StoredMessage> read_messages(const std::filesystem::path& spool) {
  auto connection = nuv::open_connection(spool);
  if (!connection) throw std::runtime_error("cannot open " + spool.string());
  // Counted first, so that rows lost to a failed read show up as a mismatch.
  auto count = nuv::fetch_one<std::int64_t>(
      *connection, "SELECT COUNT(*) FROM messages", {},
      [](const nuv::StoreRow& row) { return nuv::read_int64(row, 0); });
  if (!count) throw std::runtime_error("cannot count messages: " + count.error().message);
  auto rows = nuv::fetch_all<StoredMessage>(
      *connection, "SELECT from_id, body FROM messages ORDER BY id",
      [](const nuv::StoreRow& row) -> std::expected<StoredMessage, nuv::StoreError> {
        auto from = nuv::read_text(row, 0);
        if (!from) return std::unexpected(from.error());
        auto body = nuv::read_text(row, 1);
        if (!body) return std::unexpected(body.error());
        return StoredMessage{std::move(*from), std::move(*body)};
      });
  if (!rows) throw std::runtime_error("cannot read messages: " + rows.error().message);
  if (static_cast<std::int64_t>(rows->size()) != *count) {
    throw std::runtime_error("read " + std::to_string(rows->size()) + " of " +
                             std::to_string(*count) + " messages");
  }
  return std::move(*rows);
}

std::filesystem::path spool_path(const std::filesystem::path& home, const std::string& id) {
  return home / "owlery" / id / "spool.db";
}

}  // namespace nuv_test
