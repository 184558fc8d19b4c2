// The real window under a virtual display: page served from memory, calls through the bridge,
// events, clipboard, native dialogs and the navigation guard.
#include "shell/window.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "shell/main_thread.h"
#include "test_page.h"

namespace tarnwell::shell {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Runs a shell command and returns its standard output.
std::string CommandOutput(const std::string& command) {
  std::string out;
  // The command goes through a shell, so callers can use quoting and redirection in it. Standard
  // output alone is piped back, which is why commands whose error text matters append 2>&1. A pipe
  // that cannot be opened gives an empty string, the same as a command that prints nothing.
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  // fgets takes at most 255 characters at a time, so a longer line arrives in pieces and is joined
  // again by the append.
  char buffer[256];
  while (fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  pclose(pipe);
  return out;
}

// Distinct colours on the whole virtual screen: a blank screen has one or two.
int ScreenColours(const fs::path& png) {
  // import reports its problems on standard error. The redirect brings that text into the failure
  // message below.
  std::string shot = CommandOutput(fmt::format("import -window root '{}' 2>&1", png.string()));
  // CommandOutput drops the exit status, so success is judged by whether the picture exists.
  if (!fs::exists(png)) {
    ADD_FAILURE() << "screenshot failed: " << shot;
    return 0;
  }
  // %k prints the number of unique colours. Empty or unreadable output becomes 0 through atoi and
  // therefore counts as a blank screen.
  return std::atoi(CommandOutput(fmt::format("identify -format %k '{}'", png.string())).c_str());
}

// Everything the test's methods observed.
struct Observations {
  // Guards the fields below while the window runs, since bridge methods, the timeout and helper
  // threads touch them. The test bodies read them without it once Run has returned and helper
  // threads are joined.
  std::mutex mu;
  // Signalled for two different conditions: `released` in the bridge test and `status_calls` in
  // the embedded page test. Waiters therefore need a predicate.
  std::condition_variable released_cv;
  bool released = false;
  // Stays empty until the page calls Report, which tells a silent page from one that reported
  // null.
  std::optional<json> report;
  int screen_colours = 0;
  int status_calls = 0;
  bool timed_out = false;
};

// Answers file dialogs on the main thread like a user: the first one gets `folder` (opened, then
// accepted a moment later, as the chooser loads folders asynchronously); later ones are
// cancelled.
struct DialogAnswerer {
  std::string folder;
  GtkWidget* opened = nullptr;  // the dialog the folder was set on
  int ticks_since_open = 0;
  int answered = 0;
};

// Runs as a repeating GLib timer and takes at most one step per tick. It keeps returning
// G_SOURCE_CONTINUE, so whoever installed it has to remove the source before the answerer goes
// away.
gboolean AnswerDialog(gpointer data) {
  auto* answerer = static_cast<DialogAnswerer*>(data);
  GtkWidget* dialog = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item != nullptr; item = item->next) {
    // The toplevel list also holds hidden windows and other kinds of window, so both the type and
    // the visibility are checked.
    if (GTK_IS_FILE_CHOOSER_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data))) {
      dialog = GTK_WIDGET(item->data);
    }
  }
  // The list belongs to the caller, but the widgets in it do not, so the list alone is freed and
  // `dialog` can still be used.
  g_list_free(toplevels);
  if (dialog == nullptr) return G_SOURCE_CONTINUE;
  if (answerer->answered > 0) {
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    ++answerer->answered;
  } else if (answerer->opened != dialog) {
    // Done once per dialog: remembering it in `opened` sends the following ticks to the counting
    // branch. Setting the folder again on each tick would keep restarting the load.
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), answerer->folder.c_str());
    answerer->opened = dialog;
    answerer->ticks_since_open = 0;
  } else if (++answerer->ticks_since_open >= 5) {
    // Counting starts on the tick after the folder was set, so the fifth one accepts. With the 100
    // ms timer used below that is about half a second for the chooser to load.
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    ++answerer->answered;
  }
  return G_SOURCE_CONTINUE;
}

