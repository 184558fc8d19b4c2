/*
 * Kills the process with SIGKILL at a chosen rename, link, request or store commit, and makes
 * writes to temporary files fail as if the disk were full. ArmCrashPlan sets the plan and clears
 * the counters. Each wrapper then calls CrashPoint before and after the real call, and the point
 * that matches the plan's kind, side and index ends the process. The write wrapper uses the same
 * plan, but returns an error instead of killing.
 */
#include "crash_points.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace tarnwell::sim {
namespace {

// Test-process state, touched only by the forked device process that armed it.
CrashPlan g_plan;
// One slot for each real kind; kCount has none, and as the default plan's kind it matches no
// wrapper's point.
int64_t g_seen[static_cast<int>(PointKind::kCount)] = {};
int64_t g_written = 0;

// Finds the file's name from its descriptor, since write() gets no path, by reading the link under
// /proc/self/fd. Anything but a regular file is turned away first, so pipes and sockets never
// count.
bool enginesTemporaryFile(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  char link[64];
  char target[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n <= 0) return false;
  // readlink adds no terminator; the size passed above leaves room for this byte.
  target[n] = 0;
  const char* name = std::strrchr(target, '/');
  // A named temporary file, or an unnamed one (O_TMPFILE) as the kernel names it.
  return name != nullptr && (std::strncmp(name + 1, ".tarnwell-", 10) == 0 ||
                             (name[1] == '#' && std::strstr(name, "(deleted)") != nullptr));
}

}  // namespace

const char* PointName(PointKind kind) {
  switch (kind) {
    case PointKind::kStoreCommit:
      return "store commit";
    case PointKind::kRename:
      return "rename";
    case PointKind::kLink:
      return "link";
    case PointKind::kRequest:
      return "request";
    case PointKind::kCount:
      break;
  }
  return "none";
}

void ArmCrashPlan(const CrashPlan& plan) {
  g_plan = plan;
  for (int64_t& seen : g_seen) seen = 0;
  g_written = 0;
}

void CrashPoint(PointKind kind, bool after) {
  if (kind != g_plan.kind || after != g_plan.after) return;
  // The count is compared before it is raised, so `at` is zero-based: with at = 2, two matching
  // points pass and the third kills. SIGKILL can't be caught, so no destructor or buffer flush
  // runs.
  if (g_seen[static_cast<int>(kind)]++ == g_plan.at) ::raise(SIGKILL);
}

}  // namespace tarnwell::sim

using tarnwell::sim::CrashPoint;
using tarnwell::sim::PointKind;

extern "C" {
int __real_rename(const char* from, const char* to);
int __real_renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags);
int __real_link(const char* from, const char* to);
int __real_linkat(int from_dir, const char* from, int to_dir, const char* to, int flags);
ssize_t __real_write(int fd, const void* data, size_t size);
int __real_sqlite3_step(sqlite3_stmt* statement);
int __real_sqlite3_exec(sqlite3* db, const char* sql, int (*callback)(void*, int, char**, char**),
                        void* argument, char** message);

int __wrap_rename(const char* from, const char* to) {
  CrashPoint(PointKind::kRename, false);
  int rc = __real_rename(from, to);
  // Reached even when the call failed, so failed calls count too.
  CrashPoint(PointKind::kRename, true);
  return rc;
}

int __wrap_renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  CrashPoint(PointKind::kRename, false);
  int rc = __real_renameat2(from_dir, from, to_dir, to, flags);
  CrashPoint(PointKind::kRename, true);
  return rc;
}

int __wrap_link(const char* from, const char* to) {
  CrashPoint(PointKind::kLink, false);
  int rc = __real_link(from, to);
  CrashPoint(PointKind::kLink, true);
  return rc;
}

int __wrap_linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  CrashPoint(PointKind::kLink, false);
  int rc = __real_linkat(from_dir, from, to_dir, to, flags);
  CrashPoint(PointKind::kLink, true);
  return rc;
}

ssize_t __wrap_write(int fd, const void* data, size_t size) {
  using tarnwell::sim::g_plan;
  using tarnwell::sim::g_written;
  if (g_plan.enospc_after_bytes >= 0 && tarnwell::sim::enginesTemporaryFile(fd)) {
    // The limit is tested before this write is added, so the write that crosses it still goes
    // through whole: with a limit of 10, writes of 6 and 6 pass and the third fails.
    if (g_written >= g_plan.enospc_after_bytes) {
      errno = ENOSPC;
      return -1;
    }
    g_written += static_cast<int64_t>(size);
  }
  return __real_write(fd, data, size);
}

// A write statement outside a transaction commits by itself, as does COMMIT.
int __wrap_sqlite3_step(sqlite3_stmt* statement) {
  const char* sql = sqlite3_sql(statement);
  // Must be worked out before the step, because running COMMIT itself changes the autocommit
  // state.
  bool commits =
      (!sqlite3_stmt_readonly(statement) && sqlite3_get_autocommit(sqlite3_db_handle(statement))) ||
      (sql != nullptr && strncasecmp(sql, "COMMIT", 6) == 0);
  if (commits) CrashPoint(PointKind::kStoreCommit, false);
  int rc = __real_sqlite3_step(statement);
  if (commits) CrashPoint(PointKind::kStoreCommit, true);
  return rc;
}

int __wrap_sqlite3_exec(sqlite3* db, const char* sql, int (*callback)(void*, int, char**, char**),
                        void* argument, char** message) {
  bool commits = sql != nullptr && strncasecmp(sql, "COMMIT", 6) == 0;
  if (commits) CrashPoint(PointKind::kStoreCommit, false);
  int rc = __real_sqlite3_exec(db, sql, callback, argument, message);
  if (commits) CrashPoint(PointKind::kStoreCommit, true);
  return rc;
}
}
