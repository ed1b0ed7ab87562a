#include "cli/watch.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <expected>
#include <functional>
#include <iostream>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

#include <ftxui/component/component.hpp>
#include <ftxui/component/event.hpp>
#include <ftxui/component/screen_interactive.hpp>
#include <ftxui/dom/elements.hpp>

#include "cli/console.hpp"
#include "cli/format.hpp"
#include "common/owlery.hpp"
#include "owl/list.hpp"
#include "owl/log.hpp"
#include "owl/send.hpp"

namespace nuv::cli {
namespace {

using Clock = std::chrono::steady_clock;

// How often the home's files are looked at for a change (metadata only), and how often the
// owls pane is rebuilt even without one (ages move on, an owl's process may end).
constexpr auto kLookInterval = std::chrono::milliseconds(250);
constexpr auto kRefreshInterval = std::chrono::seconds(2);
// The conversation pane keeps this many lines; older ones scroll away.
constexpr std::size_t kKeptLines = 2000;
// Room the directory column gets in the owls pane.
constexpr std::size_t kDirColumns = 40;

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The conversation of the home as followed text: the first call gives the newest messages
// already stored, later ones what was stored since. Never takes or marks a message.
class ConversationFeed {
 public:
  // At most `backlog` messages from before the view started.
  explicit ConversationFeed(std::size_t backlog) : backlog_(backlog) {}

  // Text for the messages not yet given; waits for one until `deadline` or *stop (when given).
  // The error of the log when the home cannot be read.
  std::expected<std::string, std::string> next_text(Clock::time_point deadline,
                                                    const std::atomic<bool>* stop) {
    std::string text;
    const auto add = [&](const std::vector<LogEntry>& entries) {
      for (const LogEntry& entry : entries) text += log_text(entry);
    };
    if (!cursor_.started) {
      LogQuery query;
      query.limit = backlog_;
      auto entries = read_log(home_dir(), query, &cursor_);
      if (!entries) return std::unexpected(entries.error());
      add(*entries);
      return text;
    }
    auto entries = follow_log(home_dir(), LogQuery{}, cursor_, deadline, stop);
    if (!entries) return std::unexpected(entries.error());
    add(*entries);
    return text;
  }

