/* The floor of whole nuv processes: a C program that makes the same file tests and runs the
 * same SQLite statements with the same library as the tool, and prints the same line, with
 * nothing else around them (no argument parser, no C++ runtime, no error mapping).
 * bench/whole-process times each beside the tool.
 *   nuv_cli_floor send TARGET BODY  as `nuv send TARGET BODY` to a queued perch (not live, not
 *                                   registered); prints {"target":...,"status":"queued",...}
 *   nuv_cli_floor inbox ID          as `nuv inbox ID`: takes every pending message in one
 *                                   write transaction; prints {"owl_id":...,"messages":[...]}
 *   nuv_cli_floor post-tool ID      as `nuv hook post-tool` for a session whose owl is ID with
 *                                   nothing pending: reads the hook's input from stdin, removes
 *                                   the perch's .has-messages marker and, only when there was
 *                                   one, looks for pending messages; prints nothing
 *   nuv_cli_floor prompt ID         as `nuv hook prompt` with nothing pending: the look
 *                                   without the marker
 *   nuv_cli_floor list              as `nuv list` when every perch is an offline owl's: each
 *                                   perch's info.json, ready test and pending count
 *   nuv_cli_floor count ID          prints the number of messages in ID's spool
 *   nuv_cli_floor pre-tool          as `nuv hook pre-tool` with no live reservation: reads the
 *                                   hook input on stdin, takes tool_input.file_path, opens
 *                                   <home>/reservations.db read-only when it exists and reads
 *                                   the live rows that could cover the file (its own and its
 *                                   ancestors' keys, and every glob); prints nothing
 * The home is NUV_HOME, which must be set. Ids, senders and bodies must be plain ASCII text
 * without quotes or backslashes: the floor writes them into JSON as they are. */
#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

/* READWRITE | CREATE | URI | NOMUTEX | NOFOLLOW | EXRESCODE, as the store opens every file. */
#define OPEN_FLAGS 0x3008046

static const char kCreateMessages[] =
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            from_id TEXT NOT NULL,\n"
    "            body TEXT NOT NULL,\n"
    "            created_at INTEGER NOT NULL,\n"
    "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
    "            delivered INTEGER NOT NULL DEFAULT 0,\n"
    "            deferred INTEGER NOT NULL DEFAULT 0\n"
    "        )";
static const char kCreateAgents[] =
    "CREATE TABLE IF NOT EXISTS agents (\n"
    "            id TEXT PRIMARY KEY,\n"
    "            address TEXT NOT NULL,\n"
    "            pid INTEGER NOT NULL,\n"
    "            started TEXT NOT NULL\n"
    "        )";
static const char kTake[] =
    "UPDATE messages SET delivered = 1 WHERE id IN ("
    "SELECT id FROM messages WHERE delivered = 0 AND "
    "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1) ORDER BY id LIMIT ?2) "
    "RETURNING id, CAST(from_id AS TEXT), CAST(body AS TEXT), CAST(created_at AS INTEGER)";
static const char kPeek[] =
    "SELECT id, CAST(from_id AS TEXT), CAST(body AS TEXT), CAST(created_at AS INTEGER) "
    "FROM messages WHERE delivered = 0 AND "
    "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1) ORDER BY id LIMIT ?2";
static const char kInsert[] =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
    "VALUES (?1, ?2, ?3, ?4, 0)";

static int exists(const char* path) {
  struct stat st;
  return stat(path, &st) == 0;
}

