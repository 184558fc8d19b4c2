// Randomized two-device scenarios against the reference server: random changes on both folders
// and on the server, cycles run in forked device processes under injected faults and kills, then
// quiescence and the checks that nothing was lost and everything converged.
//
//   tarnwell-sim (--seed S --count N | --seeds S1,S2,...) [--steps K] [--refserver PATH]
//                [--verbose] [--keep]
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/sha256.h"
#include "base/uuid.h"
#include "clock_ahead.h"
#include "crash_points.h"
#include "edit_ledger.h"
#include "faulty_server.h"
#include "localdb/store.h"
#include "platform/file_identity.h"
#include "remote/api_error.h"
#include "remote/client.h"
#include "support/refserver_child.h"
#include "syncengine/engine.h"
#include "syncengine/paths.h"
#include "syncengine/remote_server.h"

namespace tarnwell::sim {
namespace {

namespace fs = std::filesystem;
using testing::RefServerChild;
using Json = nlohmann::json;
using Tree = std::map<std::string, std::string>;  // relative path -> "dir" or content digest

// setUp gives the account this password and signIn sends the same one for both devices and the web
// client, so the two uses must stay in step.
constexpr char kPassword[] = "correct horse battery staple";

// A file that is missing or cannot be opened reads as an empty string rather than an error, so its
// digest is that of empty content. Callers that must tell the two apart look at the file's status
// first, as discardFile and writeLocal do.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Totals over the whole run: each Scenario holds a reference to the same object and adds to it.
// Most figures rise together with a failure message in check or checkEdits; resurrections and held
// are counted without failing the scenario.
struct Figures {
  int scenarios = 0, passed = 0, failed = 0;
  std::map<std::string, int64_t> faults;        // by kind
  std::map<std::string, int64_t> crash_points;  // "before rename" -> kills there
  int64_t bytes_lost = 0, divergences = 0, resurrections = 0, duplicates = 0, leftovers = 0;
  int64_t feed_faults = 0, integrity_faults = 0, cycles = 0;
  int64_t held = 0;  // paths held for the user's attention at the end
  // A write nobody else changed concurrently that did not end as its file's live content
  // everywhere; a recovery copy holding such a write.
  int64_t edits_reverted = 0, recoveries_without_conflict = 0;
};

// What a device keeps between cycles on the parent's side. The database lies beside the synced
// root (dir/profile.db and dir/root), so the scan of the root never meets it. The web client uses
// one of these too, but just for its tokens.
struct Device {
  int index = 0;  // in the edit ledger
  std::string name, dir, root, db, access, refresh, device_id;
  std::string last_error;  // of its last cycle in the quiet phase, empty when it succeeded
  std::string Abs(const std::string& relative) const { return root + "/" + relative; }
};

// Whether the scan syncs an entry of this name.
bool synced(const std::string& name) {
  // Both conditions must hold. entries filters by this, so the trees compared at the end leave out
  // other names, and writeLocal does not report such files to the ledger; the loss check still
  // looks at them.
  return !syncengine::IgnoreLocal(name) && syncengine::ValidName(name).has_value();
}

// One seeded run with its own account, folders and databases. setUp creates them, Run alternates
// random changes with faulty cycles, quiet lets both devices catch up without faults, and check
// compares the outcome with the records kept on the way: written_, discarded_ and the ledger. Each
// change therefore has to update those records along with the disk, or check reports a loss or a
// reverted edit that did not happen.
class Scenario {
 public:
  Scenario(RefServerChild& server, uint64_t seed, int steps, bool verbose, bool keep,
           Figures& figures)
      : server_(server),
        seed_(seed),
        steps_(steps),
        verbose_(verbose),
        keep_(keep),
        figures_(figures),
        rng_(seed) {}

  // Empty when every check passed, else what failed.
  std::string Run() {
    std::string setup = setUp();
    if (!setup.empty()) return "setup: " + setup;
    // Only one of the two devices runs its cycle in a step, so the other falls behind and its
    // changes overlap with what has reached the server since. With 14 steps there are at most 42
    // random changes and exactly 14 faulty cycles before the quiet phase.
    for (int step = 0; step < steps_; ++step) {
      int changes = pick(0, 3);
      for (int i = 0; i < changes; ++i) randomChange();
      Device& device = pick(0, 1) == 0 ? a_ : b_;
      faultyCycle(device);
    }
    quiet();
    return check();
  }

  // dir_ is still empty when no temporary folder could be made, and then there is nothing to
  // remove. remove_all gets an error code so that a failed removal does not throw out of the
  // destructor.
  ~Scenario() {
    std::error_code ec;
    if (keep_) {
      std::fprintf(stderr, "  kept: %s\n", dir_.c_str());
    } else if (!dir_.empty()) {
      fs::remove_all(dir_, ec);
    }
  }

 private:
  // Both ends are included, and low must not be above high: an empty list would ask for pick(0,
  // -1), so callers test for emptiness first. Each call advances rng_, which means that adding,
  // removing or reordering a draw changes everything a given seed does afterwards.
  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
  void log(const std::string& text) {
    // made_ is the number of the newest content, which ties a log line to the "content N" texts
    // that origin_ puts into the failure messages.
    if (verbose_) std::fprintf(stderr, "  [content %lld] ", static_cast<long long>(made_));
    if (verbose_) std::fprintf(stderr, "  %s\n", text.c_str());
  }

  // ---- Set-up ----
  std::string setUp() {
    // mkdtemp writes the chosen name over the XXXXXX in place, so it needs the string's own
    // buffer, and pattern holds the real path afterwards.
    std::string pattern = (fs::temp_directory_path() / "tw-sim-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return "temporary folder";
    dir_ = pattern;
    // The server outlives the scenario and serves the next ones too, so each scenario signs up
    // under a fresh address to keep its tree apart from theirs.
    email_ = "sim" + base::NewUUID().substr(0, 8) + "@example.com";
    Json user = server_.Control("POST", "/_test/users",
                                {{"email", email_}, {"password", kPassword}, {"role", "user"}});
    if (!user.is_object()) return "user";
    // The devices sync this one directory and not the account's root. Its id becomes remote_root_,
    // where serverLive stops climbing and which serverChange uses as the top-level parent.
    Json seeded =
        server_.Control("POST", "/_test/tree",
                        {{"user_id", user.at("id")},
                         {"parent_id", user.at("root_id")},
                         {"entries", Json::array({{{"path", "Sync"}, {"kind", "directory"}}})}});
    if (!seeded.is_object()) return "tree";
    remote_root_ = seeded.at("ids").at("Sync");
    web_ = signIn("Web", &web_device_);
    if (!web_) return "web sign-in";
    for (auto [device, name] : {std::pair{&a_, "A"}, std::pair{&b_, "B"}}) {
      device->name = name;
      // The ledger tells actors apart by this number, so the two must differ from each other and
      // from EditLedger::kWeb, which is -1.
      device->index = device == &a_ ? 0 : 1;
      device->dir = dir_ + "/" + name;
      device->root = device->dir + "/root";
      device->db = device->dir + "/profile.db";
      fs::create_directories(device->root);
      // The store is set up and closed again before any cycle forks. An SQLite connection must not
      // be carried across a fork, so each child opens the database for itself.
      auto store = localdb::Store::Open(ctx_, device->db);
      if (!store) return store.error().Text();
      if (!(*store)->ConfigureScope(ctx_, device->root, remote_root_, "Sync")) return "scope";
      (void)(*store)->Close();
      if (!signIn(std::string(name) + " Desktop", device)) return "device sign-in";
    }
    return "";
  }

  // Returns null when any step fails. On success the session's tokens and device id are also
  // copied into `device`, because the child processes build their own client from device.access.
  std::shared_ptr<remote::Client> signIn(const std::string& device_name, Device* device) {
    auto client = remote::Client::New(server_.URL());
    if (!client) return nullptr;
    auto session = (*client)->Login(ctx_, email_, kPassword, base::NewUUID(), device_name);
    if (!session) return nullptr;
    (*client)->SetAccessToken(session->AccessToken);
    if (device) {
      device->access = session->AccessToken;
      device->refresh = session->RefreshToken;
      device->device_id = session->Device.ID;
    }
    return *client;
  }

  // Replaces both tokens of the pair, and leaves the old pair alone when the refresh fails. It has
  // to run in the parent: a child works on a forked copy of Device, and tokens stored there would
  // vanish with it.
  bool refreshAccess(Device& device) {
    auto client = remote::Client::New(server_.URL());
    if (!client) return false;
    auto session = (*client)->Refresh(ctx_, device.refresh);
    if (!session) return false;
    device.access = session->AccessToken;
    device.refresh = session->RefreshToken;
    return true;
  }

  // ---- Contents ----
  std::string newContent() {
    // The running number makes each content unique within the scenario, so a digest stands for
    // exactly one write, on which the loss, duplicate and ledger checks rest. "seed 1 content 5"
    // is 16 bytes, and up to 60 filler letters bring it to 76.
    std::string text = "seed " + std::to_string(seed_) + " content " + std::to_string(++made_);
    text += std::string(static_cast<size_t>(pick(0, 60)), static_cast<char>('a' + pick(0, 25)));
    // Recorded before the content is on disk or on the server. A caller whose write then fails
    // must take it back, by erasing it from written_ or adding it to discarded_, or check will
    // report it lost.
    written_[base::Sha256Hex(text)] = static_cast<int64_t>(text.size());
    origin_[base::Sha256Hex(text)] = "content " + std::to_string(made_);
    return text;
  }
  // Call this before the file is overwritten or removed, since it reads the digest from what is on
  // disk at that moment. The digest then counts as given up by the user and check no longer asks
  // for it. Symbolic links are not followed.
  void discardFile(const std::string& path) {
    if (fs::is_regular_file(fs::symlink_status(path))) {
      discarded_.insert(base::Sha256Hex(readFile(path)));
    }
  }
  // Walks the tree without the synced filter, because files the engine ignores are deleted along
  // with the rest and their contents are in written_ as well. A path that is not a directory is
  // treated as a single file.
  void discardTree(const std::string& path) {
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(path))) return discardFile(path);
    for (auto it = fs::recursive_directory_iterator(path, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      discardFile(it->path().string());
    }
  }

