#include "owl/handout.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>
#include <variant>

#include "common/info.hpp"
#include "common/owlery.hpp"
#include "common/process.hpp"
#include "common/spool.hpp"
#include "common/text.hpp"

namespace nuv {
namespace {

namespace fs = std::filesystem;

// How long a reader waits for another reader (an inbox, a hook) to finish taking messages.
constexpr auto kReaderWait = std::chrono::seconds(5);

// True when `pid` is the live listener that perch `dir`'s record names: such a holder keeps
// the lock for its whole life, so waiting for it is pointless.
bool is_perch_listener(const fs::path& dir, std::uint32_t pid) {
  const auto info = read_info(dir);
  if (!info || info->state != OwlState::Listener) return false;
  const auto* recorded = std::get_if<std::uint32_t>(&info->pid);
  return recorded != nullptr && *recorded == pid &&
         is_owl_process_alive(pid, owl_start_limit(info->started));
}

std::string holder_text(const std::optional<std::uint32_t>& holder) {
  return holder ? "pid " + std::to_string(*holder) : std::string("another process");
}

std::string spool_text(const OpenHandout& handout) {
  return path_text(handout.owlery / handout.perch / "spool.db");
}

// "message 3" or "messages 3, 4".
std::string numbers_text(std::span<const std::int64_t> ids) {
  std::string text = ids.size() == 1 ? "message " : "messages ";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(ids[i]);
  }
  return text;
}

bool is_unmarked(const OpenHandout& handout, std::int64_t id) {
  return std::ranges::find(handout.unmarked, id) != handout.unmarked.end();
}

}  // namespace

