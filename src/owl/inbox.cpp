#include "owl/inbox.hpp"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/owlery.hpp"
#include "common/spool.hpp"
#include "common/text.hpp"

namespace nuv {
namespace {

// A store failure named with the file it concerns.
std::string unreadable(std::string_view id, const StoreError& error) {
  return "cannot read the messages in " + path_text(perch_dir(id) / "spool.db") + ": " +
         error.message;
}

// The pending messages of a look that changes nothing: the selection of `request`.
std::expected<std::vector<SpoolMessage>, std::string> peek(std::string_view id,
                                                           const InboxRequest& request) {
  const std::filesystem::path owlery = owlery_dir();
  const std::filesystem::path perch = path_from_utf8(id);
  if (!request.message) {
    auto messages = peek_pending(perch, owlery, request.limit);
    if (!messages) return std::unexpected(unreadable(id, messages.error()));
    return std::move(*messages);
  }
  auto db = open_spool_for_reading(perch, owlery);
  if (!db) return std::unexpected(unreadable(id, db.error()));
  auto chosen = choose_pending(*db, perch, owlery, std::nullopt, request.message);
  if (!chosen) return std::unexpected(unreadable(id, chosen.error()));
  if (chosen->empty()) {
    return std::unexpected("no pending message " + std::to_string(*request.message) + " for " +
                           to_valid_utf8(id));
  }
  return std::move(*chosen);
}

}  // namespace

std::expected<InboxOutcome, std::string> inbox_result(std::string_view id,
                                                      const InboxRequest& request) {
  if (!is_valid_perch_id(id)) return std::unexpected("invalid perch id: " + to_valid_utf8(id));
  const std::filesystem::path owlery = owlery_dir();
  const std::filesystem::path perch = path_from_utf8(id);
  if (!is_dir(owlery / perch)) return std::unexpected("no perch " + to_valid_utf8(id));

  // A numbered message is there or not: nothing to wait for.
  const auto wait = request.message ? std::chrono::milliseconds(0) : request.wait;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  const auto cancelled = [&] { return request.cancel != nullptr && request.cancel->load(); };
  if (request.peek) {
    // A look hands nothing out, so it needs no hand-out, only the spool watch.
    for (;;) {
      // Taken before the look, so a message stored after the look still counts as a change.
      const SpoolFilesMark mark = spool_files_mark(perch, owlery);
      auto messages = peek(id, request);
      if (!messages) return std::unexpected(std::move(messages.error()));
      if (!messages->empty() || cancelled() || std::chrono::steady_clock::now() >= deadline) {
        InboxOutcome outcome{std::string(id), std::move(*messages)};
        if (request.hand_over && !request.hand_over(outcome))
          return std::unexpected(std::string("cannot hand the messages over"));
        return outcome;
      }
      (void)wait_for_spool_change(perch, owlery, mark, deadline, request.cancel);
    }
  }

  HandoutWait waiting;
  waiting.choice = HandoutChoice{request.limit, request.message};
  waiting.deadline = deadline;
  waiting.cancel = request.cancel;
  waiting.unmarked = request.unmarked;
  auto waited = wait_for_handout(id, waiting);
  if (!waited) return std::unexpected(std::move(waited.error()));
  if (!*waited) {
    // Called off: it reads nothing.
    InboxOutcome none{std::string(id), {}};
    if (request.hand_over && !request.hand_over(none))
      return std::unexpected(std::string("cannot hand the messages over"));
    return none;
  }
  OpenHandout& handout = (*waited)->handout;
  InboxOutcome outcome{std::string(id), std::move((*waited)->messages)};
  if (request.hand_over && !request.hand_over(outcome))
    return std::unexpected(std::string("cannot hand the messages over; they stay pending"));
  std::vector<std::int64_t> handed;
  for (const SpoolMessage& message : outcome.messages) handed.push_back(message.id);
  // An empty hand-out still marks: it retries what this reader's earlier calls could not mark.
  auto marked = mark_handed(handout, handed);
  // What is still unmarked goes back to the ledger, under the consumer lock the hand-out holds.
  if (request.unmarked != nullptr) {
    const std::lock_guard ledger(request.unmarked->mutex);
    request.unmarked->ids = handout.unmarked;
  }
  if (!marked) return std::unexpected(std::move(marked.error()));
  return outcome;
}

}  // namespace nuv