// Blocks until the main thread has run the posted task, so it has to be called from another
// thread, as a bridge method does. The task can refer to the local promise because get() holds
// this frame until the value is set.
std::string ReadClipboardOnMainThread() {
  std::promise<std::string> text;
  PostToMainThread([&text] {
    // This call spins the main loop while it waits for the clipboard's owner, and returns null
    // when there is no text. Null becomes an empty string, and the returned copy is freed here.
    gchar* value = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    text.set_value(value == nullptr ? "" : value);
    g_free(value);
  });
  return text.get_future().get();
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's files.
    // Creating "chosen" also creates its parent, where screenshots and dropped files go.
    dir_ = fs::temp_directory_path() / fmt::format("tarnwell-window-test-{}", getpid());
    fs::create_directories(dir_ / "chosen");
  }
  void TearDown() override {
    // A failed test leaves its directory behind, so the screenshots can still be looked at.
    if (!HasFailure()) fs::remove_all(dir_);
  }

  // Closes the window if the page never finishes.
  static void ArmTimeout(DesktopWindow& window, Observations& seen) {
    g_timeout_add_seconds_full(
        G_PRIORITY_DEFAULT, 60,
        [](gpointer data) -> gboolean {
          auto* pair = static_cast<std::pair<DesktopWindow*, Observations*>*>(data);
          {
            std::lock_guard lock(pair->second->mu);
            // Set before Close, so that the flag is already there when Run returns and the test
            // body can tell a timeout from a normal end.
            pair->second->timed_out = true;
          }
          pair->first->Close();
          // Makes the timer fire once. Dropping the source also runs the destroy callback, which
          // deletes the pair.
          return G_SOURCE_REMOVE;
        },
        new std::pair<DesktopWindow*, Observations*>(&window, &seen),
        [](gpointer data) { delete static_cast<std::pair<DesktopWindow*, Observations*>*>(data); });
  }

  fs::path dir_;
};

// The methods keep `seen` and `window` by reference and the port by pointer, so both objects must
// outlive the run. Several methods block, which works because calls are handled away from the main
// thread and beside each other.
app::MethodTable BridgeTestMethods(DesktopWindow& window, Observations& seen,
                                   const fs::path& screenshot) {
  app::ShellPort* port = &window.Port();
  app::MethodTable table;
  // Returns the whole argument array, so the page can compare what it sent with what came back
  // after both JSON conversions.
  table["Echo"] = [](const json& args) -> base::Result<json> { return args; };
  table["Fail"] = [](const json&) -> base::Result<json> {
    // Quotes and non-ASCII text in the message show whether an error is escaped properly on its
    // way to the page.
    return base::Fail("远端失败: boom \"quoted\"");
  };
  table["Block"] = [&seen](const json&) -> base::Result<json> {
    std::unique_lock lock(seen.mu);
    // Waiting gives up the lock, so Release can take it. If calls ran one after another, Release
    // could not start and this would answer "never released" after 20 seconds. The predicate also
    // covers a Release that came first.
    bool released =
        seen.released_cv.wait_for(lock, std::chrono::seconds(20), [&] { return seen.released; });
    return json(released ? "released" : "never released");
  };
  table["Release"] = [&seen](const json&) -> base::Result<json> {
    std::lock_guard lock(seen.mu);
    seen.released = true;
    seen.released_cv.notify_all();
    return json(nullptr);
  };
  table["Emit"] = [port](const json& args) -> base::Result<json> {
    // The first argument is the event's name and the second its payload. at() throws when either
    // is absent.
    port->Emit(args.at(0).get<std::string>(), args.at(1));
    return json(nullptr);
  };
  table["ReadClipboard"] = [](const json&) -> base::Result<json> {
    return json(ReadClipboardOnMainThread());
  };
  table["PickFolder"] = [port](const json&) -> base::Result<json> {
    auto chosen = port->ChooseFolder("选择同步文件夹");
    // Only a real failure takes this path. Cancelling is a success with an empty path, as the
    // "cancelled" check in the test expects.
    if (!chosen) return std::unexpected(chosen.error());
    return json(*chosen);
  };
  // The path is captured by value because the caller passes a temporary, which is gone before the
  // page calls this.
  table["Report"] = [&window, &seen, screenshot](const json& args) -> base::Result<json> {
    // Taken first, while the window is still on the screen, and before locking, so that the slow
    // external commands do not hold up other users of the mutex.
    int colours = ScreenColours(screenshot);
    std::lock_guard lock(seen.mu);
    seen.report = args.at(0);
    seen.screen_colours = colours;
    window.Close();
    return json(nullptr);
  };
  return table;
}

