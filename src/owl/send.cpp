#include "owl/send.hpp"

#include <chrono>
#include <string>

#include "common/owlery.hpp"
#include "common/process.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/text.hpp"

namespace nuv {
namespace {

constexpr auto kConnectTimeout = std::chrono::seconds(2);
constexpr auto kCloseWait = std::chrono::seconds(2);

// Tries the registered address of `target`. True when the whole frame went out; on a failed
// connection a registration whose process has died is dropped.
bool deliver_over_tcp(std::string_view target, std::string_view from, std::string_view body,
                      const std::filesystem::path& owlery) {
  const std::optional<std::string> address = registry_lookup_address(target, owlery);
  if (!address) return false;
  const auto endpoint = parse_socket_address(*address);
  if (!endpoint) return false;  // a host name or junk: never resolved, never connected
  auto stream = connect_tcp(*endpoint, kConnectTimeout);
  if (!stream) {
    const std::optional<std::uint32_t> pid = registry_lookup_pid(target, owlery);
    if (pid && !is_process_alive(*pid)) {
      (void)registry_remove(target, owlery);  // best effort: the spool takes the message anyway
    }
    return false;
  }
  const std::error_code written = write_frame(**stream, from, body);
  if (written) return false;
  // Our end stays open until the listener has closed its own: a listener checks who owns the
  // sending socket, and once we had closed it the system would no longer say. Whatever the
  // wait's outcome, the whole frame went out and counts as delivered.
  (void)finish_and_wait_for_close(**stream, kCloseWait);
  return true;
}

}  // namespace

std::string store_failure(std::string_view target, const StoreError& error) {
  return "cannot store the message in " + path_text(perch_dir(target) / "spool.db") + ": " +
         error.message;
}

std::error_code write_frame(TcpStream& stream, std::string_view from, std::string_view body) {
  // Prefix and payload leave in one buffer: two small writes would meet Nagle's algorithm
  // and the peer's delayed acknowledgement, holding the payload back for tens of milliseconds.
  const std::optional<std::string> frame = encode_frame(from, body);
  if (!frame) return std::make_error_code(std::errc::value_too_large);
  return write_all(stream, *frame);
}

std::expected<void, StoreError> deliver_message(std::string_view target, std::string_view from,
                                                std::string_view body) {
  const std::filesystem::path owlery = owlery_dir();
  if (deliver_over_tcp(target, from, body, owlery)) return {};
  return enqueue(path_from_utf8(target), from, body, owlery);
}

std::expected<SendOutcome, std::string> send_result(std::string_view target, std::string_view from,
                                                    std::string_view body) {
  const SendOutcome no_perch{std::string(target), SendStatus::NoPerch, false};
  // An id that is not one plain name could reach outside the owlery: it names no perch, and
  // nothing is looked at for it.
  if (!is_valid_perch_id(target)) return no_perch;
  const bool live = path_exists(ready_path(target)) && is_perch_live(target);
  if (!live && !path_exists(perch_dir(target))) return no_perch;
  const std::string_view trimmed = trim_unicode_space(body);
  if (trimmed.empty()) return SendOutcome{std::string(target), SendStatus::EmptyMessage, false};
  if (!frame_payload_size(from.size(), trimmed.size())) {
    return std::unexpected("message to " + to_valid_utf8(target) + " refused: a body of " +
                           std::to_string(trimmed.size()) +
                           " bytes does not fit one frame (payload limit 4294967295 bytes)");
  }
  if (auto delivered = deliver_message(target, from, trimmed); !delivered) {
    return std::unexpected(
        "message to " + to_valid_utf8(target) +
        " was neither delivered nor stored: " + store_failure(target, delivered.error()));
  }
  if (live) return SendOutcome{std::string(target), SendStatus::Sent, false};
  return SendOutcome{std::string(target), SendStatus::Queued, true};
}

}  // namespace nuv