static int is_directory(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

static sqlite3* open_db(const char* path) {
  sqlite3* db = NULL;
  sqlite3_open_v2(path, &db, OPEN_FLAGS, NULL);
  sqlite3_busy_timeout(db, 5000);
  return db;
}

static void run_once(sqlite3* db, const char* sql) {
  sqlite3_stmt* statement = NULL;
  sqlite3_prepare_v3(db, sql, -1, 0, &statement, NULL);
  if (statement != NULL) {
    sqlite3_step(statement);
    sqlite3_finalize(statement);
  }
}

static sqlite3* open_store(const char* path, const char* create) {
  sqlite3* db = open_db(path);
  run_once(db, "PRAGMA journal_mode='WAL'");
  run_once(db, "PRAGMA busy_timeout=5000");
  run_once(db, create);
  return db;
}

static sqlite3* open_spool(const char* dir, const char* spool) {
  exists(dir);
  sqlite3* db = open_store(spool, kCreateMessages);
  run_once(db, "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0");
  run_once(db, "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0");
  return db;
}

/* out = dir + "/" + name, in a buffer of 4096 bytes; false when it does not fit. */
static int join(char* out, const char* dir, const char* name) {
  const int n = snprintf(out, 4096, "%s/%s", dir, name);
  return n >= 0 && n < 4096;
}

struct Message {
  long long id, created_at;
  char* from;
  char* body;
};

static int by_id(const void* a, const void* b) {
  const long long x = ((const struct Message*)a)->id, y = ((const struct Message*)b)->id;
  return (x > y) - (x < y);
}

static int take_inbox(const char* home, const char* owlery, const char* id, const char* dir,
                      const char* spool) {
  exists(home);
  exists(owlery);
  if (!is_directory(dir)) return 1;
  sqlite3* db = open_spool(dir, spool);
  run_once(db, "BEGIN IMMEDIATE");
  sqlite3_stmt* statement = NULL;
  sqlite3_prepare_v3(db, kTake, -1, 0, &statement, NULL);
  sqlite3_bind_int64(statement, 1, (sqlite3_int64)time(NULL));
  sqlite3_bind_int64(statement, 2, -1);
  struct Message* messages = NULL;
  size_t count = 0, capacity = 0;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    if (count == capacity) {
      capacity = capacity ? 2 * capacity : 8;
      messages = realloc(messages, capacity * sizeof *messages);
      if (messages == NULL) return 1;
    }
    messages[count].id = sqlite3_column_int64(statement, 0);
    messages[count].from = strdup((const char*)sqlite3_column_text(statement, 1));
    messages[count].body = strdup((const char*)sqlite3_column_text(statement, 2));
    messages[count].created_at = sqlite3_column_int64(statement, 3);
    ++count;
  }
  sqlite3_finalize(statement);
  run_once(db, "COMMIT");
  sqlite3_close(db);
  qsort(messages, count, sizeof *messages, by_id);
  printf("{\"owl_id\":\"%s\",\"messages\":[", id);
  for (size_t i = 0; i < count; ++i) {
    printf("%s{\"id\":%lld,\"from\":\"%s\",\"body\":\"%s\",\"created_at\":%lld}", i ? "," : "",
           messages[i].id, messages[i].from, messages[i].body, messages[i].created_at);
    free(messages[i].from);
    free(messages[i].body);
  }
  printf("]}\n");
  free(messages);
  return 0;
}

/* The hook's input to its end, as a hook reads it; its content is not needed here. */
static void read_input(void) {
  char buffer[65536];
  while (fread(buffer, 1, sizeof buffer, stdin) == sizeof buffer) {
  }
}

/* post: the post-tool hook, which removes the perch's .has-messages marker and looks only when
 * there was one; prompt (post false) always looks. */
static int look_pending(const char* home, const char* owlery, const char* dir, const char* spool,
                        const char* marker, int post) {
  read_input();
  exists(home);
  exists(owlery);
  if (post && unlink(marker) != 0) return 0;
  if (!is_directory(dir)) return 1;
  sqlite3* db = open_spool(dir, spool);
  sqlite3_stmt* statement = NULL;
  sqlite3_prepare_v3(db, kPeek, -1, 0, &statement, NULL);
  sqlite3_bind_int64(statement, 1, (sqlite3_int64)time(NULL));
  sqlite3_bind_int64(statement, 2, 1000);
  const int pending = sqlite3_step(statement) == SQLITE_ROW;
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return pending; /* the floor only times the case with nothing pending */
}

static int send_queued(const char* home, const char* owlery, const char* target, const char* dir,
                       const char* ready, const char* spool, const char* marker,
                       const char* registry, const char* body) {
  /* The home and the owlery, then the ready test and the perch test. */
  exists(home);
  exists(owlery);
  if (exists(ready) || !exists(dir)) return 1; /* the floor only times the queued case */

  /* The body, trimmed of surrounding spaces and line ends. */
  size_t length = strlen(body);
  while (length > 0 && (*body == ' ' || *body == '\n')) ++body, --length;
  while (length > 0 && (body[length - 1] == ' ' || body[length - 1] == '\n')) --length;

  /* The registry lookup: the target has no address, so the message goes to the spool. */
  sqlite3* db = open_store(registry, kCreateAgents);
  sqlite3_stmt* statement = NULL;
  sqlite3_prepare_v3(db, "SELECT address FROM agents WHERE id = ?1", -1, 0, &statement, NULL);
  sqlite3_bind_text(statement, 1, target, -1, SQLITE_TRANSIENT);
  const int registered = sqlite3_step(statement) == SQLITE_ROW;
  sqlite3_finalize(statement);
  sqlite3_close(db);
  if (registered) return 1;

  db = open_spool(dir, spool);
  sqlite3_prepare_v3(db, kInsert, -1, 0, &statement, NULL);
  sqlite3_bind_text(statement, 1, "", 0, SQLITE_TRANSIENT);
  sqlite3_bind_text(statement, 2, body, (int)length, SQLITE_TRANSIENT);
  sqlite3_bind_int64(statement, 3, (sqlite3_int64)time(NULL));
  sqlite3_bind_int64(statement, 4, 0);
  const int stored = sqlite3_step(statement) == SQLITE_DONE;
  sqlite3_finalize(statement);
  sqlite3_close(db);
  if (!stored) return 1;
  const int fd = open(marker, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd >= 0) close(fd);
  printf("{\"target\":\"%s\",\"status\":\"queued\",\"queued\":true}\n", target);
  return 0;
}

