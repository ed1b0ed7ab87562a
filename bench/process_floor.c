/* The whole-process floor for `nuv send` (to a perch that is not live and not registered) and
 * `nuv inbox` (taking what is pending): a C program that makes the same file tests and runs the
 * same SQLite statements as the tool, prints the same JSON line, and nothing else (no argument
 * table, no error mapping, no C++ runtime). Built and timed by hand beside the tool; see
 * bench/README.md:
 *
 *   gcc -O2 bench/process_floor.c -lsqlite3 -o /tmp/process_floor
 *   process_floor send TARGET FROM BODY     process_floor inbox ID
 */
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#define OPEN_FLAGS 0x2008046 /* READWRITE | CREATE | URI | NOMUTEX | EXRESCODE */

static const char* kCreateMessages =
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            from_id TEXT NOT NULL,\n"
    "            body TEXT NOT NULL,\n"
    "            created_at INTEGER NOT NULL,\n"
    "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
    "            delivered INTEGER NOT NULL DEFAULT 0,\n"
    "            deferred INTEGER NOT NULL DEFAULT 0\n"
    "        )";
static const char* kCreateAgents =
    "CREATE TABLE IF NOT EXISTS agents (\n"
    "            id TEXT PRIMARY KEY,\n"
    "            address TEXT NOT NULL,\n"
    "            pid INTEGER NOT NULL,\n"
    "            started TEXT NOT NULL\n"
    "        )";
static const char* kTake =
    "UPDATE messages SET delivered = 1 WHERE id IN ("
    "SELECT id FROM messages WHERE delivered = 0 AND "
    "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1) ORDER BY id LIMIT ?2) "
    "RETURNING id, CAST(from_id AS TEXT), CAST(body AS TEXT), CAST(created_at AS INTEGER)";

static int exists(const char* path) {
  struct stat st;
  return stat(path, &st) == 0;
}

static void run(sqlite3* db, const char* sql) {
  sqlite3_stmt* s = NULL;
  sqlite3_prepare_v3(db, sql, -1, 0, &s, NULL);
  if (s) {
    sqlite3_step(s);
    sqlite3_finalize(s);
  }
}

static sqlite3* open_store(const char* path, const char* create) {
  sqlite3* db = NULL;
  sqlite3_open_v2(path, &db, OPEN_FLAGS, NULL);
  sqlite3_busy_timeout(db, 5000);
  run(db, "PRAGMA journal_mode='WAL'");
  run(db, "PRAGMA busy_timeout=5000");
  run(db, create);
  return db;
}

static sqlite3* open_spool(const char* dir) {
  char path[4096];
  exists(dir);
  snprintf(path, sizeof path, "%s/spool.db", dir);
  sqlite3* db = open_store(path, kCreateMessages);
  run(db, "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0");
  run(db, "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0");
  return db;
}

static void put_json_text(const char* s) {
  putchar('"');
  for (; *s; ++s) {
    unsigned char c = (unsigned char)*s;
    if (c == '"' || c == '\\') printf("\\%c", c);
    else if (c < 0x20) printf("\\u%04x", c);
    else putchar(c);
  }
  putchar('"');
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const char* home = getenv("NUV_HOME");
  char owlery[4096], perch[4096], path[4096];
  exists(home);
  snprintf(owlery, sizeof owlery, "%s/owlery", home);
  exists(owlery);
  snprintf(perch, sizeof perch, "%s/%s", owlery, argv[2]);

  if (strcmp(argv[1], "send") == 0 && argc == 5) {
    snprintf(path, sizeof path, "%s/ready", perch);
    exists(path);
    if (!exists(perch)) return 1;
    snprintf(path, sizeof path, "%s/.registry", owlery);
    sqlite3* registry = open_store(path, kCreateAgents);
    sqlite3_stmt* s = NULL;
    sqlite3_prepare_v3(registry, "SELECT address FROM agents WHERE id = ?1", -1, 0, &s, NULL);
    sqlite3_bind_text(s, 1, argv[2], -1, SQLITE_TRANSIENT);
    sqlite3_step(s);
    sqlite3_finalize(s);
    sqlite3_close(registry);
    sqlite3* db = open_spool(perch);
    sqlite3_prepare_v3(db,
                       "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
                       "VALUES (?1, ?2, ?3, ?4, 0)",
                       -1, 0, &s, NULL);
    sqlite3_bind_text(s, 1, argv[3], -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 2, argv[4], -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(s, 3, (sqlite3_int64)time(NULL));
    sqlite3_bind_int64(s, 4, 0);
    sqlite3_step(s);
    sqlite3_finalize(s);
    sqlite3_close(db);
    snprintf(path, sizeof path, "%s/.has-messages", perch);
    FILE* marker = fopen(path, "wb");
    if (marker) fclose(marker);
    fputs("{\"target\":", stdout);
    put_json_text(argv[2]);
    fputs(",\"status\":\"queued\",\"queued\":true}\n", stdout);
    return 0;
  }
  if (strcmp(argv[1], "inbox") == 0) {
    if (!exists(perch)) return 1;
    sqlite3* db = open_spool(perch);
    run(db, "BEGIN IMMEDIATE");
    sqlite3_stmt* s = NULL;
    sqlite3_prepare_v3(db, kTake, -1, 0, &s, NULL);
    sqlite3_bind_int64(s, 1, (sqlite3_int64)time(NULL));
    sqlite3_bind_int64(s, 2, -1);
    fputs("{\"owl_id\":", stdout);
    put_json_text(argv[2]);
    fputs(",\"messages\":[", stdout);
    /* RETURNING order is not promised; the tool sorts. One take of a single message (the
     * measured case) or of none needs no sorting here. */
    int first = 1;
    while (sqlite3_step(s) == SQLITE_ROW) {
      printf("%s{\"id\":%lld,\"from\":", first ? "" : ",", (long long)sqlite3_column_int64(s, 0));
      put_json_text((const char*)sqlite3_column_text(s, 1));
      fputs(",\"body\":", stdout);
      put_json_text((const char*)sqlite3_column_text(s, 2));
      printf(",\"created_at\":%lld}", (long long)sqlite3_column_int64(s, 3));
      first = 0;
    }
    sqlite3_finalize(s);
    run(db, "COMMIT");
    sqlite3_close(db);
    fputs("]}\n", stdout);
    return 0;
  }
  return 2;
}
