#include "owl/inbox.hpp"

#include <filesystem>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/info.hpp"
#include "common/owlery.hpp"
#include "common/process.hpp"
#include "common/spool.hpp"
#include "common/text.hpp"

namespace nuv {
namespace {

// A store failure named with the file it concerns.
std::string unreadable(std::string_view id, const StoreError& error) {
  return "cannot read the messages in " + path_text(perch_dir(id) / "spool.db") + ": " +
         error.message;
}

// How long a reader waits for another reader (an inbox, a hook) to finish taking messages.
constexpr auto kReaderWait = std::chrono::seconds(5);

// True when `pid` is the live listener that perch `dir`'s record names: such a holder keeps
// the lock for its whole life, so waiting for it is pointless.
bool is_perch_listener(const std::filesystem::path& dir, std::uint32_t pid) {
  const auto info = read_info(dir);
  if (!info || info->state != OwlState::Listener) return false;
  const auto* recorded = std::get_if<std::uint32_t>(&info->pid);
  return recorded != nullptr && *recorded == pid &&
         is_owl_process_alive(pid, owl_start_limit(info->started));
}

std::string holder_text(const std::optional<std::uint32_t>& holder) {
  return holder ? "pid " + std::to_string(*holder) : std::string("another process");
}

}  // namespace

std::expected<FileLock, std::string> lock_perch_for_reading(std::string_view id) {
  const std::filesystem::path dir = perch_dir(id);
  const std::filesystem::path file = consumer_lock_path(dir);
  auto lock = try_lock_file(file);
  if (lock) return std::move(*lock);
  if (lock.error().kind == LockErrorKind::Held && lock.error().holder &&
      is_perch_listener(dir, *lock.error().holder)) {
    return std::unexpected(to_valid_utf8(id) + " is read by its listener (pid " +
                           std::to_string(*lock.error().holder) +
                           "); one consumer per perch at a time");
  }
  if (lock.error().kind == LockErrorKind::Held) lock = lock_file(file, kReaderWait);
  if (lock) return std::move(*lock);
  if (lock.error().kind == LockErrorKind::Held) {
    return std::unexpected(to_valid_utf8(id) + " is being read by " +
                           holder_text(lock.error().holder) + "; one consumer per perch at a time");
  }
  return std::unexpected(lock.error().message);
}

std::expected<InboxOutcome, std::string> inbox_result(std::string_view id,
                                                      const InboxRequest& request) {
  if (!is_valid_perch_id(id)) return std::unexpected("invalid perch id: " + to_valid_utf8(id));
  const std::filesystem::path owlery = owlery_dir();
  const std::filesystem::path perch = path_from_utf8(id);
  if (!is_dir(owlery / perch)) return std::unexpected("no perch " + to_valid_utf8(id));

  // One look: peek, or under the consumer lock choose, hand over and mark. `done` says whether
  // an empty look ends the call; a look with messages always does.
  const auto look = [&](bool done) -> std::expected<std::optional<InboxOutcome>, std::string> {
    if (request.peek) {
      auto messages = peek_pending(perch, owlery, request.limit);
      if (!messages) return std::unexpected(unreadable(id, messages.error()));
      if (messages->empty() && !done) return std::optional<InboxOutcome>();
      InboxOutcome outcome{std::string(id), std::move(*messages)};
      if (request.hand_over && !request.hand_over(outcome))
        return std::unexpected(std::string("cannot hand the messages over"));
      return std::optional<InboxOutcome>(std::move(outcome));
    }
    auto consumer = lock_perch_for_reading(id);
    if (!consumer) return std::unexpected(std::move(consumer.error()));
    std::optional<InboxOutcome> outcome;
    bool refused = false;
    auto handed = hand_over_pending(perch, owlery, request.limit,
                                    [&](const std::vector<SpoolMessage>& messages) {
                                      if (messages.empty() && !done) return true;
                                      InboxOutcome chosen{std::string(id), messages};
                                      if (request.hand_over && !request.hand_over(chosen)) {
                                        refused = true;
                                        return false;
                                      }
                                      outcome = std::move(chosen);
                                      return true;
                                    });
    if (refused)
      return std::unexpected(std::string("cannot hand the messages over; they stay pending"));
    if (!handed && outcome) {
      return std::unexpected("messages handed over but not marked delivered: " +
                             handed.error().message);
    }
    if (!handed) return std::unexpected(unreadable(id, handed.error()));
    return outcome;
  };

  const auto deadline = std::chrono::steady_clock::now() + request.wait;
  const auto cancelled = [&] { return request.cancel != nullptr && request.cancel->load(); };
  for (;;) {
    // The mark is taken before the read, so a message that lands between the read and the
    // wait still counts as a change. A read that will not wait needs none.
    const bool may_wait = request.wait.count() > 0;
    const SpoolFilesMark mark = may_wait ? spool_files_mark(perch, owlery) : SpoolFilesMark{};
    auto got = look(!may_wait || cancelled());
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got) return std::move(**got);
    if (!wait_for_spool_change(perch, owlery, mark, deadline, request.cancel)) {
      // Time is up or the wait was called off. One last look after a time-out catches a
      // message whose files changed in the same tick as the deadline; a cancel reads nothing.
      if (cancelled()) {
        InboxOutcome none{std::string(id), {}};
        if (request.hand_over && !request.hand_over(none))
          return std::unexpected(std::string("cannot hand the messages over"));
        return none;
      }
      auto last = look(true);
      if (!last) return std::unexpected(std::move(last.error()));
      return std::move(**last);
    }
  }
}

std::expected<InboxOutcome, std::string> inbox_message_result(std::string_view id,
                                                              std::int64_t message) {
  if (!is_valid_perch_id(id)) return std::unexpected("invalid perch id: " + to_valid_utf8(id));
  const std::filesystem::path owlery = owlery_dir();
  const std::filesystem::path perch = path_from_utf8(id);
  if (!is_dir(owlery / perch)) return std::unexpected("no perch " + to_valid_utf8(id));
  auto pending = peek_pending(perch, owlery, std::nullopt);
  if (!pending) return std::unexpected(std::move(pending.error().message));
  for (auto& found : *pending) {
    if (found.id == message) return InboxOutcome{std::string(id), {std::move(found)}};
  }
  return std::unexpected("no pending message " + std::to_string(message) + " for " +
                         to_valid_utf8(id));
}

std::expected<void, std::string> inbox_mark_read(std::string_view id, std::int64_t message) {
  if (!is_valid_perch_id(id)) return std::unexpected("invalid perch id: " + to_valid_utf8(id));
  const std::filesystem::path owlery = owlery_dir();
  const std::filesystem::path perch = path_from_utf8(id);
  if (!is_dir(owlery / perch)) return std::unexpected("no perch " + to_valid_utf8(id));
  auto marked = mark_delivered(perch, owlery, message);
  if (!marked) return std::unexpected(std::move(marked.error().message));
  return {};
}

}  // namespace nuv
