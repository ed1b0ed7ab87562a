#include "cli/mcp_session.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <streambuf>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "cli/hook_guard.hpp"
#include "cli/mcp.hpp"
#include "cli/mcp_pool.hpp"
#include "cli/mcp_schema.hpp"
#include "cli/mcp_tasks.hpp"
#include "cli/mcp_tools.hpp"
#include "common/frame.hpp"
#include "common/spool.hpp"
#include "common/text.hpp"

namespace nuv::cli {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// ---------------------------------------------------------------------------------------------
// JSON-RPC.

struct RpcError {
  int code;
  std::string message;
};

constexpr int kUnsupportedVersion = -32022;
// The tool list does not change while a server runs; a minute bounds how long a client keeps
// it across an upgrade of nuv.
constexpr std::int64_t kListTtlMs = 60000;

// A reply to a message without a usable id carries `"id": null` as JSON-RPC asks, up to
// 2025-06-18; from 2025-11-25 on the protocol's error reply leaves the id out instead.
json error_reply(const std::optional<json>& id, int code, std::string_view message,
                 std::string_view version = kToolErrorVersion) {
  json reply = {{"jsonrpc", "2.0"}};
  if (id) {
    reply["id"] = *id;
  } else if (version < kToolErrorVersion) {
    reply["id"] = nullptr;
  }
  reply["error"] = {{"code", code}, {"message", message}};
  return reply;
}

// JSON-RPC ids are strings or integers. An integral number written with a fraction or an
// exponent (1.0, 1e3) is an integer to JSON Schema, and so to the clients that check ids.
bool is_request_id(const json& id) {
  if (id.is_string() || id.is_number_integer()) return true;
  if (!id.is_number_float()) return false;
  const double d = id.get<double>();
  return std::isfinite(d) && std::trunc(d) == d;
}

json result_reply(const json& id, json result) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

std::string_view negotiated_version(const std::string& requested) {
  for (const auto version : kMcpProtocolVersions) {
    if (version == requested) return version;
  }
  return kMcpProtocolVersions.back();
}

// What the server does, told to the model once per session.
std::string instructions_text(const McpOptions& options) {
  std::string text =
      "nuv connects the AI coding agents (owls) on this machine. list shows who is there and "
      "how many messages wait for each; send writes to an owl (handed over at once when it "
      "listens, else kept in its inbox); inbox reads your messages (wait_seconds waits for "
      "one); ring sends a question and waits for the answer. ";
  if (options.owl_id) {
    text += "You are owl \"" + *options.owl_id + "\" (set with --id, NUV_OWL or OWL).";
  } else {
    text +=
        "inbox, ring, whoami, join and leave act for the owl that this agent session joined "
        "(found on each call as the one live owl recorded for the process that started this "
        "server, as the session-start hook records it); when there is none yet, or more than "
        "one, they answer with an error saying so, and --id ID or OWL names the owl instead. "
        "send works without an owl, but then the message carries no reply address.";
  }
  text +=
      "\nBefore you change files, reserve them with reserve (and release them when done); an "
      "edit of a file another owl reserved is refused.\n";
  std::error_code ec;
  const fs::path here = fs::current_path(ec);
  if (!ec) text += held_here_text(options.owl_id.value_or(""), path_text(here));
  return text;
}

json initialize_result(std::string_view version, const McpOptions& options) {
  json server = {{"name", "nuv"}};
  if (version >= kStructuredVersion) server["title"] = "nuv";
  server["version"] = options.version;
  return {{"protocolVersion", version},
          {"capabilities", {{"tools", {{"listChanged", false}}}}},
          {"serverInfo", std::move(server)},
          {"instructions", instructions_text(options)}};
}

// A tool call that passed the protocol's checks, for a worker to run.
// tool error (a result the model reads and can correct) from 2025-11-25 on.
std::expected<std::variant<ToolJob, json>, RpcError> check_call(const json& params,
                                                                std::string_view version) {
  const auto name = params.find("name");
  if (name == params.end() || !name->is_string()) {
    return std::unexpected(RpcError{kInvalidParams, "tools/call needs a tool name"});
  }
  const ToolEntry* spec = find_tool(name->get<std::string>());
  if (spec == nullptr) {
    return std::unexpected(RpcError{kInvalidParams, "unknown tool: " + name->get<std::string>()});
  }
  json args = params.value("arguments", json::object());
  if (!args.is_object()) {
    return std::unexpected(
        RpcError{kInvalidParams, "invalid arguments for " + spec->name + ": not an object"});
  }
  if (auto mismatch = schema_mismatch(spec->input, args)) {
    std::string message = "invalid arguments for " + spec->name + ": " + *mismatch;
    if (version >= kToolErrorVersion) return tool_failure(message);
    return std::unexpected(RpcError{kInvalidParams, std::move(message)});
  }
  return ToolJob{spec, std::move(args)};
}

// The revision a request names in its own _meta (the revisions without a handshake), if any.
std::optional<std::string> stated_version(const json& params) {
  const auto meta = params.find("_meta");
  if (meta == params.end() || !meta->is_object()) return std::nullopt;
  const auto version = meta->find("io.modelcontextprotocol/protocolVersion");
  if (version == meta->end() || !version->is_string()) return std::nullopt;
  return version->get<std::string>();
}

// What a stateless client learns before its first call; the instructions name this server's
// owl, so a shared cache must not keep it.
json discover_result(const McpOptions& options) {
  return {
      {"supportedVersions", json::array({kStatelessVersion})},
      {"capabilities", {{"tools", json::object()}, {"extensions", tasks_capability()}}},
      {"_meta",
       {{"io.modelcontextprotocol/serverInfo", {{"name", "nuv"}, {"version", options.version}}}}},
      {"instructions", instructions_text(options)},
      {"ttlMs", kListTtlMs},
      {"cacheScope", "private"}};
}

// ---------------------------------------------------------------------------------------------
// The session. The reading thread answers everything but tool calls at once, in input order;
// tool calls run on a small pool of workers, so that a ping, a send or a list is answered while
// an inbox or a ring waits. At most kRunningCalls run at once; more wait in order for a free
// worker, up to kCallsInFlight in all, and a call beyond that is refused at once (-32000).
// Every reply line is written whole under one mutex. inbox and ring write their own reply
// from inside the hand-over, before they mark what it carries; once a write fails, the output
// is taken as lost: no call takes messages any more and the session ends.

constexpr std::size_t kRunningCalls = 8;
constexpr std::size_t kCallsInFlight = 64;
// Waiting calls each have a thread of their own while they wait on the spool, so that a ping,
// a send or a list never queues behind them; this many at most.
constexpr std::size_t kWaitingCalls = 64;
constexpr int kServerBusy = -32000;

// The replies of one batch, written as one array when its last call ends.
struct BatchReply {
  json replies = json::array();
  // The reader's own hold until it has looked at every member, plus one per call not ended.
  std::size_t open = 1;
};

struct Call {
  json id;
  ToolJob job;
  std::string version;
  std::shared_ptr<BatchReply> batch;
  // The request's _meta.progressToken: while the call runs, notifications/progress go out for
  // it every McpOptions::progress_interval, the next one due at next_progress (under the
  // session's mutex, as is progress).
  std::optional<json> progress_token;
  std::chrono::steady_clock::time_point next_progress;
  std::int64_t progress = 0;
  bool waits = false;  // runs on a thread of its own (may_wait)
  // A call answered at once with this task: its result goes to the task, never to the output.
  std::shared_ptr<McpTask> task;
  // Read by the running tool; set by a cancellation or the end of input.
  std::atomic<bool> stop{false};
  // Under Session::mutex_: the client cancelled it; a worker took it from the queue; it runs
  // (taken, or a wait, while the output is not lost); its reply was handed to the output by the
  // tool itself (so none is written when it ends).
  bool cancelled = false;
  bool taken = false;
  bool started = false;
  bool answered = false;
  bool done = false;  // its reply, if any, is written and its thread may be joined
};

// A task and the call it stands for.
struct TaskSlot {
  std::shared_ptr<McpTask> task;
  std::shared_ptr<Call> call;
};

// How long an ended task can still be read by tasks/get.
constexpr auto kTaskKeptAfter = std::chrono::minutes(5);

class Session {
 public:
  Session(std::ostream& out, const McpOptions& options) : out_(out), options_(options) {
    progress_thread_ = std::thread([this] { send_progress(); });
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() { end_of_input(); }

  // One line of input: a parsed message, or the reason it is none.
  void on_line(const json& message) {
    if (message.is_array()) return on_batch(message);
    on_message(message, nullptr);
  }
  // A line that is no usable message; `id` is its id when that could still be read. A line
  // read as a notification is never answered.
  void on_unusable_line(std::string_view why, int code, const json* message = nullptr) {
    std::optional<json> id;
    if (message != nullptr && message->is_object()) {
      const auto at = message->find("id");
      if (at == message->end() && message->contains("method")) return;
      if (at != message->end() && is_request_id(*at)) id = *at;
    }
    write_line(session_error(id, code, why));
  }

  // True once a reply could not be written: the client can no longer hear the session.
  bool output_is_lost() {
    std::lock_guard lock(mutex_);
    return lost_;
  }

  // Ends every wait at once. Calls already read still run (their waits end at once) and are
  // answered; returns when the last one has ended.
  void end_of_input() {
    {
      std::lock_guard lock(mutex_);
      if (ended_) return;
      ended_ = true;
      for (const auto& call : in_flight_) call->stop = true;
    }
    collected_.notify_all();
    pool_.stop();
    std::vector<std::thread> waiting;
    {
      std::lock_guard lock(mutex_);
      for (auto& wait : wait_threads_) waiting.push_back(std::move(wait.thread));
      wait_threads_.clear();
    }
    for (auto& thread : waiting) thread.join();
    {
      std::lock_guard lock(mutex_);
      progress_ended_ = true;
    }
    progress_due_.notify_all();
    progress_thread_.join();
  }

 private:
  void on_batch(const json& batch) {
    if (version_ != kBatchVersion) {
      write_line(session_error(
          std::nullopt, kInvalidRequest,
          "batches are not supported in this protocol version: send one message per line"));
      return;
    }
    if (batch.empty()) {
      write_line(session_error(std::nullopt, kInvalidRequest, "empty batch"));
      return;
    }
    auto reply = std::make_shared<BatchReply>();
    for (const json& message : batch) on_message(message, reply);
    std::unique_lock lock(mutex_);
    close_batch_hold(reply, lock);
  }

  void on_message(const json& message, const std::shared_ptr<BatchReply>& batch) {
    if (!message.is_object()) {
      return answer(session_error(std::nullopt, kInvalidRequest, "a message must be a JSON object"),
                    batch);
    }
    const auto id = message.find("id");
    const bool has_id = id != message.end();
    const bool id_valid = has_id && is_request_id(*id);
    const std::optional<json> reply_id = id_valid ? std::optional<json>(*id) : std::nullopt;
    const auto method = message.find("method");
    // A response from the client answers nothing of ours: we send no requests.
    if (method == message.end() && id_valid &&
        (message.contains("result") || message.contains("error"))) {
      return;
    }
    const auto version = message.find("jsonrpc");
    if (version == message.end() || *version != "2.0") {
      return answer(session_error(reply_id, kInvalidRequest, "jsonrpc must be \"2.0\""), batch);
    }
    if (has_id && !id_valid) {
      return answer(
          session_error(std::nullopt, kInvalidRequest, "id must be a string or an integer"), batch);
    }
    if (method == message.end() || !method->is_string()) {
      return answer(session_error(reply_id, kInvalidRequest, "method must be a string"), batch);
    }
    const auto params_at = message.find("params");
    const bool params_valid = params_at == message.end() || params_at->is_object();
    const json params = params_at != message.end() && params_valid ? *params_at : json::object();
    const std::string name = method->get<std::string>();
    // A notification is never answered, not even when it is wrong.
    if (!has_id) {
      if (name == "notifications/cancelled" && params.contains("requestId")) {
        cancel(params.at("requestId"));
      }
      return;
    }
    if (!params_valid) {
      return answer(session_error(reply_id, kInvalidParams, "params must be an object"), batch);
    }
    // A request that names its revision in _meta needs no handshake and changes nothing of the
    // session: it is served under its own revision, beside an initialized session or none.
    if (const auto stated = stated_version(params)) {
      if (*stated != kStatelessVersion) {
        json reply = {
            {"jsonrpc", "2.0"},
            {"id", *id},
            {"error",
             {{"code", kUnsupportedVersion},
              {"message", "Unsupported protocol version"},
              {"data",
               {{"supported", json::array({kStatelessVersion})}, {"requested", *stated}}}}}};
        return answer(std::move(reply), batch);
      }
      const std::string session_version = std::exchange(version_, kStatelessVersion);
      const bool session_initialized = std::exchange(initialized_, true);
      on_request(*id, reply_id, name, params, batch);
      version_ = session_version;
      initialized_ = session_initialized;
      return;
    }
    on_request(*id, reply_id, name, params, batch);
  }

  void on_request(const json& id, const std::optional<json>& reply_id, const std::string& name,
                  const json& params, const std::shared_ptr<BatchReply>& batch) {
    // The lifecycle: initialize first, ping and the stateless probe at any time.
    if (!initialized_ && name != "initialize" && name != "ping" && name != "server/discover") {
      return answer(session_error(reply_id, kInvalidRequest,
                                  "the session is not initialized: send initialize first"),
                    batch);
    }
    if (name == "tools/call") {
      auto checked = check_call(params, version_);
      if (!checked) {
        return answer(session_error(reply_id, checked.error().code, checked.error().message),
                      batch);
      }
      if (auto* result = std::get_if<json>(&*checked)) {
        return answer(result_reply(id, fit_result(std::move(*result), version_)), batch);
      }
      std::optional<json> token;
      if (const auto meta = params.find("_meta"); meta != params.end() && meta->is_object()) {
        if (const auto t = meta->find("progressToken");
            t != meta->end() && (t->is_string() || t->is_number())) {
          token = *t;
        }
      }
      ToolJob job = std::get<ToolJob>(std::move(*checked));
      // A wait becomes a task when the client takes tasks: it need not hold its request open.
      const bool as_task = version_ >= kStatelessVersion && may_wait(job) && declares_tasks(params);
      return submit(id, std::move(job), batch, std::move(token), as_task);
    }
    if (version_ >= kStatelessVersion && name == "tasks/get") return get_task(id, params);
    auto result = answer_method(name, params, batch != nullptr);
    if (!result) {
      return answer(session_error(reply_id, result.error().code, result.error().message), batch);
    }
    if (version_ >= kStatelessVersion) (*result)["resultType"] = "complete";
    answer(result_reply(id, std::move(*result)), batch);
  }

  std::expected<json, RpcError> answer_method(const std::string& method, const json& params,
                                              bool in_batch) {
    if (method == "initialize") {
      if (in_batch) {
        return std::unexpected(RpcError{kInvalidRequest, "initialize cannot be part of a batch"});
      }
      const auto asked = params.find("protocolVersion");
      if (asked == params.end() || !asked->is_string()) {
        return std::unexpected(RpcError{kInvalidParams, "initialize needs a protocolVersion"});
      }
      // One initialize per session: a second one would change the revision under calls that
      // already run by the first.
      if (initialized_) {
        return std::unexpected(RpcError{
            kInvalidRequest,
            "the session is initialized already, with protocol version " + std::string(version_)});
      }
      version_ = negotiated_version(asked->get<std::string>());
      initialized_ = true;
      return initialize_result(version_, options_);
    }
    if (method == "ping") return json::object();
    if (method == "tools/list") {
      // The whole list fits one page: no cursor was ever handed out.
      if (params.contains("cursor")) {
        return std::unexpected(RpcError{kInvalidParams, "unknown cursor"});
      }
      json listed = {{"tools", mcp_tools(version_)}};
      if (version_ >= kStatelessVersion) {
        listed["ttlMs"] = kListTtlMs;
        listed["cacheScope"] = "public";
      }
      return listed;
    }
    if (method == "server/discover") return discover_result(options_);
    if (version_ >= kStatelessVersion && (method == "tasks/cancel" || method == "tasks/update")) {
      std::lock_guard lock(mutex_);
      auto found = find_task(params);
      if (!found) return std::unexpected(found.error());
      // nuv's tasks never ask for input: an update has nothing to answer and is acknowledged.
      if (method == "tasks/cancel") cancel_task(**found);
      return json::object();
    }
    return std::unexpected(RpcError{kMethodNotFound, "method not found: " + method});
  }

  // The task a tasks/* request names, under mutex_. Tasks ended longer ago than their time to
  // live are forgotten first.
  std::expected<TaskSlot*, RpcError> find_task(const json& params) {
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(tasks_, [&](const auto& entry) {
      return is_terminal(entry.second.task->state) && entry.second.task->discard_after <= now;
    });
    const auto id = params.find("taskId");
    if (id == params.end() || !id->is_string()) {
      return std::unexpected(RpcError{kInvalidParams, "taskId must be a string"});
    }
    const auto found = tasks_.find(id->get<std::string>());
    if (found == tasks_.end()) {
      return std::unexpected(RpcError{kInvalidParams, "unknown task: " + id->get<std::string>()});
    }
    return &found->second;
  }

  // Under mutex_. A task still waiting stops; one whose result is on its way keeps it.
  void cancel_task(TaskSlot& slot) {
    if (is_terminal(slot.task->state) || slot.task->state == TaskState::Delivering) return;
    slot.call->cancelled = true;
    slot.call->stop = true;
    collected_.notify_all();
  }

  // tasks/get. A result that holds messages or an answer is written here, and the call that
  // waits for it hears whether the write succeeded before it marks anything.
  void get_task(const json& id, const json& params) {
    json reply;
    std::shared_ptr<McpTask> delivering;
    {
      std::lock_guard lock(mutex_);
      if (auto found = find_task(params)) {
        McpTask& task = *(*found)->task;
        if (task.state == TaskState::Ready) {
          task.state = TaskState::Delivering;
          delivering = (*found)->task;
        }
        json shown = task_json(task);
        shown["resultType"] = "complete";
        reply = result_reply(id, std::move(shown));
      } else {
        reply = session_error(id, found.error().code, found.error().message);
      }
    }
    const bool written = write_line(reply);
    if (!delivering) return;
    {
      std::lock_guard lock(mutex_);
      delivering->delivered = written;
    }
    collected_.notify_all();
  }

  json session_error(const std::optional<json>& id, int code, std::string_view message) const {
    return error_reply(id, code, message, version_);
  }

  // A reply written now, or kept for its batch's array.
  void answer(json reply, const std::shared_ptr<BatchReply>& batch) {
    if (!batch) {
      write_line(reply);
      return;
    }
    std::lock_guard lock(mutex_);
    batch->replies.push_back(std::move(reply));
  }

  void submit(const json& id, ToolJob job, const std::shared_ptr<BatchReply>& batch,
              std::optional<json> progress_token, bool as_task = false) {
    const bool waits = may_wait(job);
    std::vector<std::thread> ended;
    std::string refusal;
    std::shared_ptr<Call> to_pool;
    std::optional<json> created;
    {
      std::lock_guard lock(mutex_);
      // Threads of waits that have ended are joined here, off the lock (their calls are done).
      for (auto it = wait_threads_.begin(); it != wait_threads_.end();) {
        if (it->call->done) {
          ended.push_back(std::move(it->thread));
          it = wait_threads_.erase(it);
        } else {
          ++it;
        }
      }
      const std::size_t running_waits = wait_threads_.size();
      const std::size_t queued = in_flight_.size() - running_waits;
      if (waits ? running_waits < kWaitingCalls : queued < kCallsInFlight) {
        auto call = std::make_shared<Call>();
        call->id = id;
        call->job = std::move(job);
        call->version = version_;
        call->batch = batch;
        call->progress_token = std::move(progress_token);
        call->next_progress = std::chrono::steady_clock::now() + options_.progress_interval;
        call->waits = waits;
        if (as_task) {
          // Progress is not sent for tasks: their request is answered already.
          call->progress_token.reset();
          call->task = new_task(call->job);
          tasks_.emplace(call->task->id, TaskSlot{call->task, call});
          json handle = task_json(*call->task);
          handle["resultType"] = "task";
          created = result_reply(id, std::move(handle));
        }
        if (batch) ++batch->open;
        in_flight_.push_back(call);
        if (waits) {
          call->started = !lost_;
          wait_threads_.push_back({call, std::thread([this, call] { run(call); })});
          progress_due_.notify_all();
        } else {
          to_pool = std::move(call);
        }
      } else if (waits) {
        refusal = "server busy: " + std::to_string(kWaitingCalls) +
                  " inbox or ring calls are waiting; cancel one or wait for one to end";
      } else {
        refusal = "server busy: " + std::to_string(kCallsInFlight) +
                  " tool calls are in flight; cancel one or wait for one to end";
      }
    }
    for (auto& thread : ended) thread.join();
    // Written by the reading thread before it reads the next line: no tasks/get can come first.
    if (created) answer(std::move(*created), batch);
    if (to_pool) pool_.post([this, to_pool] { start(to_pool); });
    if (!refusal.empty()) answer(session_error(id, kServerBusy, refusal), batch);
  }

  // A task for a waiting call: kept for the wait, the collection and a while after.
  std::shared_ptr<McpTask> new_task(const ToolJob& job) {
    auto task = std::make_shared<McpTask>();
    task->id = new_message_key();
    task->created_at = unix_now();
    task->updated_at = task->created_at;
    const char* wait_member = job.spec->name == "ring" ? "timeout_seconds" : "wait_seconds";
    const double wait_seconds = job.args.value(wait_member, job.spec->name == "ring" ? 30.0 : 0.0);
    const auto kept = std::chrono::milliseconds(static_cast<std::int64_t>(wait_seconds * 1000)) +
                      options_.task_collect_window + kTaskKeptAfter;
    task->ttl_ms = kept.count();
    task->discard_after = std::chrono::steady_clock::now() + kept;
    return task;
  }

  // While calls with a progress token run, each gets notifications/progress at a steady
  // interval, so that a client that resets its timeout on progress holds a long wait. Written
  // under the mutex that a call's reply passes before it is written (answered, or the call's
  // leaving in_flight_), so no progress follows its call's reply.
  void send_progress() {
    std::unique_lock lock(mutex_);
    while (!progress_ended_) {
      auto due = std::chrono::steady_clock::time_point::max();
      for (const auto& call : in_flight_) {
        if (call->progress_token && call->started && !call->answered && !call->cancelled) {
          due = std::min(due, call->next_progress);
        }
      }
      if (due == std::chrono::steady_clock::time_point::max()) {
        progress_due_.wait(lock);
        continue;
      }
      if (progress_due_.wait_until(lock, due) == std::cv_status::no_timeout) continue;
      const auto now = std::chrono::steady_clock::now();
      bool written = true;
      for (const auto& call : in_flight_) {
        if (!call->progress_token || !call->started || call->answered || call->cancelled ||
            call->next_progress > now || lost_) {
          continue;
        }
        call->next_progress = now + options_.progress_interval;
        json params = {{"progressToken", *call->progress_token}, {"progress", ++call->progress}};
        if (call->version >= kBatchVersion) params["message"] = "waiting";
        written = written && write_text({{"jsonrpc", "2.0"},
                                         {"method", "notifications/progress"},
                                         {"params", std::move(params)}});
      }
      if (!written) {
        lock.unlock();
        output_lost();
        lock.lock();
      }
    }
  }

  // A call that has not started is dropped; a running one is told to stop, and its reply is
  // not sent. Unknown and finished ids are ignored.
  void cancel(const json& request_id) {
    std::vector<std::shared_ptr<Call>> dropped;
    {
      std::lock_guard lock(mutex_);
      for (const auto& call : in_flight_) {
        // A task is cancelled by tasks/cancel: its request was answered with the handle.
        if (call->id != request_id || call->task) continue;
        call->cancelled = true;
        call->stop = true;
        if (!call->taken && !call->waits) dropped.push_back(call);
      }
    }
    for (const auto& call : dropped) finish(call, std::nullopt);
  }

  // A worker's turn for a queued call. One the client cancelled before this turn was
  // finished by cancel() already.
  void start(const std::shared_ptr<Call>& call) {
    {
      std::lock_guard lock(mutex_);
      if (call->cancelled) return;
      call->taken = true;
      // With the output lost nothing runs: its reply could reach nobody.
      call->started = !lost_;
    }
    run(call);
  }

  void run(const std::shared_ptr<Call>& call) {
    if (call->started) {
      const ReplyWriter write_reply = [this, &call](json result) {
        return hand_over_reply(call, std::move(result));
      };
      json result = run_tool_call(call->job, options_, &call->stop, write_reply);
      finish(call, result_reply(call->id, fit_result(std::move(result), call->version)));
    } else {
      finish(call, std::nullopt);
    }
    std::lock_guard lock(mutex_);
    call->done = true;
  }

  // A tool's own reply, written while it holds back the mark of what the reply carries. A
  // cancellation is checked under the mutex that cancel() takes: one read before this point
  // keeps the call from taking anything; one read after it comes too late, as the reply is on
  // its way. A call in a batch gets this reply as a line of its own, outside the batch's array:
  // the array is written when the last member ends, and the messages cannot wait for that.
  bool hand_over_reply(const std::shared_ptr<Call>& call, json result) {
    if (call->task) return hand_over_to_task(call, std::move(result));
    {
      std::lock_guard lock(mutex_);
      if (call->cancelled || lost_) return false;
      call->answered = true;
    }
    return write_line(result_reply(call->id, fit_result(std::move(result), call->version)));
  }

  // A task's result that carries messages or an answer waits here for a tasks/get to write it;
  // true (and so the mark) only once that write succeeded. A result not collected within the
  // window, a cancellation or the end of input leave what it carries pending.
  bool hand_over_to_task(const std::shared_ptr<Call>& call, json result) {
    std::unique_lock lock(mutex_);
    McpTask& task = *call->task;
    if (call->cancelled || lost_) return false;
    task.state = TaskState::Ready;
    task.result = fit_result(std::move(result), call->version);
    task.updated_at = unix_now();
    const auto until = std::chrono::steady_clock::now() + options_.task_collect_window;
    for (;;) {
      if (task.delivered) break;
      if (task.state == TaskState::Delivering) {
        collected_.wait(lock);  // the write has begun: its outcome decides
        continue;
      }
      if (call->stop || lost_ || std::chrono::steady_clock::now() >= until) break;
      collected_.wait_until(lock, until);
    }
    task.updated_at = unix_now();
    if (task.delivered && *task.delivered) {
      task.state = TaskState::Completed;
      call->answered = true;
      return true;
    }
    if (task.delivered) {
      task.state = TaskState::Failed;
      task.failure = "the result could not be written; what it carried stays pending";
    } else if (call->cancelled) {
      task.state = TaskState::Cancelled;
    } else {
      task.state = TaskState::Completed;
      task.result = fit_result(
          tool_failure(call->job.spec->name + ": the result was not collected (tasks/get) within " +
                       std::to_string(options_.task_collect_window.count()) +
                       " ms; what it carried stays unread for the next reader"),
          call->version);
    }
    task.discard_after = std::chrono::steady_clock::now() + kTaskKeptAfter;
    return false;
  }

  // The call leaves the table; its reply goes out unless it was cancelled first or the tool
  // wrote it already. A task's reply becomes the task's result instead.
  void finish(const std::shared_ptr<Call>& call, std::optional<json> reply) {
    std::unique_lock lock(mutex_);
    std::erase(in_flight_, call);
    if (call->task) {
      McpTask& task = *call->task;
      if (!is_terminal(task.state)) {
        if (call->cancelled) {
          task.state = TaskState::Cancelled;
        } else if (reply && reply->contains("result")) {
          task.state = TaskState::Completed;
          task.result = std::move(reply->at("result"));
        } else {
          task.state = TaskState::Failed;
          task.failure = "the call ended without a result";
        }
        task.updated_at = unix_now();
        task.discard_after = std::chrono::steady_clock::now() + kTaskKeptAfter;
      }
      lock.unlock();
      give_up_when_idle();
      return;
    }
    if (call->cancelled || call->answered) reply.reset();
    if (!call->batch) {
      lock.unlock();
      if (reply) write_line(*reply);
      give_up_when_idle();
      return;
    }
    if (reply) call->batch->replies.push_back(std::move(*reply));
    close_batch_hold(call->batch, lock);
    if (lock.owns_lock()) lock.unlock();
    give_up_when_idle();
  }

  // After a failed write: every running call is told to stop, and nothing is taken any more.
  void output_lost() {
    {
      std::lock_guard lock(mutex_);
      lost_ = true;
      for (const auto& call : in_flight_) call->stop = true;
    }
    collected_.notify_all();
    give_up_when_idle();
  }

  // Once the output is lost and no call runs any more (none can be between a written reply and
  // its mark), the owner is told, once.
  void give_up_when_idle() {
    {
      std::lock_guard lock(mutex_);
      if (!lost_ || gave_up_ ||
          std::ranges::any_of(in_flight_, [](const auto& call) { return call->started; })) {
        return;
      }
      gave_up_ = true;
    }
    if (options_.on_output_lost) options_.on_output_lost();
  }

  // Gives up one hold on the batch; the last one writes its replies, if there are any.
  void close_batch_hold(const std::shared_ptr<BatchReply>& batch,
                        std::unique_lock<std::mutex>& lock) {
    if (--batch->open != 0) return;
    json replies = std::move(batch->replies);
    lock.unlock();
    if (!replies.empty()) write_line(replies);
  }

  // True when the line was written and flushed whole. The first failure makes the output lost.
  bool write_line(const json& reply) {
    const bool written = write_text(reply);
    if (!written) output_lost();
    return written;
  }

  // write_line without the consequence of a failure, for a caller holding mutex_.
  bool write_text(const json& reply) {
    // Invalid UTF-8 cannot reach here from parsed input, but a file name or a stored body might
    // carry it: replace rather than throw.
    std::string line = reply.dump(-1, ' ', false, json::error_handler_t::replace);
    line.push_back('\n');
    bool written = false;
    {
      std::lock_guard lock(out_mutex_);
      if (out_.good()) {
        out_ << line;
        out_.flush();
        written = out_.good();
      }
    }
    return written;
  }

  std::ostream& out_;
  const McpOptions& options_;
  // Set by initialize; read and written by the reading thread only. Before an initialize the
  // session follows the latest revision.
  std::string version_{kMcpProtocolVersions.back()};
  bool initialized_ = false;
  std::mutex out_mutex_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<Call>> in_flight_;  // waiting or running
  bool ended_ = false;
  bool lost_ = false;     // a write failed: the output is gone
  bool gave_up_ = false;  // on_output_lost was called
  struct WaitThread {
    std::shared_ptr<Call> call;
    std::thread thread;
  };
  std::vector<WaitThread> wait_threads_;  // under mutex_
  // Tasks by id, under mutex_; collected_ tells a waiting hand-over that its tasks/get came (or
  // that it must stop).
  std::map<std::string, TaskSlot> tasks_;
  std::condition_variable collected_;
  std::condition_variable progress_due_;
  bool progress_ended_ = false;
  std::thread progress_thread_;
  // Last: its workers run calls that use everything above.
  WorkerPool pool_{kRunningCalls};
};

std::optional<unsigned> hex_unit(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return std::nullopt;
  unsigned unit = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = text[i];
    unit <<= 4;
    if (c >= '0' && c <= '9') {
      unit |= static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      unit |= static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      unit |= static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
  }
  return unit;
}

}  // namespace

LineRead read_line(std::streambuf& in, std::size_t max, std::string& line) {
  line.clear();
  bool any = false;
  bool too_long = false;
  for (;;) {
    const int c = in.sbumpc();
    if (c == std::char_traits<char>::eof()) {
      if (!any) return LineRead::End;
      break;
    }
    any = true;
    if (c == '\n') break;
    if (line.size() < max) {
      line.push_back(static_cast<char>(c));
    } else {
      too_long = true;
    }
  }
  if (too_long) return LineRead::TooLong;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return LineRead::Line;
}

ParsedLine parse_line(std::string_view line) {
  ParsedLine parsed;
  const json::parser_callback_t shallow = [&parsed](int depth, json::parse_event_t event, json&) {
    const bool opens =
        event == json::parse_event_t::object_start || event == json::parse_event_t::array_start;
    if (opens && depth >= kMaxNesting) {
      parsed.too_deep = true;
      return false;
    }
    return true;
  };
  parsed.message = json::parse(line, shallow, false);
  return parsed;
}

std::string without_bad_text(std::string_view line) {
  const std::string text = to_valid_utf8(line);
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') in_string = !in_string;
    if (!in_string || c != '\\' || i + 1 >= text.size()) {
      out.push_back(c);
      ++i;
      continue;
    }
    const auto unit = text[i + 1] == 'u' ? hex_unit(text, i + 2) : std::nullopt;
    if (!unit) {
      out.append(text, i, 2);
      i += 2;
      continue;
    }
    if (*unit >= 0xD800 && *unit <= 0xDBFF && i + 12 <= text.size() && text[i + 6] == '\\' &&
        text[i + 7] == 'u') {
      if (const auto low = hex_unit(text, i + 8); low && *low >= 0xDC00 && *low <= 0xDFFF) {
        out.append(text, i, 12);
        i += 12;
        continue;
      }
    }
    if (*unit >= 0xD800 && *unit <= 0xDFFF) {
      out += "\\ufffd";
    } else {
      out.append(text, i, 6);
    }
    i += 6;
  }
  return out;
}

