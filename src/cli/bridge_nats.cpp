// nuv-bridge: links this home to the homes of other machines through a NATS server with
// JetStream. `nuv bridge` runs it. Three loops share one connection:
// - the outbox: each message published to the stream under its key (Nats-Msg-Id, so that the
//   stream keeps one copy of a message published twice) and marked done only once the stream
//   acknowledged it;
// - this machine's subject: a durable pull consumer with explicit acks; each message is stored
//   in its owl's spool under its key (a second copy is impossible there) and only then acked;
// - presence: this machine's owls put into a key-value bucket whose entries expire, and the
//   other machines' entries written to the home for `list --remote` and send.
// Ends cleanly on SIGINT or SIGTERM. Exit status: 0 ended on a signal, 1 a failure (a refused
// connection, credentials that cannot be read, another bridge on this home), 2 a wrong command
// line.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <nats/nats.h>

#include "common/frame.hpp"
#include "common/owlery.hpp"
#include "common/spool.hpp"
#include "common/text.hpp"
#include "owl/bridge.hpp"
#include "owl/list.hpp"

namespace {

using namespace std::chrono_literals;

constexpr const char* kStream = "NUV";
constexpr const char* kStreamSubjects = "nuv.*.in";
constexpr const char* kPresenceBucket = "nuv-presence";
// An entry not renewed for this long is gone: a machine away is out of every list within it and
// one refresh of the reader.
constexpr std::int64_t kPresenceTtlMs = 6000;
constexpr auto kPresenceEvery = 2s;
// One message in flight to this machine at a time, so that its owls get their mail in the order it
// was sent. With more in flight, a delivery lost while the server or the network restarts comes
// back only after the ack wait, behind the ones sent after it. The cost is a round trip per
// message, which mail between agents never notices.
constexpr int kMaxAckPending = 1;
// How long an unacked delivery waits before it comes again: with one in flight, also how long a
// delivery lost in transit holds up the rest. Longer than a store can take (the spool's own busy
// wait); a store slower still is harmless, since the key keeps the second copy out.
constexpr std::int64_t kAckWaitNs = 10'000'000'000;
constexpr std::int64_t kFetchWaitMs = 1000;
constexpr std::size_t kPublishBatch = 64;
constexpr std::int64_t kPublishWaitMs = 5000;

constexpr const char* kToHeader = "Nuv-To";
constexpr const char* kFromHeader = "Nuv-From";
constexpr const char* kMachineHeader = "Nuv-Machine";

std::atomic<bool> g_stop{false};

extern "C" void on_stop_signal(int) { g_stop.store(true); }

std::mutex g_log_mutex;
void log_line(std::string_view text) {
  std::lock_guard lock(g_log_mutex);
  std::cerr << "nuv bridge: " << text << '\n' << std::flush;
}

std::string status_text(natsStatus status) {
  std::string text = natsStatus_GetText(status);
  const char* detail = nats_GetLastError(nullptr);
  if (detail != nullptr && *detail != '\0' && text != detail) text += std::string(": ") + detail;
  return text;
}

// Machine names are perch ids, which may hold characters that mean something in a subject or a
// key ('.', '*', '>', blanks): they travel as lowercase hex.
std::string hex(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string subject_for(std::string_view machine) { return "nuv." + hex(machine) + ".in"; }

// Owners of the client's objects.
struct OptionsFree {
  void operator()(natsOptions* p) const { natsOptions_Destroy(p); }
};
struct ConnectionFree {
  void operator()(natsConnection* p) const { natsConnection_Destroy(p); }
};
struct JsFree {
  void operator()(jsCtx* p) const { jsCtx_Destroy(p); }
};
struct SubFree {
  void operator()(natsSubscription* p) const { natsSubscription_Destroy(p); }
};
struct KvFree {
  void operator()(kvStore* p) const { kvStore_Destroy(p); }
};
struct MsgFree {
  void operator()(natsMsg* p) const { natsMsg_Destroy(p); }
};
struct StreamInfoFree {
  void operator()(jsStreamInfo* p) const { jsStreamInfo_Destroy(p); }
};
struct PubAckFree {
  void operator()(jsPubAck* p) const { jsPubAck_Destroy(p); }
};
struct EntryFree {
  void operator()(kvEntry* p) const { kvEntry_Destroy(p); }
};
// A fetched batch, destroyed (with every message in it) on every path.
struct MsgList {
  natsMsgList list{nullptr, 0};
  ~MsgList() { natsMsgList_Destroy(&list); }
};
struct KeysList {
  kvKeysList list{nullptr, 0};
  ~KeysList() { kvKeysList_Destroy(&list); }
};

struct Settings {
  std::string url;
  std::string machine;
  std::optional<std::string> creds;
  std::optional<std::string> user;
  std::optional<std::string> password_file;
  std::optional<std::string> token_file;
  std::optional<std::string> tls_ca;
};

// A secret from its file, without the line end an editor leaves; nothing stays in memory longer
// than the options that take it.
std::optional<std::string> read_secret(const std::string& path) {
  auto text = nuv::read_text_file(nuv::path_from_utf8(path), 64 * 1024);
  if (!text) return std::nullopt;
  while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
  return text;
}

// The client's options for the settings, or the reason they cannot be made.
std::expected<std::unique_ptr<natsOptions, OptionsFree>, std::string> make_options(
    const Settings& s) {
  natsOptions* raw = nullptr;
  if (natsOptions_Create(&raw) != NATS_OK) return std::unexpected("cannot create NATS options");
  std::unique_ptr<natsOptions, OptionsFree> opts(raw);
  natsStatus status = natsOptions_SetURL(opts.get(), s.url.c_str());
  if (status == NATS_OK) status = natsOptions_SetName(opts.get(), ("nuv " + s.machine).c_str());
  // Reconnects for ever: a server away is waited for, never a reason to end.
  if (status == NATS_OK) status = natsOptions_SetMaxReconnect(opts.get(), -1);
  if (status == NATS_OK) status = natsOptions_SetReconnectWait(opts.get(), 250);
  if (status == NATS_OK) status = natsOptions_SetTimeout(opts.get(), 2000);
  if (status != NATS_OK) return std::unexpected("bad --nats URL: " + status_text(status));
  if (s.creds) {
    status = natsOptions_SetUserCredentialsFromFiles(opts.get(), s.creds->c_str(), nullptr);
    if (status != NATS_OK)
      return std::unexpected("cannot use --creds " + *s.creds + ": " + status_text(status));
  }
  if (s.user) {
    const auto password = read_secret(*s.password_file);
    if (!password) return std::unexpected("cannot read --password-file " + *s.password_file);
    status = natsOptions_SetUserInfo(opts.get(), s.user->c_str(), password->c_str());
    if (status != NATS_OK) return std::unexpected("cannot use the user: " + status_text(status));
  }
  if (s.token_file) {
    const auto token = read_secret(*s.token_file);
    if (!token) return std::unexpected("cannot read --token-file " + *s.token_file);
    status = natsOptions_SetToken(opts.get(), token->c_str());
    if (status != NATS_OK) return std::unexpected("cannot use the token: " + status_text(status));
  }
  if (s.tls_ca) {
    status = natsOptions_LoadCATrustedCertificates(opts.get(), s.tls_ca->c_str());
    if (status == NATS_OK) status = natsOptions_SetSecure(opts.get(), true);
    if (status != NATS_OK)
      return std::unexpected("cannot use --tls-ca " + *s.tls_ca + ": " + status_text(status));
  }
  return opts;
}

void pause_unless_stopped(std::chrono::milliseconds total) {
  const auto until = std::chrono::steady_clock::now() + total;
  while (!g_stop.load() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(50ms);
}

// Connects, waiting for a server that is not there yet; any other refusal (credentials, TLS) is
// final.
std::expected<std::unique_ptr<natsConnection, ConnectionFree>, std::string> connect(
    natsOptions* opts) {
  bool said = false;
  while (!g_stop.load()) {
    natsConnection* raw = nullptr;
    const natsStatus status = natsConnection_Connect(&raw, opts);
    if (status == NATS_OK) return std::unique_ptr<natsConnection, ConnectionFree>(raw);
    natsConnection_Destroy(raw);
    if (status != NATS_NO_SERVER) return std::unexpected("NATS refused: " + status_text(status));
    if (!said) log_line("no NATS server answers yet; trying again");
    said = true;
    pause_unless_stopped(500ms);
  }
  return std::unexpected("stopped before a NATS server answered");
}

// The stream every machine's messages go through, made when missing. Retried while JetStream
// is not ready (a server that is starting).
bool ensure_stream(jsCtx* js) {
  while (!g_stop.load()) {
    jsStreamInfo* info = nullptr;
    jsErrCode code{};
    natsStatus status = js_GetStreamInfo(&info, js, kStream, nullptr, &code);
    std::unique_ptr<jsStreamInfo, StreamInfoFree> owned(info);
    if (status == NATS_OK) return true;
    if (status == NATS_NOT_FOUND) {
      jsStreamConfig config;
      jsStreamConfig_Init(&config);
      const char* subjects[] = {kStreamSubjects};
      config.Name = kStream;
      config.Subjects = subjects;
      config.SubjectsLen = 1;
      config.Storage = js_FileStorage;
      // Each machine's subject has one consumer, its bridge's; an acked message is done.
      config.Retention = js_WorkQueuePolicy;
      jsStreamInfo* made = nullptr;
      status = js_AddStream(&made, js, &config, nullptr, &code);
      jsStreamInfo_Destroy(made);
      // Another bridge may have made it in between.
      if (status == NATS_OK || code == JSStreamNameExistErr) continue;
    }
    log_line("cannot set up the stream " + std::string(kStream) + ": " + status_text(status) +
             "; trying again");
    pause_unless_stopped(1000ms);
  }
  return false;
}

std::unique_ptr<kvStore, KvFree> ensure_presence(jsCtx* js) {
  while (!g_stop.load()) {
    kvStore* kv = nullptr;
    natsStatus status = js_KeyValue(&kv, js, kPresenceBucket);
    if (status == NATS_NOT_FOUND) {
      kvConfig config;
      kvConfig_Init(&config);
      config.Bucket = kPresenceBucket;
      config.History = 1;
      config.TTL = kPresenceTtlMs * 1000 * 1000;  // in nanoseconds, as the server counts
      config.StorageType = js_FileStorage;        // kept through a server restart, like the stream
      status = js_CreateKeyValue(&kv, js, &config);
    }
    if (status == NATS_OK) return std::unique_ptr<kvStore, KvFree>(kv);
    kvStore_Destroy(kv);
    log_line("cannot set up the presence bucket: " + status_text(status) + "; trying again");
    pause_unless_stopped(1000ms);
  }
  return nullptr;
}

// Publishes the outbox, oldest first, until it is empty or a publish is not acknowledged.
void drain_outbox(jsCtx* js, const std::string& machine, bool& failing) {
  while (!g_stop.load()) {
    const auto pending = nuv::outbox_pending(kPublishBatch);
    if (!pending) {
      log_line("cannot read the outbox: " + pending.error().message);
      return;
    }
    if (pending->empty()) return;
    for (const nuv::OutboxMessage& message : *pending) {
      const std::string subject = subject_for(message.to.machine);
      natsMsg* raw = nullptr;
      natsStatus status = natsMsg_Create(&raw, subject.c_str(), nullptr, message.body.data(),
                                         static_cast<int>(message.body.size()));
      std::unique_ptr<natsMsg, MsgFree> msg(raw);
      if (status == NATS_OK) status = natsMsgHeader_Set(raw, kToHeader, message.to.id.c_str());
      if (status == NATS_OK) status = natsMsgHeader_Set(raw, kMachineHeader, machine.c_str());
      if (status == NATS_OK && !message.from.empty())
        status = natsMsgHeader_Set(raw, kFromHeader, message.from.c_str());
      jsPubOptions options;
      jsPubOptions_Init(&options);
      options.MsgId = message.key.c_str();
      options.MaxWait = kPublishWaitMs;
      jsPubAck* ack = nullptr;
      jsErrCode code{};
      if (status == NATS_OK) status = js_PublishMsg(&ack, js, raw, &options, &code);
      std::unique_ptr<jsPubAck, PubAckFree> owned_ack(ack);
      if (status == NATS_MAX_PAYLOAD) {
        // Larger than the server takes (its max_payload, 1 MB unless configured): it would
        // never go and would hold up every message behind it.
        log_line("dropped a message to " + nuv::remote_address_text(message.to) + " of " +
                 std::to_string(message.body.size()) +
                 " bytes: larger than the NATS server's max_payload");
        if (auto done = nuv::outbox_done(message.id); !done) return;
        continue;
      }
      if (status != NATS_OK) {
        // Kept in the outbox: published again later under the same key.
        if (!failing) log_line("cannot publish yet: " + status_text(status));
        failing = true;
        return;
      }
      if (failing) log_line("publishing again");
      failing = false;
      if (auto done = nuv::outbox_done(message.id); !done) {
        // Published again later; the key keeps the owl's copy single.
        log_line("cannot mark an outbox message done: " + done.error().message);
        return;
      }
    }
  }
}

void publish_loop(jsCtx* js, const std::string& machine) {
  const auto dir = nuv::bridge_dir();
  const auto outbox = nuv::path_from_utf8("outbox");
  bool failing = false;
  while (!g_stop.load()) {
    // Taken before the drain: a message stored during it changes the files after this mark.
    const nuv::SpoolFilesMark mark = nuv::spool_files_mark(outbox, dir);
    drain_outbox(js, machine, failing);
    if (failing) {
      pause_unless_stopped(500ms);
      continue;
    }
    nuv::wait_for_spool_change(outbox, dir, mark, std::chrono::steady_clock::now() + 1s, &g_stop);
  }
}

std::optional<std::string> header(natsMsg* msg, const char* name) {
  const char* value = nullptr;
  if (natsMsgHeader_Get(msg, name, &value) != NATS_OK || value == nullptr) return std::nullopt;
  return std::string(value);
}

// Stores one consumed message in its owl's spool, or refuses it; then acks it. A message that
// cannot be stored now is left unacked, to come again.
void take_message(natsMsg* msg, const std::string& machine) {
  const auto key = header(msg, "Nats-Msg-Id");
  const auto to = header(msg, kToHeader);
  const auto sender_machine = header(msg, kMachineHeader);
  const auto from = header(msg, kFromHeader);
  const auto drop = [&](std::string_view why) {
    log_line("dropped a message: " + std::string(why));
    (void)natsMsg_AckSync(msg, nullptr, nullptr);  // a refusal is final: it must not come back
  };
  if (!key || !nuv::is_message_key(*key)) return drop("no message key");
  if (!sender_machine || !nuv::is_valid_perch_id(*sender_machine))
    return drop("no sending machine");
  if (*sender_machine == machine)
    return drop("its sender claims this machine's own name " + machine);
  if (from && !nuv::is_valid_perch_id(*from)) return drop("its sender is no owl id");
  if (!to || !nuv::is_valid_perch_id(*to) || !nuv::is_dir(nuv::perch_dir(*to)))
    return drop("no local owl " + nuv::to_valid_utf8(to.value_or("")));
  const std::string body(natsMsg_GetData(msg),
                         static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
  const std::string sender = from ? *sender_machine + ":" + *from : std::string();
  auto stored = nuv::enqueue_keyed(nuv::path_from_utf8(*to), *key, sender, body, nuv::owlery_dir());
  if (!stored) {
    log_line("cannot store a message for " + *to + " yet: " + stored.error().message);
    (void)natsMsg_Nak(msg, nullptr);  // comes again; the key keeps one copy
    return;
  }
  // A failed ack brings the message again, and the key makes that a no-op.
  if (const natsStatus acked = natsMsg_AckSync(msg, nullptr, nullptr); acked != NATS_OK)
    log_line("ack not confirmed (the message may come again): " + status_text(acked));
}

void consume_loop(natsSubscription* sub, const std::string& machine) {
  bool failing = false;
  while (!g_stop.load()) {
    MsgList batch;
    jsErrCode code{};
    const natsStatus status =
        natsSubscription_Fetch(&batch.list, sub, kMaxAckPending, kFetchWaitMs, &code);
    if (status == NATS_TIMEOUT) continue;
    if (status != NATS_OK) {
      if (!failing) log_line("cannot fetch yet: " + status_text(status));
      failing = true;
      pause_unless_stopped(500ms);
      continue;
    }
    if (failing) log_line("fetching again");
    failing = false;
    for (int i = 0; i < batch.list.Count; ++i) take_message(batch.list.Msgs[i], machine);
  }
}

// Puts this machine's owls, then writes what the other machines put.
void refresh_presence(kvStore* kv, const std::string& machine) {
  std::vector<nuv::RemoteOwl> mine;
  const nuv::ListOutcome local = nuv::list_result(false, false, false);
  for (const auto* entries : {&local.online, &local.offline}) {
    for (const nuv::ListEntry& e : *entries) mine.push_back({machine, e.id, e.state, e.online});
  }
  const std::string key = hex(machine);
  if (kvStore_PutString(nullptr, kv, key.c_str(), nuv::presence_json(machine, mine).c_str()) !=
      NATS_OK) {
    return;  // the server is away: the last written view stands until it is back
  }
  KeysList keys;
  const natsStatus listed = kvStore_Keys(&keys.list, kv, nullptr);
  std::vector<nuv::RemoteOwl> others;
  if (listed == NATS_OK) {
    for (int i = 0; i < keys.list.Count; ++i) {
      if (key == keys.list.Keys[i]) continue;
      kvEntry* raw = nullptr;
      if (kvStore_Get(&raw, kv, keys.list.Keys[i]) != NATS_OK) continue;
      std::unique_ptr<kvEntry, EntryFree> entry(raw);
      const auto owls = nuv::parse_presence(kvEntry_ValueString(raw));
      if (!owls) continue;
      // A key names its machine: an entry naming another one is nobody's.
      if (!owls->empty() && hex(owls->front().machine) != keys.list.Keys[i]) continue;
      others.insert(others.end(), owls->begin(), owls->end());
    }
  } else if (listed != NATS_NOT_FOUND) {
    return;
  }
  if (auto written = nuv::write_remote_owls(others); !written) log_line(written.error());
}

int run(const Settings& s) {
  auto lock = nuv::lock_bridge();
  if (!lock) {
    std::cerr << "nuv bridge: "
              << (lock.error().kind == nuv::LockErrorKind::Held
                      ? "another bridge runs for this home"
                      : "cannot lock " + nuv::to_valid_utf8(lock.error().message))
              << '\n';
    return 1;
  }
  auto opts = make_options(s);
  if (!opts) {
    std::cerr << "nuv bridge: " << opts.error() << '\n';
    return 1;
  }
  auto conn = connect(opts->get());
  if (!conn) {
    std::cerr << "nuv bridge: " << conn.error() << '\n';
    return g_stop.load() ? 0 : 1;
  }
  jsCtx* raw_js = nullptr;
  if (const natsStatus status = natsConnection_JetStream(&raw_js, conn->get(), nullptr);
      status != NATS_OK) {
    std::cerr << "nuv bridge: no JetStream: " << status_text(status) << '\n';
    return 1;
  }
  std::unique_ptr<jsCtx, JsFree> js(raw_js);
  if (!ensure_stream(js.get())) return 0;
  auto kv = ensure_presence(js.get());
  if (!kv) return 0;

  const std::string subject = subject_for(s.machine);
  const std::string durable = "nuv-" + hex(s.machine);
  std::unique_ptr<natsSubscription, SubFree> sub;
  while (!g_stop.load()) {
    jsSubOptions sub_options;
    jsSubOptions_Init(&sub_options);
    sub_options.Stream = kStream;
    sub_options.Config.AckPolicy = js_AckExplicit;
    sub_options.Config.MaxAckPending = kMaxAckPending;
    sub_options.Config.AckWait = kAckWaitNs;
    natsSubscription* raw_sub = nullptr;
    jsErrCode code{};
    const natsStatus status = js_PullSubscribe(&raw_sub, js.get(), subject.c_str(), durable.c_str(),
                                               nullptr, &sub_options, &code);
    if (status == NATS_OK) {
      sub.reset(raw_sub);
      break;
    }
    log_line("cannot subscribe yet: " + status_text(status));
    pause_unless_stopped(1000ms);
  }
  if (!sub) return 0;

  std::cout << R"({"bridge":")" << s.machine << R"(","stream":")" << kStream << R"(","subject":")"
            << subject << "\"}" << std::endl;

  std::thread publisher([&] { publish_loop(js.get(), s.machine); });
  std::thread consumer([&] { consume_loop(sub.get(), s.machine); });
  while (!g_stop.load()) {
    refresh_presence(kv.get(), s.machine);
    pause_unless_stopped(std::chrono::duration_cast<std::chrono::milliseconds>(kPresenceEvery));
  }
  publisher.join();
  consumer.join();
  // Gone from the other machines' lists at once, not only when the entry expires.
  (void)kvStore_Delete(kv.get(), hex(s.machine).c_str());
  nuv::forget_remote_owls();
  (void)natsConnection_FlushTimeout(conn->get(), 1000);
  sub.reset();
  kv.reset();
  js.reset();
  conn->reset();
  log_line("ended");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"nuv bridge: link this home to other machines' homes through NATS JetStream",
               "nuv bridge"};
  Settings s;
  app.add_option("--nats", s.url, "NATS server URL(s), comma-separated (nats://, tls://)")
      ->required();
  app.add_option("--machine", s.machine, "This machine's name among the homes (a perch id)")
      ->required();
  auto* creds = app.add_option("--creds", s.creds, "NATS credentials file (JWT and NKey seed)");
  auto* user = app.add_option("--user", s.user, "NATS user name");
  auto* password = app.add_option("--password-file", s.password_file, "File holding the password");
  auto* token = app.add_option("--token-file", s.token_file, "File holding the token");
  app.add_option("--tls-ca", s.tls_ca, "CA certificate file to trust for a TLS server");
  user->needs(password);
  password->needs(user);
  creds->excludes(user)->excludes(token);
  token->excludes(user);
  app.footer(
      "Secrets are read from files only. Runs until SIGTERM or Ctrl-C.\n"
      "Exit status: 0 ended by a signal; 1 refused or failed; 2 a wrong command line.");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11's own codes are its error numbers; help is 0, any mistake the usage status.
    return app.exit(e) == 0 ? 0 : 2;
  }
  if (!nuv::is_valid_perch_id(s.machine)) {
    std::cerr << "nuv bridge: --machine must be a perch id (one name, no ':'), not "
              << nuv::to_valid_utf8(s.machine) << '\n';
    return 2;
  }
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  int code = 1;
  try {
    code = run(s);
  } catch (const std::exception& e) {
    std::cerr << "nuv bridge: " << e.what() << '\n';
    code = 1;
  }
  nats_CloseAndWait(2000);
  return code;
}
