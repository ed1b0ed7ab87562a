#include "tests/support/perch.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/store.hpp"
#include "common/text.hpp"

namespace nuv_test {
namespace fs = std::filesystem;

std::string now_rfc3339() {
  using namespace std::chrono;
  const auto now = floor<seconds>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day date{day};
  const hh_mm_ss time{now - day};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

void write_file(const fs::path& path, std::string_view content) {
  std::error_code error;
  fs::create_directories(path.parent_path(), error);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  if (!out) throw std::runtime_error("cannot write " + nuv::path_text(path));
}

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_info(const fs::path& perch, std::string_view state, std::optional<std::uint32_t> pid,
                std::optional<std::uint32_t> parent_pid) {
  nlohmann::json record = {
      {"owl_id", nuv::path_text(perch.filename())},
      // Now, as an owl writes it once its process runs: stop never ends a process that started
      // after its record's time.
      {"started", now_rfc3339()},
      {"mode", "test"},
      {"session_id", "session"},
      {"state", std::string(state)},
  };
  if (pid) {
    record["pid"] = *pid;
  } else {
    record["pid"] = "unknown";
  }
  if (parent_pid) record["parent_pid"] = *parent_pid;
  write_file(perch / "info.json", record.dump());
}

void register_agent(const fs::path& owlery, std::string_view id, std::string_view address,
                    std::int64_t pid) {
  auto connection = nuv::open_registry(owlery);
  if (!connection) throw std::runtime_error("registry: " + connection.error().message);
  const nuv::StoreParam params[] = {id, address, pid, std::string_view("2024-01-01T00:00:00Z")};
  const auto inserted = nuv::run_statement(
      *connection, "INSERT INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)",
      params);
  if (!inserted) throw std::runtime_error("registry insert: " + inserted.error().message);
}

void add_spool_rows(const fs::path& owlery, const fs::path& perch,
                    const std::vector<SpoolRow>& rows) {
  auto connection = nuv::open_spool(perch, owlery);
  if (!connection) throw std::runtime_error("spool: " + connection.error().message);
  for (const SpoolRow& row : rows) {
    const nuv::StoreParam params[] = {std::string_view(row.from_id), std::string_view(row.body),
                                      row.created_at, row.ttl_seconds, row.delivered};
    const auto inserted =
        nuv::run_statement(*connection,
                           "INSERT INTO messages (from_id, body, created_at, ttl_seconds, "
                           "delivered) VALUES (?1, ?2, ?3, ?4, ?5)",
                           params);
    if (!inserted) throw std::runtime_error("spool insert: " + inserted.error().message);
  }
}

std::vector<SpoolRow> spool_rows(const fs::path& owlery, const fs::path& perch) {
  auto connection = nuv::open_connection(owlery / perch / "spool.db");
  if (!connection) throw std::runtime_error("spool: " + connection.error().message);
  const nuv::RowMapping<SpoolRow> map =
      [](const nuv::StoreRow& row) -> std::expected<SpoolRow, nuv::StoreError> {
    SpoolRow out;
    auto from = nuv::read_text(row, 0);
    auto body = nuv::read_text(row, 1);
    auto created = nuv::read_int64(row, 2);
    auto ttl = nuv::read_int64(row, 3);
    auto delivered = nuv::read_int64(row, 4);
    if (!from) return std::unexpected(from.error());
    if (!body) return std::unexpected(body.error());
    if (!created) return std::unexpected(created.error());
    if (!ttl) return std::unexpected(ttl.error());
    if (!delivered) return std::unexpected(delivered.error());
    return SpoolRow{*from, *body, *created, *ttl, *delivered};
  };
  auto rows = nuv::fetch_all<SpoolRow>(
      *connection,
      "SELECT from_id, body, created_at, ttl_seconds, delivered FROM messages ORDER BY id", map);
  if (!rows) throw std::runtime_error("spool read: " + rows.error().message);
  return *rows;
}

std::vector<std::string> tree_snapshot(const fs::path& root) {
  std::vector<std::string> entries;
  std::error_code error;
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end;
       it.increment(error)) {
    const fs::path& path = it->path();
    std::string line = nuv::path_text(fs::relative(path, root));
    if (it->is_symlink()) {
      line += " <link>";
    } else if (it->is_directory()) {
      line += " <dir>";
    } else {
      line += " = " + read_file(path).value_or("<unreadable>");
    }
    entries.push_back(std::move(line));
  }
  std::ranges::sort(entries);
  return entries;
}

}  // namespace nuv_test
