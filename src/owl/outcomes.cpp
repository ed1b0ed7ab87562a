#include "owl/outcomes.hpp"

#include <nlohmann/json.hpp>

namespace nuv {
namespace {

using Json = nlohmann::ordered_json;

// Compact, UTF-8 kept as is, ill-formed bytes replaced by U+FFFD instead of throwing.
std::string dump(const Json& json) {
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json entry_json(const ListEntry& e) {
  return Json{{"id", e.id},
              {"pending", e.pending},
              {"state", e.state},
              {"online", e.online},
              {"is_live", e.is_live}};
}

Json entries_json(const std::vector<ListEntry>& entries) {
  Json array = Json::array();
  for (const auto& e : entries) array.push_back(entry_json(e));
  return array;
}

}  // namespace

std::string_view wire_name(SendStatus status) {
  switch (status) {
    case SendStatus::Sent: return "sent";
    case SendStatus::Queued: return "queued";
    case SendStatus::NoPerch: return "no_perch";
    case SendStatus::EmptyMessage: return "empty_message";
  }
  return "no_perch";
}

std::string_view wire_name(RingStatus status) {
  switch (status) {
    case RingStatus::SentAndReplied: return "sent_and_replied";
    case RingStatus::Queued: return "queued";
    case RingStatus::NoPerch: return "no_perch";
    case RingStatus::EmptyMessage: return "empty_message";
  }
  return "no_perch";
}

std::string_view wire_name(StopMode mode) {
  return mode == StopMode::All ? "all" : "single";
}

std::string to_json(const SendOutcome& o) {
  return dump(Json{{"target", o.target}, {"status", wire_name(o.status)}, {"queued", o.queued}});
}

std::string to_json(const RingOutcome& o) {
  Json reply = nullptr;
  if (o.reply) reply = *o.reply;
  return dump(Json{{"target", o.target}, {"status", wire_name(o.status)}, {"reply", reply}});
}

std::string to_json(const WhoamiOutcome& o) {
  return dump(Json{{"owl_id", o.owl_id}, {"is_live", o.is_live}});
}

std::string to_json(const ListOutcome& o) {
  return dump(Json{{"online", entries_json(o.online)}, {"offline", entries_json(o.offline)}});
}

std::string to_json(const StopOutcome& o) {
  return dump(Json{{"stopped", o.stopped}, {"mode", wire_name(o.mode)}});
}

std::string to_json(const DoctorOutcome& o) {
  Json checks = Json::array();
  for (const auto& c : o.checks) {
    checks.push_back(Json{{"name", c.name}, {"status", c.status}, {"detail", c.detail}});
  }
  return dump(Json{{"checks", checks},
                   {"pass_count", o.pass_count},
                   {"warn_count", o.warn_count},
                   {"fail_count", o.fail_count}});
}

}  // namespace nuv