TEST_F(WindowTest, BridgeEventsDialogsAndNavigationGuard) {
  DesktopWindow window;
  Observations seen;
  std::string folder = (dir_ / "chosen").string();
  WindowOptions options;
  options.assets = testing::BridgeTestPage();
  options.methods = BridgeTestMethods(window, seen, dir_ / "screen.png");
  options.console_to_stdout = true;
  bool started = false;
  bool stopped = false;
  // Records true only if the context is still live when startup is announced.
  options.on_startup = [&](base::Context ctx) { started = !ctx.Done(); };
  options.on_shutdown = [&] { stopped = true; };
  DialogAnswerer answerer{folder};
  // The timer is served by the main loop that Run keeps going, so the dialogs are answered while
  // PickFolder waits on its own thread.
  guint answer_source = g_timeout_add(100, AnswerDialog, &answerer);
  ArmTimeout(window, seen);

  base::Status status = window.Run(options);
  // `answerer` is a local, so the timer has to go before this function ends. It is removed ahead
  // of the ASSERT lines because those return early.
  g_source_remove(answer_source);

  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_TRUE(started);
  EXPECT_TRUE(stopped);
  // Checked before the report, so a page that hung is named as the cause and not just a missing
  // value.
  ASSERT_FALSE(seen.timed_out) << "the page never reported";
  ASSERT_TRUE(seen.report.has_value());
  const json& r = *seen.report;
  // The checks below read keys from a const json, which requires the key to exist. A report of a
  // crash may lack them, so the test stops here and prints it.
  ASSERT_FALSE(r.contains("crashed")) << r.dump();

  // Compares the complete list, so an additional function exposed to the page fails the test as
  // well as a missing one.
  EXPECT_EQ(r["bridgeKeys"], json({"call", "off", "on", "setClipboard"}));
  EXPECT_EQ(r["echo"]["ok"], json::parse(R"([1, "zwei", {"drei": [3]}, null, "引号\"\u2028"])"));
  EXPECT_EQ(r["unknown"]["error"], "unknown method \"NoSuchMethod\"");
  EXPECT_EQ(r["unknown"]["isError"], true);
  EXPECT_EQ(r["failing"]["error"], "远端失败: boom \"quoted\"");
  EXPECT_EQ(r["blocked"]["ok"], "released");

  // Both handlers got the event's values spread out; none got the one after off().
  json progress = json::array({json::array({"t1", "a.txt", 5, 10})});
  // The outer array has one entry per call of the handler and the inner one that call's arguments.
  // A second delivery would add a second entry.
  EXPECT_EQ(r["events"]["first"], progress);
  EXPECT_EQ(r["events"]["second"], progress);

  EXPECT_EQ(r["clipboard"], json({{"ok", nullptr}}));
  EXPECT_EQ(r["clipboardRead"]["ok"], "剪贴板 text");
  // The first dialog was accepted by AnswerDialog with this folder, and the second was cancelled,
  // which gives the empty string below.
  EXPECT_EQ(r["folder"]["ok"], folder);
  EXPECT_EQ(r["cancelled"]["ok"], "");

  EXPECT_FALSE(r["inlineScriptRan"].get<bool>()) << "the page's content policy is missing";
  EXPECT_FALSE(r["popupOpened"].get<bool>());
  EXPECT_EQ(r["locationAfterNavigation"], "app://main/");
  // Sixteen leaves a wide margin above the one or two colours of a blank screen without depending
  // on the exact drawing.
  EXPECT_GT(seen.screen_colours, 16) << "the screen looks blank";
}

