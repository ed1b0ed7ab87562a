#include "owl/ring.hpp"

#include <optional>

#include "common/owlery.hpp"
#include "common/spool.hpp"
#include "common/text.hpp"
#include "owl/inbox.hpp"
#include "owl/send.hpp"

namespace nuv {

std::expected<RingOutcome, std::string> ring_result(std::string_view target, std::string_view from,
                                                    std::string_view body,
                                                    std::chrono::milliseconds timeout,
                                                    const std::atomic<bool>* cancel,
                                                    const RingHandOver& hand_over) {
  if (!is_valid_perch_id(from) || !path_exists(perch_dir(from))) {
    return std::unexpected("no perch " + to_valid_utf8(from));
  }
  const std::filesystem::path owlery = owlery_dir();
  const std::filesystem::path asker = path_from_utf8(from);
  // The answer is told apart from everything before it by the spool's row numbers, not by the
  // clock: rows only ever get larger numbers, so a message stored after this point is above the
  // mark, while a clock of whole seconds cannot tell an older answer from the same second.
  const auto mark = spool_high_water(asker, owlery);
  if (!mark)
    return std::unexpected("cannot read the spool of " + to_valid_utf8(from) + ": " +
                           mark.error().message);
  // The answer is taken from the asker's own perch, as a consumer: a perch that its listener
  // reads (or another reader keeps) would never let the answer through, so nothing is sent.
  if (auto probe = lock_perch_for_reading(from); !probe) return std::unexpected(probe.error());
  const std::int64_t started = unix_now();

  // The question carries its key and says that an answer is awaited; only a message from the
  // target that replies to that key is its answer, and any other stays in the asker's inbox.
  std::string question;
  const auto sent = send_result(target, from, body, SendThread{std::nullopt, &question, true});
  if (!sent) return std::unexpected(sent.error());
  RingOutcome outcome{sent->target, RingStatus::Queued, std::nullopt};
  switch (sent->status) {
    case SendStatus::NoPerch:
      outcome.status = RingStatus::NoPerch;
      return outcome;
    case SendStatus::EmptyMessage:
      outcome.status = RingStatus::EmptyMessage;
      return outcome;
    case SendStatus::Queued:
      return outcome;  // nobody is there to answer now; the question waits in the spool
    case SendStatus::Unconfirmed:
      // The listener may have the question: its answer is waited for as after a sent one, and
      // without one the ring says it is unsure.
      outcome.status = RingStatus::Unconfirmed;
      break;
    case SendStatus::Sent:
      break;
  }

  const auto cancelled = [&] { return cancel != nullptr && cancel->load(); };
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The files are marked before the look, so an answer stored between the look and the wait
    // still counts as a change and is not left until the deadline.
    const SpoolFilesMark seen = spool_files_mark(asker, owlery);
    // A look that cannot take the consumer lock (another reader is taking messages), or whose
    // claim fails (a spool busy for seconds), counts as no answer yet: the next change or the
    // deadline brings another look.
    if (const auto consumer = lock_perch_for_reading(from)) {
      // Seen under the lock: an answer that lands after the call was called off stays in the
      // asker's inbox instead of going to a caller that no longer listens.
      if (cancelled()) return outcome;
      const auto reply = claim_reply(asker, owlery, target, *mark, started, question);
      if (reply && *reply) {
        const SpoolMessage& answer = **reply;
        // Claimed and not marked: from here on a ring that stops leaves the answer pending in
        // the asker's inbox, where the next reader finds it.
        if (cancelled()) return outcome;
        const RingOutcome answered{outcome.target, RingStatus::SentAndReplied, answer.body};
        if (hand_over && !hand_over(answered)) {
          return std::unexpected("cannot hand the answer over; it stays pending in " +
                                 to_valid_utf8(from) + "'s inbox");
        }
        if (auto marked = mark_delivered(asker, owlery, answer.id); !marked) {
          return std::unexpected("answer handed over but not marked delivered: " +
                                 marked.error().message);
        }
        return answered;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) return outcome;
    wait_for_spool_change(asker, owlery, seen, deadline, cancel);
    if (cancelled()) return outcome;
  }
}

}  // namespace nuv
