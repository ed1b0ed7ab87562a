#include "owl/ring.hpp"

#include <optional>
#include <utility>

#include "common/owlery.hpp"
#include "common/spool.hpp"
#include "common/text.hpp"
#include "owl/inbox.hpp"
#include "owl/send.hpp"

namespace nuv {

std::expected<RingQuestion, std::string> ring_ask(std::string_view target, std::string_view from,
                                                  std::string_view body) {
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
  std::string key;
  const auto sent = send_result(target, from, body, SendThread{std::nullopt, &key, true});
  if (!sent) return std::unexpected(sent.error());
  RingQuestion question{sent->target,
                        std::string(from),
                        RingOutcome{sent->target, RingStatus::Queued, std::nullopt},
                        false,
                        *mark,
                        started,
                        std::move(key)};
  switch (sent->status) {
    case SendStatus::NoPerch:
      question.outcome.status = RingStatus::NoPerch;
      return question;
    case SendStatus::EmptyMessage:
      question.outcome.status = RingStatus::EmptyMessage;
      return question;
    case SendStatus::Queued:
      return question;  // nobody is there to answer now; the question waits in the spool
    case SendStatus::Unconfirmed:
      // The listener may have the question: its answer is waited for as after a sent one, and
      // without one the ring says it is unsure.
      question.outcome.status = RingStatus::Unconfirmed;
      break;
    case SendStatus::Sent:
      break;
  }
  question.awaits = true;
  return question;
}

std::expected<std::optional<RingOutcome>, std::string> ring_answer(const RingQuestion& question,
                                                                   const std::atomic<bool>* cancel,
                                                                   const RingHandOver& hand_over) {
  const auto cancelled = [&] { return cancel != nullptr && cancel->load(); };
  // A look that cannot take the consumer lock (another reader is taking messages), or whose
  // claim fails (a spool busy for seconds), counts as no answer yet: the next change or the
  // deadline brings another look.
  const auto consumer = lock_perch_for_reading(question.from);
  if (!consumer) return std::nullopt;
  // Seen under the lock: an answer that lands after the call was called off stays in the
  // asker's inbox instead of going to a caller that no longer listens.
  if (cancelled()) return std::nullopt;
  const std::filesystem::path owlery = owlery_dir();
  const std::filesystem::path asker = path_from_utf8(question.from);
  const auto reply =
      claim_reply(asker, owlery, question.target, question.after, question.since, question.key);
  if (!reply || !*reply) return std::nullopt;
  const SpoolMessage& answer = **reply;
  // Claimed and not marked: from here on a ring that stops leaves the answer pending in the
  // asker's inbox, where the next reader finds it.
  if (cancelled()) return std::nullopt;
  const RingOutcome answered{question.outcome.target, RingStatus::SentAndReplied, answer.body};
  if (hand_over && !hand_over(answered)) {
    return std::unexpected("cannot hand the answer over; it stays pending in " +
                           to_valid_utf8(question.from) + "'s inbox");
  }
  if (auto marked = mark_delivered(asker, owlery, answer.id); !marked) {
    return std::unexpected("answer handed over but not marked delivered: " +
                           marked.error().message);
  }
  return answered;
}

std::expected<RingOutcome, std::string> ring_result(std::string_view target, std::string_view from,
                                                    std::string_view body,
                                                    std::chrono::milliseconds timeout,
                                                    const std::atomic<bool>* cancel,
                                                    const RingHandOver& hand_over) {
  const auto question = ring_ask(target, from, body);
  if (!question) return std::unexpected(question.error());
  if (!question->awaits) return question->outcome;
  const auto cancelled = [&] { return cancel != nullptr && cancel->load(); };
  const std::filesystem::path owlery = owlery_dir();
  const std::filesystem::path asker = path_from_utf8(from);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The files are marked before the look, so an answer stored between the look and the wait
    // still counts as a change and is not left until the deadline.
    const SpoolFilesMark seen = spool_files_mark(asker, owlery);
    auto answered = ring_answer(*question, cancel, hand_over);
    if (!answered) return std::unexpected(std::move(answered.error()));
    if (*answered) return std::move(**answered);
    if (cancelled() || std::chrono::steady_clock::now() >= deadline) return question->outcome;
    wait_for_spool_change(asker, owlery, seen, deadline, cancel);
    if (cancelled()) return question->outcome;
  }
}

}  // namespace nuv
