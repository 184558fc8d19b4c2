// A real sync root in a temporary folder, a real store beside it and a scripted server.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "fake_server.h"
#include "localdb/records.h"
#include "localdb/store.h"
#include "platform/files.h"
#include "remote/records.h"
#include "syncengine/engine.h"

namespace tarnwell::syncengine::testing {

// A mapping of a file with that content, or of a directory, directly below the root.
localdb::Node FileMapping(const std::string& id, const std::string& path, const std::string& bytes);
localdb::Node DirectoryMapping(const std::string& id, const std::string& path);

class SyncTest : public ::testing::Test {
 public:
  void SetUp() override;
  void TearDown() override;

  // ---- The local tree ----
  std::string Abs(const std::string& relative) const;
  // By the exact name (ExactPath), so that names the system's path rules would alter (CON.txt,
  // notes.) are written and read as named.
  void Write(const std::string& relative, const std::string& bytes) const;
  std::string Read(const std::string& relative) const;
  bool Exists(const std::string& relative) const;
  void MakeDirectory(const std::string& relative) const;
  // The entry's information, a link not followed (an empty one when nothing is there).
  platform::FileInfo Info(const std::string& relative) const;
  // Sets the file's modification time to a whole second since 1970.
  void SetModifiedSeconds(const std::string& relative, int64_t seconds) const;
  // Whether the root's file system tells apart names that differ by letter case alone.
  bool NamesDifferByCase() const;
  // Renames an entry by letter case alone, through a temporary name (Wine keeps the old
  // spelling in a one-step rename); false when the new spelling is not there afterwards.
  bool RenameByCase(const std::string& from, const std::string& to) const;
  // Whether a file's creation time stays as it was when the file is written to (Wine reports
  // the time of the last change instead).
  bool BirthTimeSurvivesWrites() const;
  // Makes a symbolic link; false where the system cannot make one (Wine).
  bool Symlink(const std::string& target, const std::string& relative) const;
  // Names in a local directory that begin with the recovery prefix.
  std::vector<std::string> RecoveryCopies(const std::string& directory = "") const;
  // Every entry below the root, "/" separated, sorted; directories end with "/".
  std::vector<std::string> Tree() const;

  // ---- The store ----
  localdb::State State() const;
  void SetStatus(const std::string& status) const;
  std::string Setting(const std::string& key) const;
  std::optional<localdb::Node> Mapping(const std::string& id) const;
  std::vector<std::string> MappedPaths() const;

  // An upload of `content` from `relative` as a new version of `node_id` on `base_version` (a new
  // file into the directory `node_id` without one), as the transfer queue records it: finished,
  // or left with `status` and a server session. Returns the transfer's identifier.
  std::string RecordSentVersion(const std::string& relative, const std::string& node_id,
                                const std::string& base_version, const std::string& content,
                                const std::string& status = "done") const;

  // Bootstraps from the fake server's tree and expects success.
  void Bootstrap();

  // ---- Change-feed helpers ----
  static remote::SyncEvent NodeEvent(int64_t sequence, const std::string& type,
                                     const remote::SyncNode& node);
  static remote::SyncEvent RawEvent(int64_t sequence, const std::string& type,
                                    const std::string& payload, int version = 1);
  static remote::ChangePage Page(std::vector<remote::SyncEvent> events, std::string next_cursor,
                                 bool has_more = false);

  base::Context ctx;
  FakeServer server;
  std::unique_ptr<localdb::Store> store;
  Engine engine;
  std::string base_dir;
  std::string root;
};

}  // namespace tarnwell::syncengine::testing