void serve_mcp(std::istream& in, std::ostream& out, const McpOptions& options) {
  Session session(out, options);
  std::string line;
  std::streambuf* buffer = in.rdbuf();
  for (;;) {
    const LineRead read = buffer ? read_line(*buffer, options.max_line_bytes, line) : LineRead::End;
    if (read == LineRead::End) break;
    if (read == LineRead::TooLong) {
      session.on_unusable_line(
          "message longer than " + std::to_string(options.max_line_bytes) + " bytes",
          kInvalidRequest);
      continue;
    }
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    ParsedLine parsed = parse_line(line);
    if (parsed.message.is_discarded()) {
      ParsedLine repaired = parse_line(without_bad_text(line));
      json* readable = repaired.message.is_discarded() ? nullptr : &repaired.message;
      // An id that was itself repaired is not the client's: it is answered as unreadable.
      if (readable != nullptr && readable->is_object() && readable->contains("id") &&
          readable->at("id").is_string() &&
          readable->at("id").get<std::string>().find("\xEF\xBF\xBD") != std::string::npos) {
        (*readable)["id"] = nullptr;
      }
      session.on_unusable_line(readable != nullptr
                                   ? "not valid Unicode text: a lone surrogate escape or an "
                                     "ill-formed UTF-8 sequence"
                                   : "not a JSON text",
                               kParseError, readable);
      continue;
    }
    if (parsed.too_deep) {
      session.on_unusable_line(
          "values nested deeper than " + std::to_string(kMaxNesting) + " levels", kInvalidRequest,
          &parsed.message);
      continue;
    }
    session.on_line(parsed.message);
    if (session.output_is_lost()) break;
  }
  session.end_of_input();
}

}  // namespace nuv::cli
