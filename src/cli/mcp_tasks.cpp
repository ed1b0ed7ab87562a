/*
 * Turns the server's task records into what tasks/get shows, and tells whether a request opts into
 * the tasks extension. task_json picks the shown status and the fields that go with it from the
 * task's state, writing its times through iso_time. declares_tasks walks the request's _meta down
 * to the extension's entry.
 */
#include "cli/mcp_tasks.hpp"

#include "common/text.hpp"

namespace nuv::cli {
namespace {

using json = nlohmann::ordered_json;

// An ISO 8601 UTC time ("2026-12-17T13:54:00Z").
std::string iso_time(std::int64_t unix_seconds) {
  // Index 10 is the space between date and time; cutting to 19 characters drops the " UTC" suffix
  // before the Z is appended.
  std::string text = utc_text(unix_seconds);  // "2026-12-17 13:54:00 UTC"
  text[10] = 'T';
  text.resize(19);
  text.push_back('Z');
  return text;
}

// Ready still shows as working, because its result is only shown once a tasks/get reply starts
// carrying it (Delivering).
std::string_view status_name(TaskState state) {
  switch (state) {
    case TaskState::Working:
    case TaskState::Ready:
      return "working";
    case TaskState::Delivering:
    case TaskState::Completed:
      return "completed";
    case TaskState::Failed:
      return "failed";
    case TaskState::Cancelled:
      return "cancelled";
  }
  return "failed";
}

}  // namespace

// Every level of _meta must be present and be an object; anything else, including a non-object
// extension entry, reads as not declared.
bool declares_tasks(const json& params) {
  const auto meta = params.find("_meta");
  if (meta == params.end() || !meta->is_object()) return false;
  const auto capabilities = meta->find("io.modelcontextprotocol/clientCapabilities");
  if (capabilities == meta->end() || !capabilities->is_object()) return false;
  const auto extensions = capabilities->find("extensions");
  if (extensions == capabilities->end() || !extensions->is_object()) return false;
  const auto tasks = extensions->find(std::string(kTasksExtension));
  return tasks != extensions->end() && tasks->is_object();
}

bool is_terminal(TaskState state) {
  return state == TaskState::Completed || state == TaskState::Failed ||
         state == TaskState::Cancelled;
}

json task_json(const McpTask& task) {
  json shown = {{"taskId", task.id},
                {"status", status_name(task.state)},
                {"createdAt", iso_time(task.created_at)},
                {"lastUpdatedAt", iso_time(task.updated_at)},
                {"ttlMs", task.ttl_ms},
                {"pollIntervalMs", kTaskPollIntervalMs}};
  switch (task.state) {
    case TaskState::Working:
    case TaskState::Ready:
      shown["statusMessage"] = "waiting";
      break;
    case TaskState::Delivering:
    case TaskState::Completed:
      shown["result"] = task.result;
      break;
    case TaskState::Failed:
      shown["statusMessage"] = task.failure;
      // Failed carries its reason twice: as status text and as a JSON-RPC internal error (-32603).
      shown["error"] = {{"code", -32603}, {"message", task.failure}};
      break;
    case TaskState::Cancelled:
      shown["statusMessage"] = "cancelled: nothing was taken";
      break;
  }
  return shown;
}

json tasks_capability() { return {{std::string(kTasksExtension), json::object()}}; }

}  // namespace nuv::cli
