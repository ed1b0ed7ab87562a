/* The floor of a whole `nuv send TARGET BODY` process to a perch that is queued (not live, not
 * registered): a C program that makes the same file tests and runs the same SQLite statements
 * with the same library, and prints the same line, with nothing else around them (no argument
 * parser, no C++ runtime, no error mapping). bench/whole-process times the two side by side.
 *   nuv_send_floor TARGET BODY     sends, prints {"target":...,"status":"queued",...}
 *   nuv_send_floor --count TARGET  prints the number of messages in TARGET's spool
 * The home is NUV_HOME, which must be set; the target must be a plain ASCII name. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <sqlite3.h>

/* READWRITE | CREATE | URI | NOMUTEX | EXRESCODE, as the store opens every file. */
#define OPEN_FLAGS 0x2008046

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
static const char kInsert[] =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
    "VALUES (?1, ?2, ?3, ?4, 0)";

static int exists(const char* path) {
  struct stat st;
  return stat(path, &st) == 0;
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

int main(int argc, char** argv) {
  const char* home = getenv("NUV_HOME");
  const int count_only = argc == 3 && strcmp(argv[1], "--count") == 0;
  if (home == NULL || argc != 3) {
    fputs("usage: NUV_HOME=... nuv_send_floor TARGET BODY | --count TARGET\n", stderr);
    return 2;
  }
  const char* target = count_only ? argv[2] : argv[1];
  char owlery[4096], dir[4096], ready[4096], spool[4096], marker[4096], registry[4096];
  if (!join(owlery, home, "owlery") || !join(dir, owlery, target) || !join(ready, dir, "ready") ||
      !join(spool, dir, "spool.db") || !join(marker, dir, ".has-messages") ||
      !join(registry, owlery, ".registry")) {
    fputs("nuv_send_floor: path too long\n", stderr);
    return 2;
  }

  if (count_only) {
    sqlite3* db = open_spool(dir, spool);
    sqlite3_stmt* statement = NULL;
    sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM messages", -1, &statement, NULL);
    long long count = sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : -1;
    sqlite3_finalize(statement);
    sqlite3_close(db);
    printf("%lld\n", count);
    return 0;
  }

  /* The home and the owlery, then the ready test and the perch test. */
  exists(home);
  exists(owlery);
  if (exists(ready) || !exists(dir)) return 1; /* the floor only times the queued case */

  /* The body, trimmed of surrounding spaces and line ends. */
  const char* body = argv[2];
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
