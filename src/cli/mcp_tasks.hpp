// Tasks, the io.modelcontextprotocol/tasks extension of MCP 2026-07-28: a waiting inbox or ring
// call answered at once with a task handle, its result collected later by tasks/get. What the
// result carries (messages, an answer) is marked read only once a tasks/get reply holding it
// has been written, exactly as a direct reply would be; a result nobody collects in time is left
// pending for the next reader.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace nuv::cli {

inline constexpr std::string_view kTasksExtension = "io.modelcontextprotocol/tasks";

enum class TaskState {
  Working,     // the call waits
  Ready,       // its result holds messages or an answer, waiting for a tasks/get to carry it
  Delivering,  // a tasks/get reply with the result is being written
  Completed,
  Failed,
  Cancelled,
};

struct McpTask {
  std::string id;
  std::int64_t created_at = 0;  // Unix seconds
  std::int64_t updated_at = 0;
  std::int64_t ttl_ms = 0;
  std::chrono::steady_clock::time_point discard_after;
  TaskState state = TaskState::Working;
  nlohmann::ordered_json result;  // Ready, Delivering, Completed: the tool call's result
  std::string failure;            // Failed: why
  // Set when a tasks/get tried to write a Ready result: whether the write succeeded.
  std::optional<bool> delivered;
};

// How often a client is asked to poll a task.
inline constexpr std::int64_t kTaskPollIntervalMs = 500;

// True when a request's _meta declares the extension in its client capabilities.
bool declares_tasks(const nlohmann::ordered_json& params);

// True for the states a task never leaves.
bool is_terminal(TaskState state);

// The task as tasks/get shows it (Delivering shows as completed, with its result).
nlohmann::ordered_json task_json(const McpTask& task);

// The server/discover capability that offers the extension.
nlohmann::ordered_json tasks_capability();

}  // namespace nuv::cli
