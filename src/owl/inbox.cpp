#include "owl/inbox.hpp"

#include <filesystem>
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

  // One look: peek, or through a hand-out choose, hand over and mark. `done` says whether an
  // empty look ends the call; a look with messages always does.
  const auto look = [&](bool done) -> std::expected<std::optional<InboxOutcome>, std::string> {
    if (request.peek) {
      auto messages = peek(id, request);
      if (!messages) return std::unexpected(std::move(messages.error()));
      if (messages->empty() && !done) return std::optional<InboxOutcome>();
      InboxOutcome outcome{std::string(id), std::move(*messages)};
      if (request.hand_over && !request.hand_over(outcome))
        return std::unexpected(std::string("cannot hand the messages over"));
      return std::optional<InboxOutcome>(std::move(outcome));
    }
    auto handout = open_handout(id);
    if (!handout) return std::unexpected(std::move(handout.error()));
    // What this reader's earlier calls could not mark is neither chosen again nor forgotten: the
    // mark below tries it again, and what still fails goes back to the ledger.
    const auto keep_unmarked = [&] {
      if (request.unmarked == nullptr) return;
      const std::lock_guard ledger(request.unmarked->mutex);
      request.unmarked->ids = handout->unmarked;
    };
    if (request.unmarked != nullptr) {
      const std::lock_guard ledger(request.unmarked->mutex);
      handout->unmarked = request.unmarked->ids;
    }
    auto chosen = choose_handout(*handout, HandoutChoice{request.limit, request.message});
    if (!chosen) return std::unexpected(std::move(chosen.error()));
    if (chosen->empty() && !done) return std::optional<InboxOutcome>();
    InboxOutcome outcome{std::string(id), std::move(*chosen)};
    if (request.hand_over && !request.hand_over(outcome))
      return std::unexpected(std::string("cannot hand the messages over; they stay pending"));
    std::vector<std::int64_t> handed;
    for (const SpoolMessage& message : outcome.messages) handed.push_back(message.id);
    auto marked = mark_handed(*handout, handed);
    keep_unmarked();
    if (!marked) return std::unexpected(std::move(marked.error()));
    return std::optional<InboxOutcome>(std::move(outcome));
  };

  // A numbered message is there or not: nothing to wait for.
  const auto wait = request.message ? std::chrono::milliseconds(0) : request.wait;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  const auto cancelled = [&] { return request.cancel != nullptr && request.cancel->load(); };
  for (;;) {
    // The mark is taken before the read, so a message that lands between the read and the
    // wait still counts as a change. A read that will not wait needs none.
    const bool may_wait = wait.count() > 0;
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

}  // namespace nuv