/* The guard before an edit when nothing is reserved: the same file test and read-only query
 * as the tool's, on the same input, with no JSON parser (a plain search for the member). */
static int pre_tool(const char* home) {
  char input[65536];
  size_t length = 0, got;
  while (length < sizeof input - 1 &&
         (got = fread(input + length, 1, sizeof input - 1 - length, stdin)) > 0)
    length += got;
  input[length] = '\0';
  const char* member = strstr(input, "\"file_path\":\"");
  if (member == NULL) return 0;
  char store[4096];
  if (!join(store, home, "reservations.db") || !exists(store)) return 0;
  sqlite3* db = NULL;
  /* READONLY | NOMUTEX | NOFOLLOW | EXRESCODE, as the guard opens the store. */
  if (sqlite3_open_v2(store, &db, 0x1 | 0x8000 | 0x1000000 | 0x2000000, NULL) != SQLITE_OK) {
    sqlite3_close(db);
    return 0;
  }
  sqlite3_busy_timeout(db, 100);
  sqlite3_stmt* statement = NULL;
  sqlite3_prepare_v3(db,
                     "SELECT owl_id, path, path_key, exclusive, expires_at, reason FROM "
                     "reservations WHERE path_key IN (SELECT value FROM json_each(?3)) AND "
                     "expires_at > ?1 AND owl_id <> ?2 UNION ALL "
                     "SELECT owl_id, path, path_key, exclusive, expires_at, reason FROM "
                     "reservations WHERE is_glob = 1 AND expires_at > ?1 AND owl_id <> ?2",
                     -1, 0, &statement, NULL);
  /* The target's key and its ancestors, as a JSON array (the input's path needs no escaping
   * in the benchmark). */
  char ancestors[16384];
  const char* start = member + strlen("\"file_path\":\"");
  const char* end = strchr(start, '"');
  size_t used = 0;
  ancestors[used++] = '[';
  for (const char* p = start; end != NULL && p <= end && used < sizeof ancestors - 4200; ++p) {
    if (p == end || *p == '/') {
      const int n = snprintf(ancestors + used, sizeof ancestors - used, "%s\"%.*s\"",
                             used > 1 ? "," : "", (int)(p - start), start);
      if (n > 0) used += (size_t)n;
    }
  }
  ancestors[used++] = ']';
  ancestors[used] = '\0';
  sqlite3_bind_int64(statement, 1, (sqlite3_int64)time(NULL));
  sqlite3_bind_text(statement, 2, "", 0, SQLITE_STATIC);
  sqlite3_bind_text(statement, 3, ancestors, (int)used, SQLITE_STATIC);
  int rows = 0;
  while (sqlite3_step(statement) == SQLITE_ROW) ++rows;
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return rows < 0;
}

/* The whole of a small file into buffer (NUL-terminated); false when it cannot be read. */
static int read_small_file(const char* path, char* buffer, size_t size) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  size_t length = 0;
  ssize_t got;
  while (length < size - 1 && (got = read(fd, buffer + length, size - 1 - length)) > 0)
    length += (size_t)got;
  close(fd);
  buffer[length] = '\0';
  return 1;
}

static int by_name(const void* a, const void* b) {
  return strcmp(*(char* const*)a, *(char* const*)b);
}

/* As `nuv list` where every perch is an offline owl's (an info.json, no ready file): the
 * owlery's directories by name, each one's info.json read and its state taken, the ready test,
 * and the spool's pending count; prints the same record. */
