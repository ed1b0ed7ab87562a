#include "owl/inbox.hpp"

#include <filesystem>
#include <string>
#include <utility>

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

}  // namespace

std::expected<InboxOutcome, std::string> inbox_result(std::string_view id,
                                                      const InboxRequest& request) {
  if (!is_valid_perch_id(id)) return std::unexpected("invalid perch id: " + to_valid_utf8(id));
  const std::filesystem::path owlery = owlery_dir();
  const std::filesystem::path perch = path_from_utf8(id);
  if (!is_dir(owlery / perch)) return std::unexpected("no perch " + to_valid_utf8(id));

  const auto deadline = std::chrono::steady_clock::now() + request.wait;
  const auto cancelled = [&] { return request.cancel != nullptr && request.cancel->load(); };
  for (;;) {
    // The mark is taken before the read, so a message that lands between the read and the
    // wait still counts as a change. A read that will not wait needs none.
    const bool may_wait = request.wait.count() > 0;
    const SpoolFilesMark mark = may_wait ? spool_files_mark(perch, owlery) : SpoolFilesMark{};
    auto messages = request.peek ? peek_pending(perch, owlery, request.limit)
                                 : take_pending(perch, owlery, request.limit);
    if (!messages) return std::unexpected(unreadable(id, messages.error()));
    if (!messages->empty() || !may_wait || cancelled())
      return InboxOutcome{std::string(id), std::move(*messages)};
    if (!wait_for_spool_change(perch, owlery, mark, deadline, request.cancel)) {
      // Time is up or the wait was called off. One last look after a time-out catches a
      // message whose files changed in the same tick as the deadline; a cancel reads nothing.
      if (cancelled()) return InboxOutcome{std::string(id), {}};
      auto last = request.peek ? peek_pending(perch, owlery, request.limit)
                               : take_pending(perch, owlery, request.limit);
      if (!last) return std::unexpected(unreadable(id, last.error()));
      return InboxOutcome{std::string(id), std::move(*last)};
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
