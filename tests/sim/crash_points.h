// Points where a device process may be killed, and disk-full injection. The engine's own calls
// of rename, link, write and SQLite statements are routed here by the linker (--wrap), so the
// product code carries no test hooks.
#pragma once

#include <cstdint>
#include <string>

namespace tarnwell::sim {

enum class PointKind { kStoreCommit, kRename, kLink, kRequest, kCount };

const char* PointName(PointKind kind);

// What the current (child) process does at the points. Disarmed by default.
struct CrashPlan {
  PointKind kind = PointKind::kCount;  // kCount: no crash
  bool after = false;                  // crash after the call instead of before it
  int64_t at = 0;                      // the index of the point of `kind` that crashes
  int64_t enospc_after_bytes = -1;     // writes to the engine's temporary files fail after this
};

void ArmCrashPlan(const CrashPlan& plan);

// Called by the wrappers and the request decorator around each point.
void CrashPoint(PointKind kind, bool after);

}  // namespace tarnwell::sim