  // ---- Random changes ----
  // Synced entries of a folder: relative path -> is a directory.
  std::vector<std::pair<std::string, bool>> entries(const Device& device) {
    // Walks with its own stack so that a directory whose name is not synced is skipped with
    // everything below it. A directory that vanishes meanwhile simply yields nothing, which
    // matters when this runs beside a live cycle. The order is whatever the file system returns,
    // so an index picked from the list depends on that too.
    std::vector<std::pair<std::string, bool>> found;
    std::vector<std::string> pending = {""};
    while (!pending.empty()) {
      std::string relative = pending.back();
      pending.pop_back();
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(device.Abs(relative), ec)) {
        std::string name = entry.path().filename().string();
        if (!synced(name)) continue;
        std::string path = relative.empty() ? name : relative + "/" + name;
        // is_directory follows symbolic links, so a link to a directory is ruled out explicitly;
        // it is listed as a file and not descended into.
        bool directory = entry.is_directory() && !entry.is_symlink();
        found.emplace_back(path, directory);
        if (directory) pending.push_back(path);
      }
    }
    return found;
  }

  // The pool is small on purpose of collisions: 7 words, bare or with a digit from 1 to 3, make 28
  // stems and, with two extensions, 56 file names such as "Doc2.bin". Both devices and the web
  // client draw from it, so they often choose the same name.
  std::string randomName(bool file) {
    static const char* kNames[] = {"a", "b", "Doc", "notes", "x", "Report", "data"};
    std::string name = kNames[pick(0, 6)];
    if (chance(0.3)) name += std::to_string(pick(1, 3));
    return file ? name + (chance(0.5) ? ".txt" : ".bin") : name;
  }

