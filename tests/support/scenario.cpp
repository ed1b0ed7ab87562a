#include "tests/support/scenario.hpp"

#include <fstream>
#include <stdexcept>

#include "common/text.hpp"
#include "tests/support/perch.hpp"

namespace nuv_test {

void make_layout(const std::filesystem::path& home) {
  for (const char* sub : {"owlery", "status", "psyches/tracked", "pulses", "logs_latest"}) {
    std::filesystem::create_directories(home / nuv::path_from_utf8(sub));
  }
}

std::string info_text(std::string_view id, std::string_view state, std::string_view pid_json) {
  // Started now, as an owl records it once its process runs: stop never ends a process that
  // started after its record's time.
  return "{\"owl_id\":\"" + std::string(id) + "\",\"started\":\"" + now_rfc3339() +
         "\",\"mode\":\"test\",\"pid\":" + std::string(pid_json) + ",\"session_id\":\"session-" +
         std::string(id) + "\",\"state\":\"" + std::string(state) + "\"}";
}

std::filesystem::path make_perch(const std::filesystem::path& home, std::string_view id,
                                 std::optional<std::string_view> info, bool ready) {
  const auto dir = home / "owlery" / nuv::path_from_utf8(id);
  std::filesystem::create_directories(dir);
  if (info) write_bytes(dir / "info.json", *info);
  if (ready) write_bytes(dir / "ready", "");
  return dir;
}

void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) throw std::runtime_error("cannot write " + nuv::path_text(path));
}

}  // namespace nuv_test