// The real page: its module runs, asks for the status through the bridge and draws itself.
TEST_F(WindowTest, EmbeddedPageRendersAndAsksForStatus) {
  if (AssetSet::Embedded().Find("/index.html") == nullptr) {
    GTEST_SKIP() << "the page has not been built into this binary";
  }
  DesktopWindow window;
  Observations seen;
  WindowOptions options;
  options.console_to_stdout = true;
  options.methods["Status"] = [&seen](const json&) -> base::Result<json> {
    std::lock_guard lock(seen.mu);
    ++seen.status_calls;
    // Wakes the shooter thread, which waits for the first Status call before it takes pictures.
    seen.released_cv.notify_all();
    return json{{"logged_in", false}, {"server", ""}};
  };
  // Run occupies this thread until the window closes, so the pictures are taken and the window is
  // closed from a second one.
  std::jthread shooter([&](std::stop_token stop) {
    {
      std::unique_lock lock(seen.mu);
      seen.released_cv.wait_for(lock, std::chrono::seconds(30),
                                [&] { return seen.status_calls > 0 || stop.stop_requested(); });
    }
    // The page draws some time after its first call; look until it shows or time runs out.
    int colours = 0;
    // Forty tries with 250 ms pauses take at least 10 seconds. With the 30 second wait above that
    // makes 40, which leaves 20 of the 60 second timeout for taking the screenshots.
    for (int attempt = 0; attempt < 40 && colours <= 16 && !stop.stop_requested(); ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      colours = ScreenColours(dir_ / "page.png");
    }
    {
      std::lock_guard lock(seen.mu);
      seen.screen_colours = colours;
    }
    // Closes even when the screen stayed blank, so the checks at the end report the colour count
    // instead of a timeout.
    window.Close();
  });
  ArmTimeout(window, seen);

  base::Status status = window.Run(options);
  // The thread uses `window` and `seen` by reference and writes the colour count, so it must
  // finish before the checks read it.
  shooter.join();

  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_FALSE(seen.timed_out);
  EXPECT_GE(seen.status_calls, 1) << "the page never called Status through the bridge";
  EXPECT_GT(seen.screen_colours, 16) << "the screen looks blank";
}

// A drag source at the right edge of the screen, beside the window, offering one file.
GtkWidget* MakeDragSource(const std::string& uri) {
  GtkWidget* source = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // With its 150 by 150 size the window covers x 1100 to 1250 and y 20 to 170. The Drag method
  // presses at 1175, 95, its exact centre, so the two must be changed together.
  gtk_window_move(GTK_WINDOW(source), 1100, 20);
  gtk_window_set_default_size(GTK_WINDOW(source), 150, 150);
  // A plain container has no window of its own for button presses, and an event box does.
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(source), box);
  GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
  // The explicit function pointer type turns the lambda into a plain function, which G_CALLBACK
  // can then cast.
  void (*offer)(GtkWidget*, GdkDragContext*, GtkSelectionData*, guint, guint, gpointer) =
      [](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer uri) {
        gchar* uris[] = {static_cast<gchar*>(uri), nullptr};
        gtk_selection_data_set_uris(data, uris);
      };
  // The handler gets its own copy of the URI, because the caller's string may be gone when the
  // drop asks for data. The copy is freed when the handler is disconnected, which happens when the
  // widget is destroyed.
  g_signal_connect_data(
      box, "drag-data-get", G_CALLBACK(offer), g_strdup(uri.c_str()),
      [](gpointer data, GClosure*) { g_free(data); }, static_cast<GConnectFlags>(0));
  gtk_widget_show_all(source);
  return source;
}