  // Whether `name` may be created in `directory` without a case-insensitive clash.
  bool freeIn(const Device& device, const std::string& directory, const std::string& name) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(device.Abs(directory), ec)) {
      if (syncengine::Key(entry.path().filename().string()) == syncengine::Key(name)) return false;
    }
    // A directory that could not be opened counts as not free, so the caller drops the change
    // instead of writing into a place that is gone.
    return !ec;
  }

  // The entry's spelling on disk now, matched as Windows matches names (letter case and Unicode
  // form aside), so that a program saving under a name the engine has just re-cased writes to
  // that file as it would there, instead of making a second one beside it.
  std::string spelledNow(const Device& device, const std::string& relative) {
    // Resolves one part at a time, looking each up inside the directory already resolved. For
    // "doc/A.txt" with "Doc/a.txt" on disk it finds "Doc" first and then "a.txt" inside it. A part
    // with no match keeps the spelling it was given.
    std::string resolved;
    std::stringstream parts(relative);
    for (std::string part; std::getline(parts, part, '/');) {
      std::string found = part;
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(device.Abs(resolved), ec)) {
        std::string name = entry.path().filename().string();
        if (syncengine::Key(name) == syncengine::Key(part)) {
          found = name;
          break;
        }
      }
      resolved += (resolved.empty() ? "" : "/") + found;
    }
    return resolved;
  }

  std::string randomDirectory(const Device& device) {
    // The root, written as an empty path, is always a candidate, so the list is never empty and
    // pick has a valid range.
    std::vector<std::string> directories = {""};
    for (const auto& [path, directory] : entries(device)) {
      if (directory) directories.push_back(path);
    }
    return directories[pick(0, static_cast<int>(directories.size()) - 1)];
  }

  // Whether the content reached the file (its directory may have gone meanwhile).
  bool writeLocal(Device& device, const std::string& relative, const std::string& content,
                  bool append = false) {
    // The old digest must be taken before the stream is opened, because opening with trunc empties
    // the file. It stays empty for a new file, which the ledger reads as "nothing replaced".
    std::string previous;
    if (fs::is_regular_file(fs::symlink_status(device.Abs(relative)))) {
      previous = base::Sha256Hex(readFile(device.Abs(relative)));
    }
    std::ofstream out(device.Abs(relative),
                      std::ios::binary | (append ? std::ios::app : std::ios::trunc));
    out << content;
    out.close();
    // Tested after close, so it covers a failed open, a failed write and a failed flush alike. The
    // ledger hears nothing of a write that failed.
    if (out.fail()) return false;
    // For a name without a slash, rfind gives npos and npos + 1 wraps to 0, so substr returns the
    // whole name.
    if (synced(relative.substr(relative.rfind('/') + 1))) {
      ledger_.Wrote(device.index, relative, base::Sha256Hex(readFile(device.Abs(relative))),
                    previous);
    }
    return true;
  }

  void randomChange() {
    // 0 and 1 stand for device A, 2 and 3 for B, and 4 for the server: two in five changes on each
    // device and one in five on the server.
    int who = pick(0, 4);
    if (who == 4) return serverChange();
    Device& device = who < 2 ? a_ : b_;
    auto all = entries(device);
    std::vector<std::string> files, directories;
    for (const auto& [path, directory] : all) (directory ? directories : files).push_back(path);
    auto any = [&](const std::vector<std::string>& list) {
      return list[pick(0, static_cast<int>(list.size()) - 1)];
    };
    int kind = pick(0, 15);
    std::string parent = randomDirectory(device);
    std::string prefix = parent.empty() ? "" : parent + "/";
    // With no file to work on, any kind turns into a creation, so the cases below can rely on
    // files being non-empty. They cannot rely on that for directories and test it themselves. A
    // name already taken gives up the change without another try.
    if (kind <= 2 || files.empty()) {  // create a file or a directory
      std::string name = randomName(kind != 2);
      if (!freeIn(device, parent, name)) return;
      if (kind == 2) {
        fs::create_directory(device.Abs(prefix + name));
        ledger_.Changed(device.index, prefix + name);
      } else {
        writeLocal(device, prefix + name, newContent());
      }
      log(device.name + " create " + prefix + name);
      return;
    }
    std::string file = any(files);
    switch (kind) {
      case 3:  // overwrite
      case 4:  // append
      case 5:  // truncate
        // Shared by the three kinds of edit: each replaces the whole file, so the old content may
        // disappear without counting as lost.
        discardFile(device.Abs(file));
        if (kind == 5) {
          // The first half of the old content plus a fresh number, so that the result is again
          // unique: 20 bytes with 7 as the next number become the first 10 bytes and "-7", 12 in
          // all. It does not come from newContent, so it is entered in written_ and origin_ here.
          std::string content = readFile(device.Abs(file));
          content.resize(content.size() / 2);
          content += "-" + std::to_string(++made_);
          written_[base::Sha256Hex(content)] = static_cast<int64_t>(content.size());
          origin_[base::Sha256Hex(content)] = "content " + std::to_string(made_) + " truncated";
          writeLocal(device, file, content);
        } else if (kind == 4) {
          std::string piece = newContent();
          written_.erase(base::Sha256Hex(piece));  // only the whole file is ever written
          std::string content = readFile(device.Abs(file)) + piece;
          written_[base::Sha256Hex(content)] = static_cast<int64_t>(content.size());
          origin_[base::Sha256Hex(content)] = "content " + std::to_string(made_) + " appended";
          writeLocal(device, file, content);
        } else {
          writeLocal(device, file, newContent());
        }
        log(device.name + " edit " + file);
        return;
      case 6:
      case 7: {  // rename or move a file or a directory into another directory
        std::string source = !directories.empty() && chance(0.4) ? any(directories) : file;
        std::string name =
            chance(0.5) ? randomName(source == file) : source.substr(source.rfind('/') + 1);
        // A directory cannot be moved into itself or below itself. The slash keeps the test to
        // whole names: moving "a" into "a/b" is refused, moving it into "ab" is not.
        if (parent == source || parent.starts_with(source + "/")) return;
        if (!freeIn(device, parent, name)) return;
        fs::rename(device.Abs(source), device.Abs(prefix + name));
        // Reported as one move rather than a deletion and a creation, so that the ledger carries
        // the device's own writes along to the new path.
        ledger_.Changed(device.index, source, prefix + name);
        log(device.name + " move " + source + " -> " + prefix + name);
        return;
      }
      case 8: {  // case-only rename
        std::string source = !directories.empty() && chance(0.4) ? any(directories) : file;
        size_t slash = source.rfind('/');
        std::string head = slash == std::string::npos ? "" : source.substr(0, slash + 1);
        std::string name = source.substr(head.size());
        std::string renamed = name;
        // Flips the case of each letter, so "Doc1.txt" becomes "dOC1.TXT". freeIn is not asked
        // here: the entry's own present name has the same key and would make it refuse.
        for (char& c : renamed) c = std::isupper(c) ? std::tolower(c) : std::toupper(c);
        if (renamed == name) return;
        fs::rename(device.Abs(source), device.Abs(head + renamed));
        ledger_.Changed(device.index, source, head + renamed);
        log(device.name + " case " + source + " -> " + head + renamed);
        return;
      }
      case 9: {  // a name in decomposed form: never synced, never lost
        // An "e" followed by the combining acute accent, in UTF-8. The content is still entered in
        // written_, so check expects to find it in some local file even though the name is left
        // out of the tree comparison.
        std::string name = "cafe\xcc\x81" + std::to_string(pick(1, 3)) + ".txt";
        if (!freeIn(device, parent, name)) return;
        writeLocal(device, prefix + name, newContent());
        log(device.name + " nfd " + prefix + name);
        return;
      }
      case 10:  // delete a file
        // discarded_ allows the content to disappear, while deleted_ lets check count it if it is
        // live on the server at the end. Both digests are read before the file is removed.
        discardFile(device.Abs(file));
        deleted_.insert(base::Sha256Hex(readFile(device.Abs(file))));
        fs::remove(device.Abs(file));
        ledger_.Changed(device.index, file);
        log(device.name + " delete " + file);
        return;
      case 12:  // an editor's save: a temporary file renamed over the original
      case 13:  // an editor's save keeping a backup: the original renamed, then written anew
        return editorSave(device, file, kind == 13);
      case 14:  // a directory deleted and another made at once (its identity is reused)
        return replaceDirectory(device, directories, parent);
      case 15:  // an edit and a new directory beside it
        return editBesideNewDirectory(device, file);
      // Just kind 11 arrives here; the other values up to 15 have a case of their own or were
      // handled as a creation.
      default: {  // delete a tree
        if (directories.empty()) return;
        std::string directory = any(directories);
        discardTree(device.Abs(directory));
        fs::remove_all(device.Abs(directory));
        ledger_.Changed(device.index, directory);
        log(device.name + " delete tree " + directory);
        return;
      }
    }
  }

  // Two ways in which editors save. With a backup the old content must survive under the name
  // ending in "~", so it is not discarded; through a temporary file it is overwritten, so it is.
  void editorSave(Device& device, const std::string& file, bool backup) {
    if (backup) {
      const std::string aside = file + "~";
      if (!freeIn(device, parentOf(file), aside.substr(aside.rfind('/') + 1))) return;
      backed_up_.insert(base::Sha256Hex(readFile(device.Abs(file))));
      fs::rename(device.Abs(file), device.Abs(aside));
      // The move is reported before the new content is written. The other way round, the ledger
      // would take the new write for part of what moved and carry it to the backup's name.
      ledger_.Changed(device.index, file, aside);
      writeLocal(device, file, newContent());
    } else {
      // made_ + 1 is the number newContent is about to hand out: with made_ at 41, "a.txt.tmp42"
      // holds content 42, and the name differs from those of earlier saves.
      const std::string temporary = file + ".tmp" + std::to_string(made_ + 1);
      if (!freeIn(device, parentOf(file), temporary.substr(temporary.rfind('/') + 1))) return;
      writeLocal(device, temporary, newContent());
      discardFile(device.Abs(file));
      // The digest of what the rename is about to overwrite, which has to be read first. The
      // ledger compares it with other actors' writes to decide whether this save replaced one the
      // device already had or overlapped with it.
      std::string replaced = base::Sha256Hex(readFile(device.Abs(file)));
      fs::rename(device.Abs(temporary), device.Abs(file));
      ledger_.Changed(device.index, temporary, file, replaced);
    }
    log(device.name + (backup ? " save with backup " : " save through a temporary file ") + file);
  }

  void replaceDirectory(Device& device, const std::vector<std::string>& directories,
                        const std::string& parent) {
    if (directories.empty()) return;
    std::string directory = directories[pick(0, static_cast<int>(directories.size()) - 1)];
    std::string into = parentOf(directory);
    std::error_code ec;
    // Has to be known before the tree is deleted, as it decides below whether the ledger records a
    // move or a deletion and a creation.
    const bool was_empty = fs::is_empty(device.Abs(directory), ec) && !ec;
    discardTree(device.Abs(directory));
    fs::remove_all(device.Abs(directory));
    // The trailing "n", as in "Doc2n", gives a name randomName does not produce by itself, so the
    // new directory is not confused with one made by an ordinary change.
    std::string name = randomName(false) + "n";
    if (!freeIn(device, into, name)) {
      ledger_.Changed(device.index, directory);
      return;
    }
    std::string made = into.empty() ? name : into + "/" + name;
    fs::create_directory(device.Abs(made));
    if (was_empty) {
      // The new folder may take the deleted one's freed identity; with both empty when the scan
      // looks, the engine rightly takes it for the old one renamed, so what another device puts
      // in the old one follows into it.
      ledger_.Changed(device.index, directory, made);
    } else {
      ledger_.Changed(device.index, directory);
      ledger_.Changed(device.index, made);
    }
    writeLocal(device, made + "/" + randomName(true), newContent());
    log(device.name + " delete tree " + directory + ", then make " + made + " (parent " + parent +
        ")");
  }

  // Both changes land in the same parent directory before the next scan. The edit always takes
  // place; the directory is left out when its name is taken, and then the ledger is not told of
  // one.
  void editBesideNewDirectory(Device& device, const std::string& file) {
    discardFile(device.Abs(file));
    writeLocal(device, file, newContent());
    std::string into = parentOf(file);
    std::string name = randomName(false);
    if (freeIn(device, into, name)) {
      fs::create_directory(device.Abs(into.empty() ? name : into + "/" + name));
      ledger_.Changed(device.index, into.empty() ? name : into + "/" + name);
    }
    log(device.name + " edit " + file + " beside a new directory " + name);
  }

  static std::string parentOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
  }

  // Every node of the account as the server's snapshot lists it.
  std::vector<remote::SyncNode> serverNodes() {
    // Gives either the full listing or nothing: a failed page drops those already read. An empty
    // result can therefore also mean that a request failed.
    std::vector<remote::SyncNode> nodes;
    auto snapshot = web_->CreateSnapshot(ctx_, base::NewUUID());
    if (!snapshot) return nodes;
    std::string cursor;
    for (;;) {
      auto page = web_->SnapshotNodes(ctx_, snapshot->ID, cursor);
      if (!page) return {};
      nodes.insert(nodes.end(), page->Data.begin(), page->Data.end());
      if (!page->HasMore) return nodes;
      cursor = page->NextCursor;
    }
  }

  // Live nodes below the synced directory by path.
  std::map<std::string, remote::SyncNode> serverLive() {
    std::map<std::string, remote::SyncNode> by_id, live;
    for (auto& node : serverNodes()) by_id[node.ID] = node;
    for (const auto& [id, node] : by_id) {
      if (id == remote_root_) continue;
      std::string path;
      bool ok = true;
      // Climbs from the node to the synced directory, putting each parent's name in front: "f",
      // then "b/f", then "a/b/f". A node is dropped when it or a directory on the way is not
      // active, or when the chain ends without meeting remote_root_, which is how the rest of the
      // account falls out.
      for (const remote::SyncNode* at = &node; at->ID != remote_root_;) {
        auto parent = by_id.find(at->ParentID);
        if (at->TrashState != "active" || parent == by_id.end()) {
          ok = false;
          break;
        }
        path = path.empty() ? at->Name : at->Name + "/" + path;
        at = &parent->second;
      }
      if (ok) live[path] = node;
    }
    return live;
  }

  // The web client's token, refreshed before each use: the server's clock moves in jumps.
  void refreshWeb() {
    // When the refresh fails the client goes on with its old token, and the requests that follow
    // fail or not on their own account.
    if (refreshAccess(web_device_)) web_->SetAccessToken(web_device_.access);
  }

  void serverChange() {
    refreshWeb();
    auto live = serverLive();
    std::vector<remote::SyncNode> files, directories;
    for (const auto& [path, node] : live)
      (node.Kind == "file" ? files : directories).push_back(node);
    auto any = [&](const std::vector<remote::SyncNode>& list) {
      return list[pick(0, static_cast<int>(list.size()) - 1)];
    };
    std::string parent = directories.empty() || chance(0.4) ? remote_root_ : any(directories).ID;
    // Taken before the change is sent, so it still gives the old path of a node once the server
    // has renamed or trashed it.
    std::map<std::string, std::string> path_of;  // node id -> path
    for (const auto& [path, node] : live) path_of[node.ID] = path;
    auto under = [&](const std::string& directory_id, const std::string& name) {
      std::string at = directory_id == remote_root_ ? "" : path_of[directory_id];
      return at.empty() ? name : at + "/" + name;
    };
    if (chance(0.1)) return oddServerItem(parent);
    // 0 makes a directory, 1 uploads a file, 2 adds a version, 3 renames, 4 moves and 5 trashes.
    // Without any file, 1 to 5 all become an upload, so the later branches can pick from files.
    int kind = pick(0, 5);
    if (kind == 0) {
      std::string name = randomName(false);
      (void)web_->CreateDirectory(ctx_, parent, name, base::NewUUID());
      // The ledger is told whatever the server answered. If the request was refused, a device's
      // write at that path counts as contested for nothing and goes unchecked, which is milder
      // than reporting a revert that was legitimate.
      ledger_.Changed(EditLedger::kWeb, under(parent, name));
      log("server mkdir");
    } else if (kind <= 2 || files.empty()) {  // a new file, or a new version
      std::string content = newContent();
      fs::create_directories(dir_ + "/upload");
      std::string upload_name = randomName(true);
      std::string temp = dir_ + "/upload/" + upload_name;
      std::ofstream(temp, std::ios::binary | std::ios::trunc) << content;
      bool version = kind == 2 && !files.empty();
      remote::SyncNode target = version ? any(files) : remote::SyncNode{};
      auto done = web_->UploadFile(
          ctx_, temp, version ? target.ID : parent, version ? target.CurrentVersionID : "", "",
          base::Sha256Hex(content), base::NewUUID(), base::NewUUID(), nullptr, nullptr);
      fs::remove(temp);
      ledger_.Changed(EditLedger::kWeb, version ? path_of[target.ID] : under(parent, upload_name));
      // A failed upload leaves its content nowhere, as the temporary file is already removed, so
      // check must not look for it.
      if (!done) written_.erase(base::Sha256Hex(content));
      log(version ? "server new version" : "server upload");
    } else if (kind == 3 || kind == 4) {  // rename or move
      remote::SyncNode node = !directories.empty() && chance(0.3) ? any(directories) : any(files);
      std::string name = chance(0.5) ? node.Name : randomName(node.Kind == "file");
      (void)web_->UpdateNode(ctx_, node.ID, node.LockVersion, name, kind == 4 ? parent : "");
      // A web move is entered as two plain changes, at the old place and at the new one. The web
      // client's contents never go through Wrote, so the ledger holds no writes of its own that
      // would have to follow a move.
      ledger_.Changed(EditLedger::kWeb, path_of[node.ID]);
      ledger_.Changed(EditLedger::kWeb, under(kind == 4 ? parent : node.ParentID, name));
      log("server move " + node.Name + " -> " + name);
    } else {
      remote::SyncNode node = !directories.empty() && chance(0.3) ? any(directories) : any(files);
      (void)web_->TrashNode(ctx_, node.ID);
      ledger_.Changed(EditLedger::kWeb, path_of[node.ID]);
      log("server trash " + node.Name);
    }
  }

  // An item another client can make but no device can hold (a name Windows refuses, or a path
  // over the limit): left out by the devices until a later rename brings it down.
  void oddServerItem(const std::string& parent) {
    static const char* kOdd[] = {"a:b", "CON", "aux.txt", "notes.", "why?"};
    const std::string name = chance(0.25) ? std::string(241, 'L') : kOdd[pick(0, 4)];
    // Counted here and not in faultyCycle, as this is a change on the server and no fault of a
    // cycle. An uploaded content stays in written_, so check still expects it among the server's
    // versions, although serverTree leaves the item out.
    ++figures_.faults["item no device can hold"];
    if (chance(0.5)) {
      (void)web_->CreateDirectory(ctx_, parent, name, base::NewUUID());
      log("server odd mkdir " + name.substr(0, 12));
      return;
    }
    std::string content = newContent();
    fs::create_directories(dir_ + "/upload");
    std::string temp = dir_ + "/upload/" + name;
    std::ofstream(temp, std::ios::binary | std::ios::trunc) << content;
    auto done = web_->UploadFile(ctx_, temp, parent, "", "", base::Sha256Hex(content),
                                 base::NewUUID(), base::NewUUID(), nullptr, nullptr);
    fs::remove(temp);
    if (!done) written_.erase(base::Sha256Hex(content));
    log("server odd upload " + name.substr(0, 12));
  }

  // ---- Cycles ----
  struct Outcome {
    bool ok = false;
    bool killed = false;
    bool unauthenticated = false;
    std::string message;  // what a failed cycle reported
  };

  // One cycle of `device` in a child process, which opens the store and signs in afresh as a
  // restarted device would.
  Outcome cycle(Device& device, const CrashPlan& plan, int64_t lose_answer_at, int kill_after_ms,
                int edit_after_ms) {
    // Raised first, because the trace folder below is named after it: the seventh cycle of the
    // run, on device B, is kept as "7-B".
    ++figures_.cycles;
    // TARNWELL_SIM_TRACE_DIR keeps a copy of the device (folder and store) before every cycle.
    if (const char* trace = std::getenv("TARNWELL_SIM_TRACE_DIR")) {
      std::error_code ec;
      fs::copy(device.dir,
               std::string(trace) + "/" + std::to_string(figures_.cycles) + "-" + device.name,
               fs::copy_options::recursive, ec);
    }
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return {};
    // The child inherits a copy of the stdio buffers, so they are emptied first; otherwise text
    // waiting in them could be printed by both processes.
    std::fflush(nullptr);
    // The child works on a copy of the whole scenario, so what it does to rng_, the ledger or
    // device is lost. Its results come back through the exit code, the pipe, the device's files
    // and the server.
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(pipe_fds[0]);
      // Armed after the fork, so the plan applies to the child alone and the parent's own renames
      // and store calls cannot set it off.
      ArmCrashPlan(plan);
      // The process has to end right after this call; if it returned from here, a second copy of
      // the scenario would go on running beside the parent, on the same folders.
      int code = runChild(device, lose_answer_at, pipe_fds[1]);
      ::_exit(code);
    }
    ::close(pipe_fds[1]);
    // A negative delay means no edit, while 0 means at once. The edit is made by the parent, so
    // the ledger and written_ that record it are the ones check will read.
    if (edit_after_ms >= 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(edit_after_ms));
      editWhileRunning(device);
    }
    // If the child has already finished, it stays a zombie until waitpid below, so the pid still
    // belongs to it and the signal changes nothing: the cycle then counts as completed, not
    // killed.
    if (kill_after_ms >= 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kill_after_ms));
      ::kill(pid, SIGKILL);
    }
    // Read to the end before waiting: a child with a long message could block on a full pipe while
    // the parent waited for it. The end arrives once the child is gone, which works only because
    // the parent has closed its own writing end.
    std::string message;
    char buffer[512];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
      message.append(buffer, n);
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    Outcome outcome;
    // Only SIGKILL counts as an intended death. A child ended by another signal, such as an abort,
    // is neither ok nor killed and is reported as a failed cycle with whatever it wrote to the
    // pipe.
    outcome.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    outcome.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    outcome.unauthenticated = WIFEXITED(status) && WEXITSTATUS(status) == 3;
    if (!outcome.ok) outcome.message = outcome.killed ? "killed" : message;
    if (!outcome.ok) log(device.name + " cycle: " + (outcome.killed ? "killed" : message));
    // TARNWELL_SIM_TRACE shows the trees after every cycle, to follow a failing seed step by step.
    if (verbose_ && std::getenv("TARNWELL_SIM_TRACE") != nullptr)
      std::fprintf(stderr, "  after %s's cycle:%s\n", device.name.c_str(), describeTrees().c_str());
    return outcome;
  }

  // Runs in the child and returns its exit code: 0 for a completed cycle, 3 when the server
  // answered 401, 1 for any other failure. cycle turns the 3 into `unauthenticated`, upon which
  // the parent renews the tokens.
  int runChild(Device& device, int64_t lose_answer_at, int report_fd) {
    // Ten seconds in nanoseconds. The int64_t is needed, as 10,000,000,000 does not fit a 32-bit
    // int.
    SetClockAhead(int64_t{10} * 1'000'000'000);  // every file counts as settled
    base::Context ctx;
    auto report = [&](const std::string& text) {
      (void)!::write(report_fd, text.data(), text.size());
    };
    auto store = localdb::Store::Open(ctx, device.db);
    if (!store) {
      report(store.error().Text());
      return 1;
    }
    auto client = remote::Client::New(server_.URL());
    if (!client) return 1;
    (*client)->SetAccessToken(device.access);
    // The engine talks to the fault layer, which passes each call on to the real server. The
    // engine holds plain pointers to the store and to `faulty`, so both have to outlive RunOnce.
    syncengine::RemoteServer remote(*client);
    FaultyServer faulty(remote, lose_answer_at);
    syncengine::Engine engine;
    engine.Store = store->get();
    engine.Server = &faulty;
    engine.Root = device.root;
    engine.RemoteRootID = remote_root_;
    engine.DeviceID = device.device_id;
    auto done = engine.RunOnce(ctx);
    (void)(*store)->Close();
    if (done) return 0;
    report(done.error().Text());
    const remote::APIError* api = remote::FindAPIError(done.error());
    return api != nullptr && api->Status == 401 ? 3 : 1;
  }

  // A change made while the device's cycle runs (its scan or upload may be reading the file).
  void editWhileRunning(Device& device) {
    if (chance(0.3)) return createWhileRunning(device);
    auto all = entries(device);
    std::vector<std::string> files;
    for (const auto& [path, directory] : all) {
      if (!directory) files.push_back(path);
    }
    if (files.empty()) return;
    std::string file = spelledNow(device, files[pick(0, static_cast<int>(files.size()) - 1)]);
    discardFile(device.Abs(file));
    const std::string content = newContent();
    // The cycle may have removed the file's directory first: like an editor's failed save,
    // that content never existed.
    bool written = writeLocal(device, file, content);
    // The content is already in written_ from newContent; adding it to discarded_ exempts it from
    // the loss check.
    if (!written) discarded_.insert(base::Sha256Hex(content));
    ++figures_.faults["edit during a cycle"];
    log(device.name + " edit during cycle " + file + (written ? "" : " (its directory was gone)"));
  }

  // Many new files and directories made while the device's cycle runs.
  void createWhileRunning(Device& device) {
    std::string into = randomDirectory(device);
    // The "m" and the current content number, as in "Docm17", keep this name apart from
    // randomName's and from those of earlier calls, since each call that gets going writes new
    // contents and moves the number on.
    std::string name = randomName(false) + "m" + std::to_string(made_);
    std::string top = into.empty() ? name : into + "/" + name;
    std::error_code ec;
    if (!fs::create_directory(device.Abs(top), ec) || ec) return;  // its parent went meanwhile
    ledger_.Changed(device.index, top);
    int files = pick(2, 6);
    for (int i = 0; i < files; ++i) {
      // Some files get a directory of their own, for example "xm17/sub2/f2.txt", so the running
      // scan can meet a tree at different stages of being built. If the subdirectory cannot be
      // made, the write below fails and its content is exempted.
      std::string directory = top;
      if (chance(0.4)) {
        directory += "/sub" + std::to_string(i);
        fs::create_directory(device.Abs(directory), ec);
      }
      const std::string content = newContent();
      if (!writeLocal(device, directory + "/f" + std::to_string(i) + ".txt", content)) {
        discarded_.insert(base::Sha256Hex(content));
      }
    }
    ++figures_.faults["creations during a cycle"];
    log(device.name + " made " + top + " with " + std::to_string(files) + " files during cycle");
  }

  // Sets up at most one fault for one cycle. Some are asked of the server beforehand, others are
  // carried by the plan or the arguments into the child. Whatever was set on the server is
  // withdrawn after the cycle, used up or not, so that it does not spill into the next one.
  void faultyCycle(Device& device) {
    CrashPlan plan;
    int64_t lose_answer_at = -1;
    int kill_after_ms = -1, edit_after_ms = -1;
    std::string fault = "none";
    switch (pick(0, 15)) {
      case 0:
        server_.Control("POST", "/_test/faults",
                        {{"kind", "fail"},
                         {"path", pickPath()},
                         {"count", pick(1, 2)},
                         {"status", chance(0.5) ? 503 : 500}});
        fault = "5xx answer";
        break;
      case 1:
        server_.Control(
            "POST", "/_test/faults",
            {{"kind", "cut_request"}, {"path", "/api/v1/uploads/*"}, {"bytes", pick(1, 40)}});
        fault = "connection cut mid-part";
        break;
      case 2:
        server_.Control(
            "POST", "/_test/faults",
            {{"kind", "cut_response"}, {"path", "/api/v1/nodes/*"}, {"bytes", pick(1, 200)}});
        fault = "connection cut mid-download";
        break;
      case 3:
        server_.Control("POST", "/_test/settings", {{"retryable_operations", pick(1, 3)}});
        fault = "retryable verdict";
        break;
      case 4:
        // An index counted from 0. A cycle that makes fewer requests than this loses no answer,
        // though the fault is still counted as injected.
        lose_answer_at = pick(0, 12);
        fault = "answer lost after commit";
        break;
      case 5:
        server_.Control("POST", "/_test/expire", {{"cursors", true}, {"snapshots", false}});
        fault = "CURSOR_EXPIRED";
        break;
      case 6:
        server_.Control("POST", "/_test/expire", {{"cursors", false}, {"snapshots", true}});
        fault = "SNAPSHOT_EXPIRED";
        break;
      case 7:
        // Unlike the other server faults this one is not undone at the end: the server's clock
        // stays ahead. Tokens held by the other device and the web client grow old as well, which
        // is why serverChange, settled and check call refreshWeb first.
        server_.Control("POST", "/_test/clock", {{"advance_seconds", 901}});
        fault = "expired access token";
        break;
      case 8:
        // plan.kind stays kCount, so this plan makes writes fail without also killing the process.
        plan.enospc_after_bytes = pick(0, 30);
        fault = "disk full";
        break;
      case 9:
      case 10:
      case 11:
        // The - 1 leaves out kCount, which means "no crash"; the draw is one of kStoreCommit,
        // kRename, kLink and kRequest.
        plan.kind = static_cast<PointKind>(pick(0, static_cast<int>(PointKind::kCount) - 1));
        plan.after = chance(0.5);
        // Commits get a wider range, 0 to 12, than the other kinds, 0 to 2. If the cycle does not
        // reach the point with this index, it runs to its end unharmed.
        plan.at = pick(0, plan.kind == PointKind::kStoreCommit ? 12 : 2);
        fault = "kill at a point";
        break;
      case 12:
        kill_after_ms = pick(0, 150);
        fault = "kill at a random moment";
        break;
      case 13:
        edit_after_ms = pick(0, 40);
        break;  // counted when the edit happens
      case 14:
        if (requestRebuild(device)) fault = "user rebuild";
        break;
      default:
        break;
    }
    if (fault != "none") ++figures_.faults[fault];
    log(device.name + " cycle with fault: " + fault);
    Outcome outcome = cycle(device, plan, lose_answer_at, kill_after_ms, edit_after_ms);
    // Counted from what happened, not from what was planned, so these totals can be lower than the
    // number of kills in `faults`.
    if (outcome.killed && plan.kind != PointKind::kCount) {
      ++figures_
            .crash_points[std::string(plan.after ? "after " : "before ") + PointName(plan.kind)];
    } else if (outcome.killed) {
      ++figures_.crash_points["random moment"];
    }
    if (outcome.unauthenticated) refreshAccess(device);
    server_.Control("DELETE", "/_test/faults", nullptr);
    server_.Control("POST", "/_test/settings", {{"retryable_operations", 0}});
  }

  // The user's "rebuild the index" before the cycle, as the application sets it.
  bool requestRebuild(Device& device) {
    // Reads the whole state, changes the status alone and writes it back, between cycles when no
    // child has the store open. If a step fails the result is false, and the cycle is logged as
    // having no fault.
    auto store = localdb::Store::Open(ctx_, device.db);
    if (!store) return false;
    auto state = (*store)->State(ctx_);
    bool done = false;
    if (state) {
      state->Status = syncengine::kStatusRebuildRequired;
      done = (*store)->SetState(ctx_, *state).has_value();
    }
    (void)(*store)->Close();
    return done;
  }

  std::string pickPath() {
    static const char* kPaths[] = {"/api/v1/sync/changes", "/api/v1/sync/operations",
                                   "/api/v1/uploads/*", "/api/v1/nodes/*", "/api/v1/sync/*"};
    return kPaths[pick(0, 4)];
  }

  // ---- Quiescence and checks ----
  void quiet() {
    // Between 2 and 16 rounds, that is 4 to 32 cycles. The first round never ends the phase, so
    // each device has run at least once after the other one did. If the devices have not settled
    // by the last round, the loop just ends and check reports what still differs.
    for (int round = 0; round < 16; ++round) {
      for (Device* device : {&a_, &b_}) {
        Outcome outcome = cycle(*device, CrashPlan{}, -1, -1, -1);
        if (outcome.unauthenticated) refreshAccess(*device);
        device->last_error = outcome.ok ? "" : outcome.message;
      }
      if (round >= 1 && settled()) return;
    }
  }

  Tree localTree(const Device& device) {
    Tree tree;
    for (const auto& [path, directory] : entries(device)) {
      tree[path] = directory ? "dir" : base::Sha256Hex(readFile(device.Abs(path)));
    }
    return tree;
  }

  // The server's tree as a device can hold it: entries whose name or path a device refuses are
  // left out with everything below them.
  Tree serverTree() {
    Tree tree;
    for (const auto& [path, node] : serverLive()) {
      if (!holdable(path)) continue;
      tree[path] = node.Kind == "directory" ? "dir" : node.SHA256;
    }
    return tree;
  }
  // Adds the path part by part through Join, as names and lengths are judged there. For "a/CON/f"
  // a refusal of "CON" already rejects the path, so whatever lies below an odd item goes with it.
  // The last part has no slash after it, and min turns npos into the path's length.
  static bool holdable(const std::string& path) {
    std::string joined;
    for (size_t start = 0; start <= path.size();) {
      size_t slash = std::min(path.find('/', start), path.size());
      auto next = syncengine::Join(joined, path.substr(start, slash - start));
      if (!next) return false;
      joined = std::move(*next);
      start = slash + 1;
    }
    return true;
  }

  // Each device is compared with the server, which makes the devices equal to each other as well,
  // apart from held paths. Empty queues are required too, because equal trees can still have work
  // waiting. A store that cannot be read counts as not settled and costs another round.
  bool settled() {
    refreshWeb();
    Tree server = serverTree();
    for (Device* device : {&a_, &b_}) {
      auto store = localdb::Store::Open(ctx_, device->db);
      if (!store) return false;
      auto counts = (*store)->QueueCounts(ctx_);
      (void)(*store)->Close();
      if (!counts || counts->operations != 0 || counts->transfers != 0) return false;
      std::set<std::string> held = heldPaths(*device);
      if (withoutHeld(localTree(*device), held) != withoutHeld(server, held)) return false;
    }
    return true;
  }

  std::string describeTrees() {
    std::string text;
    auto print = [&](const std::string& title, const Tree& tree) {
      text += "\n    " + title + ":";
      for (const auto& [path, what] : tree) {
        auto origin = origin_.find(what);
        // Prints a content as its origin, for example "a.txt=content 5", and falls back to the
        // value's first six characters for directories and unknown digests.
        text += " " + path + "=" + (origin != origin_.end() ? origin->second : what.substr(0, 6));
      }
    };
    print("server", serverTree());
    print("A", localTree(a_));
    print("B", localTree(b_));
    return text;
  }

  // Collects all failures instead of stopping at the first, since one cause often shows up in
  // several checks. An empty result means the scenario passed.
  std::string check() {
    refreshWeb();
    std::vector<std::string> failures;
    Tree server = serverTree();
    for (Device* device : {&a_, &b_}) {
      std::set<std::string> held = heldPaths(*device);
      figures_.held += static_cast<int64_t>(held.size());
      if (withoutHeld(localTree(*device), held) != withoutHeld(server, held)) {
        ++figures_.divergences;
        failures.push_back(device->name + " differs from the server" + describeTrees());
      }
    }
    // Everything kept anywhere: server versions (trashed nodes too), local files of any name.
    std::set<std::string> kept;
    // Counts live files below the synced directory, while `kept` also takes in old versions and
    // trashed nodes. A content that is kept but not live is not lost, and a content that is live
    // twice is a duplicate.
    std::map<std::string, int> live_digests;
    std::map<std::string, std::string> live_paths;  // digest -> where it lives
    for (const auto& [path, node] : serverLive()) {
      if (node.Kind != "file") continue;
      ++live_digests[node.SHA256];
      live_paths[node.SHA256] += " " + path;
    }
    for (const auto& node : serverNodes()) {
      if (node.Kind != "file") continue;
      std::string cursor, previous;
      for (;;) {
        auto page = web_->Versions(ctx_, node.ID, cursor);
        if (!page) break;
        for (const auto& version : page->Data) kept.insert(version.SHA256);
        if (!page->HasMore) break;
        cursor = page->NextCursor;
      }
    }
    for (Device* device : {&a_, &b_}) {
      std::error_code ec;
      // Walks the raw folder instead of using entries, so recovery copies and names that are never
      // synced also count as a place where content survived.
      for (auto it = fs::recursive_directory_iterator(device->root, ec);
           it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string name = it->path().filename().string();
        // Names of the engine's working files, which must be gone once the devices are quiet.
        // ".tarnwell-x.part" is a leftover; a ".tarnwell-recovery-" name without that ending is
        // not.
        if (name.starts_with(".tarnwell-rename-") ||
            (name.starts_with(".tarnwell-") && name.ends_with(".part"))) {
          ++figures_.leftovers;
          failures.push_back(device->name + " left " + name);
        }
        if (it->is_regular_file()) kept.insert(base::Sha256Hex(readFile(it->path().string())));
      }
    }
    int64_t lost = 0;
    // A content is lost when the user did not give it up and no server version or local file holds
    // it. Its full size is added, so one missing content of 20 bytes raises the figure by 20.
    for (const auto& [digest, size] : written_) {
      if (discarded_.contains(digest) || kept.contains(digest)) continue;
      lost += size;
      failures.push_back("content lost: " + digest.substr(0, 12) + " (" + origin_[digest] + ")");
    }
    figures_.bytes_lost += lost;
    // Each content is written once, so two live files with one content are an effect applied
    // twice (an upload sent again under a new key, a conflict copy of the device's own upload).
    // A save with a backup is the exception: the backup keeps the old content, and the engine
    // takes it for a new file while the node goes on with the saved version; when that version
    // does not hold on the node (deleted, or kept aside in a real conflict), the node keeps the
    // old content too, beside the backup.
    for (const auto& [digest, count] : live_digests) {
      // A backed-up content may be live twice, in the node and in the backup, but a third copy
      // fails even then. Digests not in written_ are not judged.
      if (count > 1 && written_.contains(digest) && !(count == 2 && backed_up_.contains(digest))) {
        ++figures_.duplicates;
        failures.push_back("content on the server " + std::to_string(count) +
                           " times: " + digest.substr(0, 12) + " (" + origin_[digest] + ") at" +
                           live_paths[digest]);
      }
    }
    // A file deleted on a device and live again at the end. A concurrent change of the same
    // node elsewhere (a rename, a move) legitimately keeps it, so this is a figure to look at.
    for (const std::string& digest : deleted_) {
      if (!live_digests.contains(digest)) continue;
      ++figures_.resurrections;
      if (verbose_)
        std::fprintf(stderr, "  live again after a deletion: %s\n", origin_[digest].c_str());
    }
    checkEdits(server, failures);
    for (Device* device : {&a_, &b_}) {
      auto store = localdb::Store::Open(ctx_, device->db);
      if (!store) {
        failures.push_back(device->name + " store: " + store.error().Text());
        continue;
      }
      auto state = (*store)->State(ctx_);
      auto pending = (*store)->PendingEvents(ctx_, 1);
      (void)(*store)->Close();
      // After quiescence no event may be waiting, and the applied and acknowledged sequences must
      // both have reached the received one. Received 40, applied 40 and acknowledged 38 is a
      // failure, for example, and so is any status but online.
      if (!state || !pending || !pending->empty() ||
          state->AppliedSequence != state->ReceivedSequence ||
          state->AcknowledgedSequence != state->ReceivedSequence ||
          state->Status != syncengine::kStatusOnline) {
        ++figures_.feed_faults;
        failures.push_back(
            device->name + " feed not applied in order" +
            (state ? " (status " + state->Status + ")" : "") +
            (device->last_error.empty() ? "" : "; last cycle: " + device->last_error));
      }
      if (!integrityOk(device->db)) {
        ++figures_.integrity_faults;
        failures.push_back(device->name + " integrity_check failed");
      }
    }
    std::string text;
    for (const std::string& failure : failures) text += "\n  " + failure;
    if (!failures.empty() && verbose_) text += describeTrees();
    return text;
  }

  // Every write nobody else changed meanwhile is its file's live content on the server and on
  // both devices, and no recovery copy holds such a write.
  void checkEdits(const Tree& server, std::vector<std::string>& failures) {
    // Held paths of both devices are merged, because an edit has to match on the server and on
    // both devices at once: a path held on either side cannot be judged.
    std::set<std::string> held;
    for (Device* device : {&a_, &b_}) {
      for (const std::string& path : heldPaths(*device)) held.insert(syncengine::Key(path));
    }
    auto is_held = [&](std::string key) {
      // Climbs from the path to its parents, "a/b/c", "a/b", "a", so everything inside a held
      // directory is held too.
      for (;;) {
        if (held.contains(key)) return true;
        size_t slash = key.rfind('/');
        if (slash == std::string::npos) return false;
        key.resize(slash);
      }
    };
    auto by_key = [](const Tree& tree) {
      std::map<std::string, std::string> keyed;
      for (const auto& [path, what] : tree) keyed[syncengine::Key(path)] = what;
      return keyed;
    };
    auto on_server = by_key(server), on_a = by_key(localTree(a_)), on_b = by_key(localTree(b_));
    for (const auto& [key, digest] : ledger_.LastWrites()) {
      if (is_held(key)) continue;
      // A path missing from a tree yields an empty string, which equals no digest, so a deleted or
      // misplaced file counts as reverted.
      if (on_server[key] == digest && on_a[key] == digest && on_b[key] == digest) continue;
      ++figures_.edits_reverted;
      failures.push_back("edit reverted: " + key + " (" + origin_[digest] + ")");
    }
    for (Device* device : {&a_, &b_}) {
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(device->root, ec);
           it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        // The marker is looked for anywhere in the relative path, so files inside a recovery
        // directory are examined as well.
        std::string relative = fs::relative(it->path(), device->root).string();
        if (!it->is_regular_file() || relative.find(".tarnwell-recovery-") == std::string::npos) {
          continue;
        }
        std::string digest = base::Sha256Hex(readFile(it->path().string()));
        if (!ledger_.Uncontested(digest)) continue;
        ++figures_.recoveries_without_conflict;
        failures.push_back(device->name + " recovery copy without a conflict: " + relative + " (" +
                           origin_[digest] + ")");
      }
    }
  }

  // Paths the engine stopped working on until the user looks at them: operations the server
  // answered with a conflict or a refusal, uploads kept as conflicts. They are left out of the
  // convergence check on both sides; the loss check still covers their content.
  std::set<std::string> heldPaths(const Device& device) {
    std::set<std::string> held;
    sqlite3* db = nullptr;
    // Reads the database directly and read-only. SQLite usually hands out a handle even when
    // opening fails, so it is closed on that path too.
    if (sqlite3_open_v2(device.db.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      sqlite3_close(db);
      return held;
    }
    const std::string prefix = device.root + "/";
    // Called for each row. It returns 0 to go on, as any other value makes sqlite3_exec stop, and
    // skips SQL NULLs, which arrive as null pointers.
    auto collect = [](void* out, int, char** values, char**) {
      if (values[0] != nullptr) static_cast<std::set<std::string>*>(out)->insert(values[0]);
      return 0;
    };
    // The operation's own path, and where the node it was about is mapped now.
    sqlite3_exec(db,
                 "SELECT path FROM operations WHERE status IN ('conflict','rejected','attention') "
                 "UNION SELECT n.path FROM operations o JOIN nodes n ON n.id = o.node_id "
                 "WHERE o.status IN ('conflict','rejected','attention') AND n.path <> ''",
                 collect, &held, nullptr);
    std::set<std::string> uploads;
    sqlite3_exec(db, "SELECT local_path FROM transfers WHERE status = 'attention'", collect,
                 &uploads, nullptr);
    for (const std::string& path : uploads) {
      // Transfers store full paths while the trees use relative ones, so the root is cut off: with
      // the root "/t/A/root", "/t/A/root/a/b.txt" becomes "a/b.txt". Paths outside the root are
      // left out.
      if (path.starts_with(prefix)) held.insert(path.substr(prefix.size()));
    }
    // A mapped file the user moved into a held directory cannot follow on the server (its new
    // parent is not there), so its server place is held as well.
    std::set<std::string> identities;
    Tree local = localTree(device);
    // What withoutHeld keeps is removed from a copy of the tree, which leaves exactly the entries
    // at or below a held path.
    Tree inside = local;
    for (const auto& [path, content] : withoutHeld(local, held)) inside.erase(path);
    for (const auto& [path, content] : inside) {
      if (auto identity = platform::FileIdentity(device.Abs(path))) identities.insert(*identity);
    }
    sqlite3_stmt* statement = nullptr;
    if (!identities.empty() &&
        sqlite3_prepare_v2(db, "SELECT path FROM nodes WHERE file_identity = ? AND path <> ''", -1,
                           &statement, nullptr) == SQLITE_OK) {
      for (const std::string& identity : identities) {
        sqlite3_bind_text(statement, 1, identity.c_str(), -1, SQLITE_TRANSIENT);
        while (sqlite3_step(statement) == SQLITE_ROW) {
          held.insert(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
        }
        // A statement must be reset before it can be bound again for the next identity.
        sqlite3_reset(statement);
      }
    }
    // Finalized before closing, since sqlite3_close refuses while a statement is open. For a
    // statement that was never prepared this is a null pointer, which SQLite accepts.
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return held;
  }

  // Works on its own copy of the tree. An entry goes when it or one of its parents has the key of
  // a held path: with "Doc" held, "doc/a.txt" is dropped and "Docs" stays.
  static Tree withoutHeld(Tree tree, const std::set<std::string>& held) {
    std::set<std::string> keys;
    for (const std::string& path : held) keys.insert(syncengine::Key(path));
    std::erase_if(tree, [&](const auto& entry) {
      for (std::string at = entry.first;;) {
        if (keys.contains(syncengine::Key(at))) return true;
        size_t slash = at.rfind('/');
        if (slash == std::string::npos) return false;
        at.resize(slash);
      }
    });
    return tree;
  }

  static bool integrityOk(const std::string& path) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      sqlite3_close(db);
      return false;
    }
    std::string result;
    // A sound database answers with the single row "ok". Problems come as one or more other rows,
    // which are appended to each other, and a failed query leaves the text empty, so neither
    // compares equal.
    sqlite3_exec(
        db, "PRAGMA integrity_check",
        [](void* out, int, char** values, char**) {
          *static_cast<std::string*>(out) += values[0] ? values[0] : "";
          return 0;
        },
        &result, nullptr);
    sqlite3_close(db);
    return result == "ok";
  }

  RefServerChild& server_;
  uint64_t seed_;
  int steps_;
  bool verbose_;
  bool keep_;  // leave the folders and databases for a look after the run
  Figures& figures_;
  // Drives all the random choices. The standard fixes this generator's sequence but not the
  // distributions', so a seed may play out differently with another standard library; delays,
  // kills and edits during a cycle also depend on timing.
  std::mt19937_64 rng_;
  base::Context ctx_;
  std::string dir_, email_, remote_root_;
  std::shared_ptr<remote::Client> web_;
  Device a_, b_, web_device_;
  // Number of the last content made, including truncated ones; also used in file and directory
  // names that must not repeat.
  int64_t made_ = 0;
  std::map<std::string, int64_t> written_;     // digest -> size of every content written
  std::map<std::string, std::string> origin_;  // digest -> which content
  std::set<std::string> discarded_;            // contents the user overwrote or deleted
  std::set<std::string> deleted_;              // contents of files the user deleted
  std::set<std::string> backed_up_;            // contents an editor's save moved to a backup
  EditLedger ledger_;                          // who wrote what, and what met a change
};