static int list_perches(const char* home, const char* owlery) {
  exists(home);
  DIR* directory = opendir(owlery);
  if (directory == NULL) return 1;
  char** names = NULL;
  size_t count = 0, capacity = 0;
  char path[4096];
  for (struct dirent* entry; (entry = readdir(directory)) != NULL;) {
    if (entry->d_name[0] == '.' || !join(path, owlery, entry->d_name) || !is_directory(path))
      continue;
    if (count == capacity) {
      capacity = capacity ? 2 * capacity : 64;
      names = realloc(names, capacity * sizeof *names);
      if (names == NULL) return 1;
    }
    names[count++] = strdup(entry->d_name);
  }
  closedir(directory);
  qsort(names, count, sizeof *names, by_name);
  printf("{\"online\":[],\"offline\":[");
  int first = 1;
  for (size_t i = 0; i < count; ++i) {
    char dir[4096], file[4096], info[8192], state[64] = "unknown";
    if (!join(dir, owlery, names[i]) || !join(file, dir, "info.json")) return 1;
    const int recorded = read_small_file(file, info, sizeof info);
    const char* member = recorded ? strstr(info, "\"state\":\"") : NULL;
    if (member != NULL) sscanf(member + 9, "%63[^\"]", state);
    if (!join(file, dir, "ready")) return 1;
    if (exists(file) || !recorded) { /* the floor only times offline owls' perches */
      free(names[i]);
      continue;
    }
    if (!join(file, dir, "spool.db")) return 1;
    sqlite3* db = open_spool(dir, file);
    sqlite3_stmt* statement = NULL;
    sqlite3_prepare_v3(db,
                       "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND "
                       "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)",
                       -1, 0, &statement, NULL);
    sqlite3_bind_int64(statement, 1, (sqlite3_int64)time(NULL));
    const long long pending =
        sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : 0;
    sqlite3_finalize(statement);
    sqlite3_close(db);
    printf(
        "%s{\"id\":\"%s\",\"pending\":%lld,\"state\":\"%s\",\"online\":false,"
        "\"is_live\":%s}",
        first ? "" : ",", names[i], pending, state, strcmp(state, "live") == 0 ? "true" : "false");
    first = 0;
    free(names[i]);
  }
  printf("]}\n");
  free(names);
  return 0;
}

int main(int argc, char** argv) {
  const char* home = getenv("NUV_HOME");
  if (home != NULL && argc == 2 && strcmp(argv[1], "pre-tool") == 0) return pre_tool(home);
  if (home != NULL && argc == 2 && strcmp(argv[1], "list") == 0) {
    char owlery[4096];
    return join(owlery, home, "owlery") ? list_perches(home, owlery) : 2;
  }
  const char* mode = argc >= 3 ? argv[1] : "";
  const int arguments = strcmp(mode, "send") == 0 ? 4 : 3;
  if (home == NULL || argc != arguments ||
      (strcmp(mode, "send") != 0 && strcmp(mode, "inbox") != 0 && strcmp(mode, "count") != 0 &&
       strcmp(mode, "post-tool") != 0 && strcmp(mode, "prompt") != 0)) {
    fputs(
        "usage: NUV_HOME=... nuv_cli_floor send TARGET BODY | inbox ID | post-tool ID | prompt ID"
        " | count ID | pre-tool | list\n",
        stderr);
    return 2;
  }
  const char* target = argv[2];
  char owlery[4096], dir[4096], ready[4096], spool[4096], marker[4096], registry[4096];
  if (!join(owlery, home, "owlery") || !join(dir, owlery, target) || !join(ready, dir, "ready") ||
      !join(spool, dir, "spool.db") || !join(marker, dir, ".has-messages") ||
      !join(registry, owlery, ".registry")) {
    fputs("nuv_cli_floor: path too long\n", stderr);
    return 2;
  }
  if (strcmp(mode, "send") == 0)
    return send_queued(home, owlery, target, dir, ready, spool, marker, registry, argv[3]);
  if (strcmp(mode, "inbox") == 0) return take_inbox(home, owlery, target, dir, spool);
  if (strcmp(mode, "post-tool") == 0 || strcmp(mode, "prompt") == 0)
    return look_pending(home, owlery, dir, spool, marker, strcmp(mode, "post-tool") == 0);

  sqlite3* db = open_spool(dir, spool);
  sqlite3_stmt* statement = NULL;
  sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM messages", -1, &statement, NULL);
  long long count = sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : -1;
  sqlite3_finalize(statement);
  sqlite3_close(db);
  printf("%lld\n", count);
  return 0;
}