std::expected<FileLock, std::string> lock_perch_for_reading(std::string_view id) {
  const fs::path dir = perch_dir(id);
  const fs::path file = consumer_lock_path(dir);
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

std::expected<OpenHandout, std::string> open_handout(std::string_view id) {
  if (!is_valid_perch_id(id)) return std::unexpected("invalid perch id: " + to_valid_utf8(id));
  OpenHandout handout = held_handout(id);
  if (!is_dir(handout.owlery / handout.perch))
    return std::unexpected("no perch " + to_valid_utf8(id));
  auto consumer = lock_perch_for_reading(id);
  if (!consumer) return std::unexpected(std::move(consumer.error()));
  handout.consumer = std::move(*consumer);
  return handout;
}

OpenHandout held_handout(std::string_view id) {
  OpenHandout handout;
  handout.id = std::string(id);
  handout.owlery = owlery_dir();
  handout.perch = path_from_utf8(id);
  return handout;
}

std::expected<std::vector<SpoolMessage>, std::string> choose_handout(OpenHandout& handout,
                                                                     const HandoutChoice& choice) {
  const auto unreadable = [&](const StoreError& error) {
    handout.spool.reset();
    return std::unexpected("cannot read the messages in " + spool_text(handout) + ": " +
                           error.message);
  };
  if (!handout.spool) {
    auto opened = open_spool_for_reading(handout.perch, handout.owlery);
    if (!opened) return unreadable(opened.error());
    handout.spool.emplace(std::move(*opened));
  }
  // Messages handed out but unmarked are left out after the selection: the limit is widened by
  // their number, so that they do not crowd out the ones behind them.
  std::optional<std::size_t> limit = choice.limit;
  if (limit && !choice.message) *limit += handout.unmarked.size();
  auto chosen =
      choose_pending(*handout.spool, handout.perch, handout.owlery, limit, choice.message);
  if (!chosen) return unreadable(chosen.error());
  std::erase_if(*chosen,
                [&](const SpoolMessage& message) { return is_unmarked(handout, message.id); });
  if (choice.limit && chosen->size() > *choice.limit) chosen->resize(*choice.limit);
  if (choice.message && chosen->empty()) {
    return std::unexpected("no pending message " + std::to_string(*choice.message) + " for " +
                           to_valid_utf8(handout.id));
  }
  if (chosen->empty()) {
    handout.spool.reset();  // nothing to mark: a reader that stays does not keep the file open
    return std::move(*chosen);
  }
  // Nothing goes out that could not be marked afterwards: such a reader would hand the same
  // messages out again and again.
  if (auto probed =
          probe_marking(*handout.spool, handout.perch, handout.owlery, chosen->front().id);
      !probed) {
    handout.spool.reset();
    return std::unexpected("cannot mark messages read in " + spool_text(handout) + ": " +
                           probed.error().message + "; nothing was handed out");
  }
  return std::move(*chosen);
}

std::expected<void, std::string> mark_handed(OpenHandout& handout,
                                             std::span<const std::int64_t> handed) {
  for (const std::int64_t id : handed) {
    if (!is_unmarked(handout, id)) handout.unmarked.push_back(id);
  }
  if (handout.unmarked.empty()) return {};
  std::ranges::sort(handout.unmarked);
  std::optional<StoreConnection> spool = std::exchange(handout.spool, std::nullopt);
  std::expected<void, StoreError> marked;
  if (!spool) {
    auto opened = open_spool_for_reading(handout.perch, handout.owlery);
    if (opened) {
      spool.emplace(std::move(*opened));
    } else {
      marked = std::unexpected(std::move(opened.error()));
    }
  }
  if (spool) marked = mark_delivered_ids(*spool, handout.perch, handout.owlery, handout.unmarked);
  if (!marked) {
    return std::unexpected(numbers_text(handout.unmarked) +
                           (handout.unmarked.size() == 1 ? " was" : " were") +
                           " handed out but not marked read (" + marked.error().message +
                           "); a later reader may hand them out again under the same numbers");
  }
  handout.unmarked.clear();
  return {};
}

std::expected<std::optional<WaitedHandout>, std::string> wait_for_handout(std::string_view id,
                                                                          const HandoutWait& wait) {
  if (!is_valid_perch_id(id)) return std::unexpected("invalid perch id: " + to_valid_utf8(id));
  const fs::path owlery = owlery_dir();
  const fs::path perch = path_from_utf8(id);
  const auto cancelled = [&] { return wait.cancel != nullptr && wait.cancel->load(); };
  bool look = true;
  for (bool first = true;; first = false) {
    // Taken before the look, so that a message stored after the look changes the files since.
    const SpoolFilesMark mark = spool_files_mark(perch, owlery);
    // The first look is made even when called off already: a reader that asked without
    // waiting still gets what is there.
    if (!first && cancelled()) return std::nullopt;
    if (wait.still && !wait.still()) return std::nullopt;
    const bool last = std::chrono::steady_clock::now() >= wait.deadline;
    if (look || last) {
      auto handout = open_handout(id);
      if (handout) {
        if (wait.unmarked != nullptr) {
          const std::lock_guard ledger(wait.unmarked->mutex);
          handout->unmarked = wait.unmarked->ids;
        }
        auto chosen = choose_handout(*handout, wait.choice);
        if (!chosen) return std::unexpected(std::move(chosen.error()));
        if (!chosen->empty() && (!wait.worth || wait.worth(*chosen)))
          return WaitedHandout{std::move(*handout), std::move(*chosen)};
        if (last) return WaitedHandout{std::move(*handout), {}};
      } else if (!wait.busy_is_empty || !is_dir(owlery / perch)) {
        return std::unexpected(std::move(handout.error()));
      } else if (last) {
        return std::nullopt;
      }
      // The hand-out (and its lock) goes here: a waiting reader holds nothing.
    }
    auto until = wait.deadline;
    if (wait.still) {
      until = std::min(until, std::chrono::steady_clock::now() + wait.still_every);
    }
    look = wait_for_spool_change(perch, owlery, mark, until, wait.cancel);
  }
}

}  // namespace nuv