TEST_F(WindowTest, DroppedFilesReachThePageWithTheirPaths) {
  // The space and the Chinese characters are percent-encoded in the URI, so the test shows that
  // the page gets the decoded path.
  fs::path file = dir_ / "拖放 file.txt";
  std::FILE* out = std::fopen(file.c_str(), "w");
  ASSERT_NE(out, nullptr);
  std::fclose(out);
  gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
  std::string file_uri = uri;
  g_free(uri);

  DesktopWindow window;
  Observations seen;
  GtkWidget* source = nullptr;
  WindowOptions options;
  options.assets = testing::DropTestPage();
  options.on_startup = [&](base::Context) { source = MakeDragSource(file_uri); };
  // The pauses add up to 2.2 seconds, during which the main loop must be free to handle the
  // pointer events. The first move of 15 pixels each way exceeds GTK's default drag threshold of
  // 8.
  options.methods["Drag"] = [](const json&) -> base::Result<json> {
    // Press on the source, pass the drag threshold, then move over the view and let go.
    std::string out = CommandOutput(
        "xdotool sleep 0.5 mousemove 1175 95 sleep 0.3 mousedown 1 sleep 0.2 "
        "mousemove 1160 110 sleep 0.2 mousemove 1000 200 sleep 0.2 mousemove 600 300 "
        "sleep 0.3 mousemove 500 320 sleep 0.5 mouseup 1 2>&1");
    return json(out);
  };
  options.methods["Report"] = [&](const json& args) -> base::Result<json> {
    std::lock_guard lock(seen.mu);
    seen.report = args.at(0);
    window.Close();
    return json(nullptr);
  };
  ArmTimeout(window, seen);

  base::Status status = window.Run(options);
  // Stays null if startup did not happen. Destroying it keeps the extra toplevel out of the tests
  // that follow.
  if (source != nullptr) gtk_widget_destroy(source);

  ASSERT_TRUE(status) << status.error().Text();
  ASSERT_FALSE(seen.timed_out) << "no files-dropped event reached the page";
  ASSERT_TRUE(seen.report.has_value());
  // Exactly one path is expected, in file system form and not as the URI that was offered.
  EXPECT_EQ((*seen.report)["payload"], json({{"paths", {file.string()}}}));
  // A web view normally opens a file dropped on it. The unchanged location shows that the page
  // stayed.
  EXPECT_EQ((*seen.report)["location"], "app://main/");
}

// The product's window among the open toplevels (the test's own helpers have other titles).
GtkWidget* ProductWindow() {
  GtkWidget* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item != nullptr; item = item->next) {
    // A window without a title gives null, which must not reach the std::string constructor.
    const char* title = gtk_window_get_title(GTK_WINDOW(item->data));
    if (title != nullptr && std::string(title) == "tarnwell-desktop")
      found = GTK_WIDGET(item->data);
  }
  g_list_free(toplevels);
  return found;
}

// What a later start of the program asks for: the window, hidden meanwhile, is shown again.
TEST_F(WindowTest, PresentShowsTheWindowAgainUntilItHasClosed) {
  DesktopWindow window;
  EXPECT_TRUE(window.Present("")) << "a window that is still opening shows itself";
  Observations seen;
  WindowOptions options;
  options.assets = testing::DropTestPage();
  bool presented = false;
  bool visible_after = false;
  // Declared outside the callback on purpose. A jthread local to on_startup would be joined there,
  // on the main thread, while it waits for a task that needs the main thread.
  std::jthread asker;
  options.on_startup = [&](base::Context) {
    // Hidden before the thread starts, so that a visible window afterwards is the result of
    // Present.
    gtk_widget_hide(ProductWindow());
    asker = std::jthread([&] {
      presented = window.Present("launcher-9_TIME77");
      std::promise<void> looked;
      PostToMainThread([&] {
        GtkWidget* product = ProductWindow();
        visible_after = product != nullptr && gtk_widget_get_visible(product);
        looked.set_value();
      });
      // The window must stay open until its visibility has been read, so Close waits for the
      // posted task.
      looked.get_future().wait();
      window.Close();
    });
  };
  ArmTimeout(window, seen);

  base::Status status = window.Run(options);
  // Assigning an empty jthread joins the old one, so both flags are final before they are read.
  asker = {};

  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_FALSE(seen.timed_out);
  EXPECT_TRUE(presented);
  EXPECT_TRUE(visible_after);
  EXPECT_FALSE(window.Present("")) << "a closed window cannot be shown";
}

TEST_F(WindowTest, DialogsFailWhileTheWindowIsNotOpen) {
  DesktopWindow window;
  // Run has not been called, so the request must come back with an error at once instead of
  // waiting for a dialog.
  auto folder = window.Port().ChooseFolder("选择同步文件夹");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().Text(), "the window is not open");
  window.Port().Emit("transfer-progress", json::array({"t", "a", 1, 2}));  // dropped, no crash
}

}  // namespace
}  // namespace tarnwell::shell
