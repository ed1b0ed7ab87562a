#include "common/info.hpp"

#include <array>
#include <bitset>
#include <chrono>
#include <cstddef>
#include <limits>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/files.hpp"
#include "common/text.hpp"

namespace nuv {
namespace {

using Json = nlohmann::json;

constexpr std::array<std::string_view, 7> kStateNames = {"listener", "capsule", "live",   "psyche",
                                                         "spine",    "touch",   "working"};

// The ten members in declaration order, which is also the order of the array form.
enum class Field : std::size_t {
  OwlId,
  Started,
  Mode,
  Pid,
  SessionId,
  State,
  ParentPid,
  ParentId,
  AgentId,
  Cwd,
};
constexpr std::size_t kFieldCount = 10;
constexpr std::array<std::string_view, kFieldCount> kFieldNames = {
    "owl_id", "started",    "mode",      "pid",      "session_id",
    "state",  "parent_pid", "parent_id", "agent_id", "cwd"};
constexpr std::array<bool, kFieldCount> kRequired = {true, true,  true,  true,  true,
                                                     true, false, false, false, false};

std::optional<Field> field_named(std::string_view name) {
  for (std::size_t i = 0; i < kFieldCount; ++i) {
    if (kFieldNames[i] == name) return static_cast<Field>(i);
  }
  return std::nullopt;
}

std::optional<OwlState> state_named(std::string_view name) {
  for (std::size_t i = 0; i < kStateNames.size(); ++i) {
    if (kStateNames[i] == name) return static_cast<OwlState>(i);
  }
  return std::nullopt;
}

std::string unknown_state_message(std::string_view name) {
  std::string message = "unknown variant `";
  message.append(name).append("`, expected one of ");
  for (std::size_t i = 0; i < kStateNames.size(); ++i) {
    if (i != 0) message += ", ";
    message.append("`").append(kStateNames[i]).append("`");
  }
  return message;
}

// One scalar JSON value as the SAX parser reports it, or the start of a container.
struct Scalar {
  enum class Kind { Null, Boolean, Signed, Unsigned, Float, String, Array, Object };
  Kind kind = Kind::Null;
  std::uint64_t unsigned_value = 0;
  std::string text;
};

std::string_view kind_name(Scalar::Kind kind) {
  switch (kind) {
    case Scalar::Kind::Null:
      return "null";
    case Scalar::Kind::Boolean:
      return "boolean";
    case Scalar::Kind::Signed:
      return "integer";
    case Scalar::Kind::Unsigned:
      return "integer";
    case Scalar::Kind::Float:
      return "floating point";
    case Scalar::Kind::String:
      return "string";
    case Scalar::Kind::Array:
      return "sequence";
    case Scalar::Kind::Object:
      return "map";
  }
  return "value";
}

std::string invalid_type(Scalar::Kind kind, std::string_view expected) {
  return "invalid type: " + std::string(kind_name(kind)) + ", expected " + std::string(expected);
}

// A pid is a JSON integer written without a minus sign that fits 32 bits. nlohmann reports
// every integer written with a minus sign (even -0) as Signed, so those never qualify.
std::optional<std::uint32_t> as_pid(const Scalar& value) {
  if (value.kind != Scalar::Kind::Unsigned) return std::nullopt;
  if (value.unsigned_value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(value.unsigned_value);
}

// Builds an InfoJson from SAX events, keeping only what the record needs: values of
// unknown members, and anything nested below a member, are skipped by depth. Because it
// sees every key as it comes, a member given twice is caught, which a DOM would merge.
// Each event returns false with `error` set to stop the parser at the first fault.
class InfoHandler {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool null() { return scalar({Scalar::Kind::Null, 0, {}}); }
  bool boolean(bool) { return scalar({Scalar::Kind::Boolean, 0, {}}); }
  bool number_integer(number_integer_t) { return scalar({Scalar::Kind::Signed, 0, {}}); }
  bool number_unsigned(number_unsigned_t value) {
    return scalar({Scalar::Kind::Unsigned, value, {}});
  }
  bool number_float(number_float_t, const string_t&) {
    return scalar({Scalar::Kind::Float, 0, {}});
  }
  bool string(string_t& value) { return scalar({Scalar::Kind::String, 0, std::move(value)}); }
  bool binary(binary_t&) { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) {
    ++depth_;
    if (depth_ == 1) {
      root_ = Root::Object;
      return true;
    }
    if (depth_ == 2) return start_member_container(Scalar::Kind::Object);
    return true;
  }

  bool key(string_t& name) {
    if (depth_ == 1) {
      current_ = field_named(name);
      if (current_) {
        const auto index = static_cast<std::size_t>(*current_);
        if (seen_[index]) return fail("duplicate field `" + std::string(kFieldNames[index]) + "`");
        seen_[index] = true;
      }
      return true;
    }
    if (depth_ == 2 && in_state_object_) {
      if (state_members_ != 0) return fail("expected `}` after the variant of enum OwlState");
      ++state_members_;
      const auto state = state_named(name);
      if (!state) return fail(unknown_state_message(name));
      record_.state = *state;
      return true;
    }
    return true;
  }

  bool end_object() {
    const bool closes_state = depth_ == 2 && in_state_object_;
    --depth_;
    if (closes_state) {
      in_state_object_ = false;
      // The key came first, so a seen value also means exactly one member was given.
      if (!state_value_seen_)
        return fail("invalid type: map without a unit variant, expected enum OwlState");
      return true;
    }
    if (depth_ == 0) return finish_object();
    return true;
  }

  bool start_array(std::size_t) {
    ++depth_;
    if (depth_ == 1) {
      root_ = Root::Array;
      return true;
    }
    if (depth_ == 2) return start_member_container(Scalar::Kind::Array);
    return true;
  }

  bool end_array() {
    --depth_;
    if (depth_ == 0) {
      if (elements_ != kFieldCount) {
        return fail("invalid length " + std::to_string(elements_) +
                    ", expected struct InfoJson with 10 elements");
      }
      complete_ = true;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const Json::exception& error) {
    return fail(error.what());
  }

  bool complete() const { return complete_; }
  InfoJson& record() { return record_; }
  const std::string& error() const { return error_; }

 private:
  enum class Root { None, Object, Array };

  bool fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  // Which member the next value at depth 1 belongs to; in the array form the next slot.
  std::optional<Field> take_slot() {
    if (root_ == Root::Object) return std::exchange(current_, std::nullopt);
    const std::size_t index = elements_++;
    if (index >= kFieldCount) return std::nullopt;
    return static_cast<Field>(index);
  }

  bool scalar(Scalar value) {
    if (depth_ == 0) return fail(invalid_type(value.kind, "struct InfoJson"));
    if (depth_ == 2 && in_state_object_) {
      if (value.kind != Scalar::Kind::Null) return fail(invalid_type(value.kind, "unit variant"));
      state_value_seen_ = true;
      return true;
    }
    if (depth_ != 1) return true;
    if (root_ == Root::Array && elements_ >= kFieldCount) {
      return fail("trailing values, expected struct InfoJson with 10 elements");
    }
    const auto slot = take_slot();
    if (!slot) return true;
    return assign(*slot, std::move(value));
  }

  // A container as a member's value: only `state` takes one (the one-member object form);
  // every other known member fails, and an unknown member's container is skipped.
  bool start_member_container(Scalar::Kind kind) {
    if (root_ == Root::Array && elements_ >= kFieldCount) {
      return fail("trailing values, expected struct InfoJson with 10 elements");
    }
    const auto slot = take_slot();
    if (!slot) return true;
    if (*slot == Field::State && kind == Scalar::Kind::Object) {
      in_state_object_ = true;
      state_members_ = 0;
      state_value_seen_ = false;
      return true;
    }
    return assign(*slot, Scalar{kind, 0, {}});
  }

  bool assign(Field field, Scalar value) {
    const auto text_member = [&](std::string& out) {
      if (value.kind != Scalar::Kind::String) return fail(invalid_type(value.kind, "a string"));
      out = std::move(value.text);
      return true;
    };
    const auto optional_text_member = [&](std::optional<std::string>& out) {
      if (value.kind == Scalar::Kind::Null) {
        out.reset();
        return true;
      }
      if (value.kind != Scalar::Kind::String) return fail(invalid_type(value.kind, "a string"));
      out = std::move(value.text);
      return true;
    };
    switch (field) {
      case Field::OwlId:
        return text_member(record_.owl_id);
      case Field::Started:
        return text_member(record_.started);
      case Field::Mode:
        return text_member(record_.mode);
      case Field::SessionId:
        return text_member(record_.session_id);
      case Field::Pid:
        if (const auto pid = as_pid(value)) {
          record_.pid = *pid;
        } else if (value.kind == Scalar::Kind::String) {
          record_.pid = std::move(value.text);
        } else {
          return fail("data did not match any variant of untagged enum PidValue");
        }
        return true;
      case Field::State: {
        if (value.kind != Scalar::Kind::String) {
          return fail(invalid_type(value.kind, "enum OwlState"));
        }
        const auto state = state_named(value.text);
        if (!state) return fail(unknown_state_message(value.text));
        record_.state = *state;
        return true;
      }
      case Field::ParentPid:
        if (value.kind == Scalar::Kind::Null) {
          record_.parent_pid.reset();
          return true;
        }
        if (const auto pid = as_pid(value)) {
          record_.parent_pid = *pid;
          return true;
        }
        return fail(invalid_type(value.kind, "u32"));
      case Field::ParentId:
        return optional_text_member(record_.parent_id);
      case Field::AgentId:
        return optional_text_member(record_.agent_id);
      case Field::Cwd:
        return optional_text_member(record_.cwd);
    }
    return fail("unknown member");
  }

  bool finish_object() {
    for (std::size_t i = 0; i < kFieldCount; ++i) {
      if (kRequired[i] && !seen_[i]) {
        return fail("missing field `" + std::string(kFieldNames[i]) + "`");
      }
    }
    complete_ = true;
    return true;
  }

  InfoJson record_;
  std::string error_;
  int depth_ = 0;
  Root root_ = Root::None;
  std::optional<Field> current_;
  std::bitset<kFieldCount> seen_;
  std::size_t elements_ = 0;
  bool in_state_object_ = false;
  int state_members_ = 0;
  bool state_value_seen_ = false;
  bool complete_ = false;
};

}  // namespace

std::string info_json_text(const InfoJson& info) {
  using Ordered = nlohmann::ordered_json;
  const auto text = [](const std::string& value) { return Ordered(to_valid_utf8(value)); };
  const auto optional_text = [&](const std::optional<std::string>& value) {
    return value ? text(*value) : Ordered(nullptr);
  };
  Ordered json = Ordered::object();
  json["owl_id"] = text(info.owl_id);
  json["started"] = text(info.started);
  json["mode"] = text(info.mode);
  if (const auto* number = std::get_if<std::uint32_t>(&info.pid)) {
    json["pid"] = *number;
  } else {
    json["pid"] = text(std::get<std::string>(info.pid));
  }
  json["session_id"] = text(info.session_id);
  json["state"] = std::string(state_name(info.state));
  json["parent_pid"] = info.parent_pid ? Ordered(*info.parent_pid) : Ordered(nullptr);
  json["parent_id"] = optional_text(info.parent_id);
  json["agent_id"] = optional_text(info.agent_id);
  json["cwd"] = optional_text(info.cwd);
  return json.dump();
}

std::expected<void, std::string> write_info(const std::filesystem::path& perch_directory,
                                            const InfoJson& info) {
  // Private like everything else an owl writes; readers are the same user.
  return write_file_atomically(perch_directory / "info.json", info_json_text(info), std::nullopt);
}

std::optional<OwlState> state_from_name(std::string_view name) { return state_named(name); }

std::string_view state_name(OwlState state) { return kStateNames[static_cast<std::size_t>(state)]; }

std::expected<InfoJson, std::string> parse_info_json(std::string_view text) {
  // The JSON reader skips a leading byte-order mark on its own; here it is not white space.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(std::string("expected value at line 1 column 1"));
  }
  // The JSON reader also takes a NUL byte for the end of its input and would accept
  // whatever follows it. A raw NUL can never be part of valid JSON, inside a string or out.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    return std::unexpected("invalid NUL byte at offset " + std::to_string(nul));
  }
  InfoHandler handler;
  const bool parsed = Json::sax_parse(text.begin(), text.end(), &handler);
  if (!parsed || !handler.complete()) {
    if (handler.error().empty()) return std::unexpected(std::string("malformed info.json"));
    return std::unexpected(handler.error());
  }
  return std::move(handler.record());
}

std::optional<InfoJson> read_info(const std::filesystem::path& dir) {
  const auto text = read_text_file(dir / "info.json");
  if (!text) return std::nullopt;
  auto record = parse_info_json(*text);
  if (!record) return std::nullopt;
  return std::move(*record);
}

std::optional<std::uint32_t> read_info_pid(const std::filesystem::path& dir) {
  const auto record = read_info(dir);
  if (!record) return std::nullopt;
  if (const auto* pid = std::get_if<std::uint32_t>(&record->pid)) return *pid;
  return std::nullopt;
}

std::optional<std::uint32_t> read_info_parent_pid(const std::filesystem::path& dir) {
  const auto record = read_info(dir);
  if (!record) return std::nullopt;
  return record->parent_pid;
}

std::optional<std::int64_t> started_seconds(std::string_view text) {
  // Digits at [at, at + count) as a number, or -1.
  const auto number = [&](std::size_t at, std::size_t count) -> int {
    if (at + count > text.size()) return -1;
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
      if (text[i] < '0' || text[i] > '9') return -1;
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  const auto is = [&](std::size_t at, char c) { return at < text.size() && text[at] == c; };
  const int year = number(0, 4), month = number(5, 2), day = number(8, 2);
  const int hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0) return std::nullopt;
  if (!is(4, '-') || !is(7, '-') || !(is(10, 'T') || is(10, 't') || is(10, ' ')) || !is(13, ':') ||
      !is(16, ':'))
    return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(year),
                                         std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  std::size_t at = 19;
  if (is(at, '.')) {
    ++at;
    const std::size_t digits = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    if (at == digits) return std::nullopt;
  }
  std::int64_t offset = 0;
  if (is(at, 'Z') || is(at, 'z')) {
    ++at;
  } else if (is(at, '+') || is(at, '-')) {
    const int hours = number(at + 1, 2), minutes = number(at + 4, 2);
    if (hours < 0 || minutes < 0 || !is(at + 3, ':') || hours > 23 || minutes > 59)
      return std::nullopt;
    offset = (text[at] == '-' ? -1 : 1) * (hours * 3600 + minutes * 60);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != text.size()) return std::nullopt;
  const auto days = std::chrono::sys_days(date).time_since_epoch().count();
  return static_cast<std::int64_t>(days) * 86400 + hour * 3600 + minute * 60 + second - offset;
}

}  // namespace nuv