// Returns 0 when all scenarios passed, 1 when at least one failed, and 2 for an unknown option or
// when the server does not start.
int Main(int argc, char** argv) {
  uint64_t seed = 1;
  std::vector<uint64_t> seeds;  // an explicit list instead of seed .. seed + count - 1
  int count = 1, steps = 14;
  bool verbose = false, keep = false;
#ifdef TARNWELL_REFSERVER
  std::string refserver = TARNWELL_REFSERVER;
#else
  std::string refserver;
#endif
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Takes the next argument and moves i past it, so that the loop does not read it as an option.
    // At the end of the line it gives an empty string.
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--seed") {
      seed = std::stoull(value());
    } else if (arg == "--seeds") {
      std::stringstream list(value());
      for (std::string item; std::getline(list, item, ',');) seeds.push_back(std::stoull(item));
    } else if (arg == "--count") {
      count = std::stoi(value());
    } else if (arg == "--steps") {
      steps = std::stoi(value());
    } else if (arg == "--refserver") {
      refserver = value();
    } else if (arg == "--verbose") {
      verbose = true;
    } else if (arg == "--keep") {
      keep = true;
    } else {
      std::fprintf(stderr,
                   "usage: tarnwell-sim (--seed S --count N | --seeds S1,S2,...) [--steps K] "
                   "[--refserver PATH] [--verbose] [--keep]\n");
      return 2;
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  // One server serves all scenarios of the run, one after another; each keeps to an account of its
  // own.
  RefServerChild server(refserver, {"--part-size", "16"}, /*quiet=*/true);
  if (server.URL().empty()) {
    std::fprintf(stderr, "reference server did not start: %s\n", refserver.c_str());
    return 2;
  }
  // An explicit list takes the place of --seed and --count. Otherwise --seed 5 --count 3 gives 5,
  // 6 and 7.
  if (seeds.empty()) {
    for (int i = 0; i < count; ++i) seeds.push_back(seed + static_cast<uint64_t>(i));
  }
  Figures figures;
  for (uint64_t scenario_seed : seeds) {
    ++figures.scenarios;
    if (verbose) std::fprintf(stderr, "scenario %llu\n", (unsigned long long)scenario_seed);
    // The Scenario is a temporary that is destroyed at the end of this statement, so its folder is
    // gone before the next one starts, unless --keep was given. The result is a string of its own
    // and outlives it.
    std::string failure = Scenario(server, scenario_seed, steps, verbose, keep, figures).Run();
    if (failure.empty()) {
      ++figures.passed;
    } else {
      ++figures.failed;
      std::printf("FAILED seed %llu: %s\n  reproduce: %s --seed %llu --count 1 --steps %d\n",
                  (unsigned long long)scenario_seed, failure.c_str(), argv[0],
                  (unsigned long long)scenario_seed, steps);
    }
    // Flushed after each scenario, so failures already found are visible even if the run is
    // stopped later.
    std::fflush(stdout);
  }
  std::printf("scenarios: %d, cycles: %lld\n", figures.scenarios, (long long)figures.cycles);
  std::string faults;
  for (const auto& [kind, n] : figures.faults) faults += " " + kind + "=" + std::to_string(n);
  std::printf("faults:%s\n", faults.c_str());
  std::string points;
  for (const auto& [point, n] : figures.crash_points) {
    points += " " + point + "=" + std::to_string(n);
  }
  std::printf("crash points covered (%zu):%s\n", figures.crash_points.size(), points.c_str());
  std::printf(
      "bytes lost: %lld, divergences: %lld, duplicates: %lld, resurrections: %lld, leftovers: "
      "%lld, feed faults: %lld, integrity faults: %lld, held for attention: %lld\n",
      (long long)figures.bytes_lost, (long long)figures.divergences, (long long)figures.duplicates,
      (long long)figures.resurrections, (long long)figures.leftovers,
      (long long)figures.feed_faults, (long long)figures.integrity_faults, (long long)figures.held);
  std::printf("edits reverted: %lld, recovery copies without a conflict: %lld\n",
              (long long)figures.edits_reverted, (long long)figures.recoveries_without_conflict);
  std::printf("%d passed, %d failed\n", figures.passed, figures.failed);
  return figures.failed == 0 ? 0 : 1;
}

}  // namespace
}  // namespace tarnwell::sim

int main(int argc, char** argv) { return tarnwell::sim::Main(argc, argv); }
