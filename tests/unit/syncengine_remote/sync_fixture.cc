/*
 * Gives each test a sync engine joined to a real store, a real folder tree and an in-process fake
 * server, all made anew in a temporary directory. The engine borrows the store and server from the
 * fixture, so a change made through either is seen by the engine as well. Tests arrange a starting
 * point through the file, store and event helpers, run the engine, then compare sorted listings or
 * single mappings with what they expect. The helpers need the root and store that SetUp creates.
 */
#include "sync_fixture.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/sha256.h"
#include "base/uuid.h"
#include "platform/files.h"
#include "support/special_files.h"
#include "support/temp_folder.h"
#include "syncengine/paths.h"

namespace tarnwell::syncengine::testing {

localdb::Node FileMapping(const std::string& id, const std::string& path,
                          const std::string& bytes) {
  // Starts from a directory mapping and overrides the kind. Size and hash both come from the same
  // bytes, so they agree: "abc" gives a size of 3 and the hash of those three bytes.
  localdb::Node node = DirectoryMapping(id, path);
  node.Kind = "file";
  node.SizeBytes = static_cast<int64_t>(bytes.size());
  node.SHA256 = base::Sha256Hex(bytes);
  return node;
}

localdb::Node DirectoryMapping(const std::string& id, const std::string& path) {
  localdb::Node node;
  node.ID = id;
  // Matches the identifier SetUp gives the engine and the server's top directory. It is set
  // whatever the path, so a mapping for "a/b" needs its parent changed by the caller.
  node.ParentID = "root";
  node.Path = path;
  node.PathKey = Key(path);
  node.Kind = "directory";
  return node;
}

namespace fs = std::filesystem;

void SyncTest::SetUp() {
  server = FakeServer();
  base_dir =
      tarnwell::testing::Utf8Of(fs::temp_directory_path() / ("tw-remote-" + base::NewUUID()));
  ASSERT_TRUE(platform::MakeDirectory(base_dir));
  // The root is a level below base_dir so that the database beside it never appears in Tree() or
  // among the files under the root.
  root = base_dir + "/root";
  ASSERT_TRUE(platform::MakeDirectory(root));
  auto opened = localdb::Store::Open(ctx, base_dir + "/profile.db");
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  store = std::move(*opened);
  // Borrowed pointers: the fixture owns both objects and declares them before the engine, so they
  // are destroyed after it.
  engine.Store = store.get();
  engine.Server = &server;
  engine.Root = root;
  engine.RemoteRootID = "root";
  engine.DeviceID = "device-1";
  server.AddDirectory("root", "", "Cloud");
}

void SyncTest::TearDown() {
  // The store is null when SetUp stopped early, as TearDown still runs then. Closing comes before
  // the removal because Windows refuses to delete files that are open.
  if (store) (void)store->Close();
  // Through the platform layer on the exact path: std::filesystem's removal stops at names such
  // as CON.txt on Windows.
  (void)platform::RemoveTree(tarnwell::testing::ExactPath(base_dir));
}

std::string SyncTest::Abs(const std::string& relative) const {
  return relative.empty() ? root : root + "/" + relative;
}

void SyncTest::Write(const std::string& relative, const std::string& bytes) const {
  // Binary mode keeps "\n" from becoming "\r\n" on Windows. The parent directory must already
  // exist, since opening a stream creates none.
  std::ofstream out(tarnwell::testing::Utf8Path(tarnwell::testing::ExactPath(Abs(relative))),
                    std::ios::binary | std::ios::trunc);
  out << bytes;
  ASSERT_TRUE(out.good()) << relative;
}

// A missing file reads as "", just like an empty one; Exists() tells them apart.
std::string SyncTest::Read(const std::string& relative) const {
  std::ifstream in(tarnwell::testing::Utf8Path(tarnwell::testing::ExactPath(Abs(relative))),
                   std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

bool SyncTest::Exists(const std::string& relative) const {
  auto entry = platform::ExamineEntry(Abs(relative));
  // The outer check is for a failed examination, the inner for an absent entry; both give false.
  return entry && entry->has_value();
}

std::string SyncTest::RecordSentVersion(const std::string& relative, const std::string& node_id,
                                        const std::string& base_version, const std::string& content,
                                        const std::string& status) const {
  localdb::Transfer upload;
  upload.ID = base::NewUUID();
  upload.OperationID = upload.ID;
  upload.Direction = "upload";
  upload.LocalPath = Abs(relative);
  upload.RemoteNodeID = node_id;
  upload.BaseVersionID = base_version;
  // Hash and size come from the content argument, not from the file on disk, so the local file may
  // differ or be absent.
  upload.ExpectedSHA256 = base::Sha256Hex(content);
  upload.SizeBytes = static_cast<int64_t>(content.size());
  upload.Status = "pending";
  EXPECT_TRUE(store->QueueTransfer(ctx, upload).has_value());
  // The transfer is queued as pending first, then moved to the wanted status. The last argument is
  // the full size only for "done": five bytes of content give 5, and 0 for another status.
  EXPECT_TRUE(store
                  ->UpdateTransfer(ctx, upload.ID, "s-" + upload.ID, status,
                                   status == "done" ? upload.SizeBytes : 0)
                  .has_value());
  return upload.ID;
}

void SyncTest::MakeDirectory(const std::string& relative) const {
  fs::create_directories(tarnwell::testing::Utf8Path(Abs(relative)));
}

platform::FileInfo SyncTest::Info(const std::string& relative) const {
  auto entry = platform::ExamineEntry(Abs(relative));
  EXPECT_TRUE(entry && entry->has_value()) << relative;
  return entry && entry->has_value() ? **entry : platform::FileInfo{};
}

void SyncTest::SetModifiedSeconds(const std::string& relative, int64_t seconds) const {
  const auto when = std::chrono::sys_seconds(std::chrono::seconds(seconds));
  // The file clock's epoch varies between standard libraries, so the Unix time is converted rather
  // than used as a raw count.
  fs::last_write_time(tarnwell::testing::Utf8Path(Abs(relative)),
                      std::chrono::file_clock::from_sys(when));
}

bool SyncTest::NamesDifferByCase() const {
  Write("case-probe", "x");
  // Only the lower-case name was written, so finding the upper-case one means the file system
  // ignores case.
  const bool differ = !Exists("CASE-PROBE");
  std::error_code ec;
  fs::remove(tarnwell::testing::Utf8Path(Abs("case-probe")), ec);
  return differ;
}

bool SyncTest::RenameByCase(const std::string& from, const std::string& to) const {
  // Through a temporary name: Wine keeps the old spelling in a one-step rename by case alone.
  const std::string step = Abs(from) + ".case-step";
  std::error_code ec;
  fs::rename(tarnwell::testing::Utf8Path(Abs(from)), tarnwell::testing::Utf8Path(step), ec);
  if (ec) return false;
  fs::rename(tarnwell::testing::Utf8Path(step), tarnwell::testing::Utf8Path(Abs(to)), ec);
  if (ec) return false;
  // "docs/A.txt" splits into "A.txt" and "docs". Without a slash, npos + 1 wraps to 0, so the
  // whole string is the name and the parent is the root.
  const std::string name = to.substr(to.find_last_of('/') + 1);
  const std::string parent = to.find('/') == std::string::npos ? "" : to.substr(0, to.rfind('/'));
  // Lists the directory because Exists() would accept the old spelling where case is ignored.
  for (const auto& entry : fs::directory_iterator(tarnwell::testing::Utf8Path(Abs(parent)))) {
    if (tarnwell::testing::Utf8Of(entry.path().filename()) == name) return true;
  }
  return false;
}

bool SyncTest::BirthTimeSurvivesWrites() const {
  Write("birth-probe", "x");
  const auto before = Info("birth-probe").birth_ns;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The temporary stream closes at the end of this statement, so the write is finished before the
  // second look.
  std::ofstream(tarnwell::testing::Utf8Path(Abs("birth-probe")), std::ios::app) << "y";
  const auto after = Info("birth-probe").birth_ns;
  std::error_code ec;
  fs::remove(tarnwell::testing::Utf8Path(Abs("birth-probe")), ec);
  return before == after;
}

bool SyncTest::Symlink(const std::string& target, const std::string& relative) const {
  // Only the link's place is taken below the root; the target is used as given. A target that does
  // not exist counts as a file.
  const fs::path place = tarnwell::testing::Utf8Path(Abs(relative));
  return tarnwell::testing::MakeSymlink(tarnwell::testing::Utf8Path(target), place,
                                        fs::is_directory(tarnwell::testing::Utf8Path(target)));
}

std::vector<std::string> SyncTest::RecoveryCopies(const std::string& directory) const {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(tarnwell::testing::Utf8Path(Abs(directory)))) {
    std::string name = tarnwell::testing::Utf8Of(entry.path().filename());
    if (name.starts_with(".tarnwell-recovery-")) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> SyncTest::Tree() const {
  std::vector<std::string> entries;
  const fs::path top = tarnwell::testing::Utf8Path(root);
  for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator();
       ++it) {
    const std::u8string generic = it->path().lexically_relative(top).generic_u8string();
    std::string relative(generic.begin(), generic.end());
    // is_directory() follows links, so the second test keeps a link to a directory from gaining a
    // slash. A folder "docs" holding "a.txt" yields "docs/" and "docs/a.txt".
    if (it->is_directory() && !it->is_symlink()) relative += "/";
    entries.push_back(relative);
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

localdb::State SyncTest::State() const {
  auto state = store->State(ctx);
  EXPECT_TRUE(state.has_value());
  return state ? *state : localdb::State{};
}

void SyncTest::SetStatus(const std::string& status) const {
  // Reads the whole state first so that its other fields are written back unchanged.
  localdb::State state = State();
  state.Status = status;
  ASSERT_TRUE(store->SetState(ctx, state).has_value());
}

std::string SyncTest::Setting(const std::string& key) const {
  auto value = store->Setting(ctx, key);
  EXPECT_TRUE(value.has_value());
  return value ? *value : "";
}

std::optional<localdb::Node> SyncTest::Mapping(const std::string& id) const {
  auto node = store->NodeByID(ctx, id);
  // A failed lookup is not a test failure here, which lets a test assert that a mapping is gone.
  if (!node) return std::nullopt;
  return *node;
}

std::vector<std::string> SyncTest::MappedPaths() const {
  std::vector<std::string> paths;
  auto nodes = store->Nodes(ctx);
  EXPECT_TRUE(nodes.has_value());
  if (nodes) {
    for (const auto& node : *nodes) paths.push_back(node.Path);
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

void SyncTest::Bootstrap() {
  auto done = engine.snapshot(ctx, State());
  // A failed ASSERT leaves only this helper; the calling test goes on unless it checks for fatal
  // failures.
  ASSERT_TRUE(done.has_value()) << done.error().Text();
  ASSERT_EQ(State().Status, "online");
}

remote::SyncEvent SyncTest::NodeEvent(int64_t sequence, const std::string& type,
                                      const remote::SyncNode& node) {
  nlohmann::json payload = node;
  return RawEvent(sequence, type, payload.dump());
}

remote::SyncEvent SyncTest::RawEvent(int64_t sequence, const std::string& type,
                                     const std::string& payload, int version) {
  remote::SyncEvent event;
  // The identifier follows from the sequence: 7 gives "event-7", and repeating a sequence repeats
  // the identifier.
  event.EventID = "event-" + std::to_string(sequence);
  event.Sequence = sequence;
  event.EventType = type;
  event.PayloadVersion = version;
  // The payload is stored unparsed, so a test can pass text that is not valid JSON.
  event.Payload = payload;
  return event;
}

remote::ChangePage SyncTest::Page(std::vector<remote::SyncEvent> events, std::string next_cursor,
                                  bool has_more) {
  remote::ChangePage page;
  page.Data = std::move(events);
  page.NextCursor = std::move(next_cursor);
  page.HasMore = has_more;
  return page;
}

}  // namespace tarnwell::syncengine::testing