 private:
  std::size_t backlog_;
  LogCursor cursor_;
};

// Owls, reservations held and pending counts as the library reports them now.
std::vector<OwlRow> current_rows() {
  const ListOutcome owls = list_result(false, false, true);
  // The pane still shows the owls when the reservations cannot be read.
  const auto held = reservations_result(std::nullopt, {});
  return owl_rows(owls, held ? *held : ReservationsOutcome{}, now_seconds());
}

// What the typed line did, in one sentence for the status line.
std::string send_line_result(const std::string& line, const std::string& from) {
  const auto parsed = parse_send_line(line);
  if (!parsed) return "Type the target owl, a space, then the message.";
  const auto limit = max_message_bytes();
  if (!limit) return limit.error();
  if (auto error = message_size_error(parsed->target, parsed->body, *limit)) return *error;
  const auto result = send_result(parsed->target, from, parsed->body);
  if (!result) return result.error();
  std::string said = send_text(*result);
  while (!said.empty() && said.back() == '\n') said.pop_back();
  return said;
}

// What the background worker hands the screen, applied on the screen's thread.
struct Update {
  std::optional<std::vector<OwlRow>> rows;
  std::vector<std::string> lines;
  std::optional<std::string> status;
};

// Shared between the screen's thread and the worker. The worker posts to the screen only while
// `closed` is false, under `lock`; the view closes itself under the same lock, so no post can
// race the screen's own shutdown.
struct Shared {
  std::mutex lock;
  std::condition_variable wake;
  bool closed = false;
  std::deque<std::string> to_send;
};

ftxui::Element owls_pane(const std::vector<OwlRow>& rows) {
  using namespace ftxui;
  if (rows.empty()) return text("No owls yet.") | dim;
  std::vector<Elements> grid;
  const auto cell = [](std::string value) {
    return text(std::move(value)) | size(WIDTH, GREATER_THAN, 1);
  };
  grid.push_back({cell("ID") | bold, cell("  STATE") | bold, cell("  ONLINE") | bold,
                  cell("  AGE") | bold, cell("  PENDING") | bold, cell("  HELD") | bold,
                  cell("  DIRECTORY") | bold});
  for (const OwlRow& row : rows) {
    grid.push_back({cell(row.id), cell("  " + row.state), cell(row.online ? "  yes" : "  no"),
                    cell("  " + row.age), cell("  " + std::to_string(row.pending)),
                    cell("  " + std::to_string(row.held)), cell("  " + row.cwd)});
  }
  return gridbox(std::move(grid));
}

ftxui::Element conversation_pane(const std::deque<std::string>& lines) {
  using namespace ftxui;
  if (lines.empty()) return text("No messages yet.") | dim;
  Elements shown;
  shown.reserve(lines.size());
  for (const std::string& line : lines) shown.push_back(text(line));
  // The newest line in view, as a followed log shows it.
  return vbox(std::move(shown)) | focusPositionRelative(0, 1) | frame;
}

// The lines a block of followed text makes, without the empty last one.
void append_lines(std::vector<std::string>& out, std::string_view block) {
  while (!block.empty()) {
    const auto end = block.find('\n');
    out.emplace_back(block.substr(0, end));
    if (end == std::string_view::npos) break;
    block.remove_prefix(end + 1);
  }
}

// The worker: follows the conversation, rebuilds the owls pane when the home changes or the
// timer says so, and sends what the person typed, posting each result to the screen.
void run_worker(ftxui::ScreenInteractive& screen, Shared& shared, const std::string& from,
                const std::atomic<bool>& stop_requested, const std::function<void(Update)>& apply) {
  const auto post = [&](Update update) {
    std::lock_guard guard(shared.lock);
    if (shared.closed) return;
    screen.Post([&apply, update = std::move(update)]() mutable { apply(std::move(update)); });
    // A task alone does not redraw the screen; an event does.
    screen.PostEvent(ftxui::Event::Custom);
  };
  ConversationFeed feed(kKeptLines);
  std::vector<std::int64_t> seen_mark;
  auto refreshed = Clock::time_point{};
  for (;;) {
    Update update;
    std::vector<std::int64_t> mark = home_mark();
    const bool changed = mark != seen_mark;
    if (changed || Clock::now() - refreshed >= kRefreshInterval) {
      update.rows = current_rows();
      refreshed = Clock::now();
    }
    // The spools are opened only when their files changed (the first look counts as one).
    if (changed) {
      if (auto text = feed.next_text(Clock::now(), nullptr)) {
        append_lines(update.lines, *text);
      } else {
        update.status = "Cannot read the conversation: " + text.error();
      }
      seen_mark = std::move(mark);
    }
    if (update.rows || !update.lines.empty() || update.status) post(std::move(update));

    std::optional<std::string> line;
    {
      std::unique_lock guard(shared.lock);
      shared.wake.wait_for(guard, kLookInterval,
                           [&] { return shared.closed || !shared.to_send.empty(); });
      if (shared.closed) return;
      if (!shared.to_send.empty()) {
        line = std::move(shared.to_send.front());
        shared.to_send.pop_front();
      }
    }
    if (stop_requested.load()) {
      // A request to end from outside (SIGINT, SIGTERM): the view closes itself.
      std::lock_guard guard(shared.lock);
      if (!shared.closed) {
        shared.closed = true;
        screen.Exit();
      }
      return;
    }
    if (line) post(Update{.rows = {}, .lines = {}, .status = send_line_result(*line, from)});
  }
}

// The conversation as followed text until a request to end: what log --follow --format text
// prints, for a terminal that cannot draw or output that is no terminal.
int run_plain(const std::atomic<bool>& stop_requested) {
  ConversationFeed feed(std::numeric_limits<std::size_t>::max());
  while (!stop_requested.load()) {
    const auto text = feed.next_text(Clock::now() + std::chrono::seconds(1), &stop_requested);
    if (!text) {
      std::cerr << "nuv: " << text.error() << '\n';
      return 1;
    }
    if (!text->empty() && (std::fwrite(text->data(), 1, text->size(), stdout) != text->size() ||
                           std::fflush(stdout) != 0))
      return 1;  // the reader went away
  }
  return 130;
}

// The process's stop flag: set by SIGINT and SIGTERM (console control events on Windows).
std::atomic<bool> g_stop_requested{false};

}  // namespace

std::string age_text(std::int64_t seconds) {
  if (seconds < 0) seconds = 0;
  if (seconds < 60) return std::to_string(seconds) + "s";
  if (seconds < 3600) return std::to_string(seconds / 60) + "m";
  if (seconds < 86400) return std::to_string(seconds / 3600) + "h";
  return std::to_string(seconds / 86400) + "d";
}

std::string short_path(std::string_view path, std::size_t columns) {
  const std::string shown = one_line(path);
  if (shown.size() <= columns || columns < 4) return shown;
  // Keep the tail, starting at a separator when one is near, behind an ellipsis.
  std::string_view tail = std::string_view(shown).substr(shown.size() - (columns - 1));
  // Never start inside a UTF-8 sequence.
  while (!tail.empty() && (static_cast<unsigned char>(tail.front()) & 0xC0) == 0x80)
    tail.remove_prefix(1);
  if (const auto slash = tail.find_first_of("/\\");
      slash != std::string_view::npos && slash + 1 < tail.size())
    tail.remove_prefix(slash);
  return "\xE2\x80\xA6" + std::string(tail);
}

std::vector<OwlRow> owl_rows(const ListOutcome& owls, const ReservationsOutcome& held,
                             std::int64_t now) {
  std::vector<OwlRow> rows;
  for (const auto* entries : {&owls.online, &owls.offline}) {
    for (const ListEntry& entry : *entries) {
      OwlRow row;
      row.id = one_line(entry.id);
      row.state = one_line(entry.state);
      row.cwd = entry.cwd ? short_path(*entry.cwd, kDirColumns) : std::string();
      row.age = entry.started ? age_text(now - *entry.started) : std::string();
      row.pending = entry.pending;
      row.online = entry.online;
      row.held = static_cast<std::size_t>(
          std::ranges::count(held.reservations, entry.id, &HeldReservation::holder) +
          std::ranges::count(held.claims, entry.id, &HeldClaim::holder));
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

std::optional<SendLine> parse_send_line(std::string_view line) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!line.empty() && blank(line.front())) line.remove_prefix(1);
  if (!line.empty() && line.front() == '@') line.remove_prefix(1);
  std::size_t end = 0;
  while (end < line.size() && !blank(line[end])) ++end;
  SendLine parsed{std::string(line.substr(0, end)), {}};
  line.remove_prefix(end);
  while (!line.empty() && blank(line.front())) line.remove_prefix(1);
  while (!line.empty() && blank(line.back())) line.remove_suffix(1);
  // A trailing colon after the target ("bob: hi") is how people address someone in a chat.
  if (parsed.target.size() > 1 && parsed.target.back() == ':') parsed.target.pop_back();
  if (parsed.target.empty() || line.empty()) return std::nullopt;
  parsed.body = std::string(line);
  return parsed;
}

int watch_main(const std::string& from) {
  if (!stdout_is_terminal() || !stdin_is_terminal() || !terminal_can_draw()) {
    catch_stop_requests(g_stop_requested);
    return run_plain(g_stop_requested);
  }
  using namespace ftxui;
  auto screen = ScreenInteractive::Fullscreen();
  // Ctrl-C is a key here: it ends the view the way q does, through the one closing path.
  screen.ForceHandleCtrlC(false);
  // Suspending would take the screen down and up again under the worker's feet.
  screen.ForceHandleCtrlZ(false);
  Shared shared;
  const auto close_view = [&] {
    std::lock_guard guard(shared.lock);
    if (shared.closed) return;
    shared.closed = true;
    screen.Exit();
  };

  // State of the screen's thread alone.
  std::vector<OwlRow> rows = current_rows();
  std::deque<std::string> lines;
  std::string status = "Messages go out from " + one_line(from) + ".";
  std::string draft;
  bool typing = false;
  const std::function<void(Update)> apply = [&](Update update) {
    if (update.rows) rows = std::move(*update.rows);
    for (std::string& line : update.lines) lines.push_back(std::move(line));
    while (lines.size() > kKeptLines) lines.pop_front();
    if (update.status) status = std::move(*update.status);
  };

  InputOption input_option;
  input_option.multiline = false;
  input_option.on_enter = [&] {
    if (draft.empty()) return;
    {
      std::lock_guard guard(shared.lock);
      shared.to_send.push_back(draft);
    }
    shared.wake.notify_all();
    status = "Sending...";
    draft.clear();
    // Back to the keys of the view: q quits again.
    typing = false;
  };
  Component input = Input(&draft, "TARGET message", input_option);
  Component view = Renderer(input, [&] {
    const std::string sender = one_line(from);
    Element send_line = hbox({text(" send as " + sender + ": "),
                              typing ? input->Render() | flex
                                     : text("press Enter or i to type a message") | dim | flex});
    std::string keys =
        typing ? " Enter sends  Esc stops typing" : " q quits  Enter/i types a message";
    return vbox({
        window(text(" owls "), owls_pane(rows)),
        window(text(" conversation "), conversation_pane(lines)) | flex,
        send_line,
        hbox({text(" " + status) | flex, text(keys) | dim}),
    });
  });
  view = CatchEvent(view, [&](const Event& event) {
    if (event == Event::CtrlC) {
      close_view();
      return true;
    }
    if (event == Event::CtrlZ) return true;
    if (typing) {
      if (event == Event::Escape) {
        typing = false;
        return true;
      }
      return false;  // the send line takes it
    }
    if (event == Event::Character('q')) {
      close_view();
      return true;
    }
    if (event == Event::Return || event == Event::Character('i')) {
      typing = true;
      return true;
    }
    // Nothing else types into the line while it is not being typed in.
    return event.is_character();
  });

  // The worker starts at the first drawing: only then does the screen take posts (before, they
  // would race its setup). FTXUI has put its own signal handlers in place by then; ours replace
  // them for SIGINT and SIGTERM, so that a request to end goes through the one closing path too.
  std::thread worker;
  view = Renderer(view, [&, inner = view] {
    if (!worker.joinable()) {
      catch_stop_requests(g_stop_requested);
      worker = std::thread([&] { run_worker(screen, shared, from, g_stop_requested, apply); });
    }
    return inner->Render();
  });
  screen.Loop(view);
  {
    std::lock_guard guard(shared.lock);
    shared.closed = true;
  }
  shared.wake.notify_all();
  if (worker.joinable()) worker.join();
  return g_stop_requested.load() ? 130 : 0;
}
}  // namespace nuv::cli
