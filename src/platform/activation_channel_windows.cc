// The channel is a named pipe whose name is derived from the path in the configuration folder,
// so it belongs to that folder as the Unix socket does on Linux. Only this user may open it (its
// access list), it takes no remote clients, and each end checks that the other runs as this
// user. The asking side lets the listener identify it but never act as it.
#include <stop_token>
#include <thread>
#include <utility>

#include "base/sha256.h"
#include "platform/activation_channel.h"
#include "platform/activation_protocol.h"
#include "platform/support_windows.h"

namespace tarnwell::platform {
namespace {

using activation::kAskTimeoutSeconds;
using activation::kMaxLine;
using activation::kServeTimeoutSeconds;

base::Result<std::wstring> PipeName(const std::string& path) {
  std::string key = path;
  for (char& c : key) {
    if (c == '/') c = '\\';
  }
  return windows::Wide("\\\\.\\pipe\\tarnwell-desktop-" + base::Sha256Hex(key));
}

DWORD MillisecondsLeft(ULONGLONG until) {
  ULONGLONG now = GetTickCount64();
  return now >= until ? 0 : static_cast<DWORD>(until - now);
}

// One overlapped read or write, waited for until `until` (GetTickCount64) or until `stop` is
// signalled, and cancelled then. ERROR_SUCCESS, the failure, or ERROR_TIMEOUT.
DWORD Transfer(HANDLE pipe, bool write, void* data, DWORD size, DWORD* done, ULONGLONG until,
               HANDLE stop) {
  windows::Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event.Valid()) return GetLastError();
  OVERLAPPED overlapped{};
  overlapped.hEvent = event.Get();
  BOOL ok = write ? WriteFile(pipe, data, size, nullptr, &overlapped)
                  : ReadFile(pipe, data, size, nullptr, &overlapped);
  if (!ok && GetLastError() != ERROR_IO_PENDING) return GetLastError();
  HANDLE waits[2] = {event.Get(), stop};
  DWORD woken =
      WaitForMultipleObjects(stop != nullptr ? 2 : 1, waits, FALSE, MillisecondsLeft(until));
  if (woken != WAIT_OBJECT_0) CancelIoEx(pipe, &overlapped);
  if (!GetOverlappedResult(pipe, &overlapped, done, TRUE)) {
    DWORD code = GetLastError();
    return code == ERROR_OPERATION_ABORTED && woken == WAIT_TIMEOUT ? ERROR_TIMEOUT : code;
  }
  return ERROR_SUCCESS;
}

// One line without its line end; fails on a timeout, an early end or an overlong line.
base::Result<std::string> ReadLine(HANDLE pipe, ULONGLONG until, HANDLE stop) {
  std::string line;
  char c = 0;
  while (line.size() <= kMaxLine) {
    DWORD got = 0;
    if (DWORD code = Transfer(pipe, false, &c, 1, &got, until, stop); code != ERROR_SUCCESS) {
      if (code == ERROR_BROKEN_PIPE) return base::Fail("connection closed before a full line");
      return windows::FailSystem("read", code);
    }
    // An empty write on the other side reads as nothing; only until the time is up.
    if (got == 0) {
      if (MillisecondsLeft(until) == 0) return windows::FailSystem("read", ERROR_TIMEOUT);
      continue;
    }
    if (c == '\n') return line;
    line.push_back(c);
  }
  return base::Fail("line too long");
}

// ERROR_SUCCESS once all is written, or the failure.
DWORD WriteAll(HANDLE pipe, std::string text, ULONGLONG until, HANDLE stop) {
  size_t sent = 0;
  while (sent < text.size()) {
    DWORD wrote = 0;
    DWORD code = Transfer(pipe, true, text.data() + sent, static_cast<DWORD>(text.size() - sent),
                          &wrote, until, stop);
    if (code != ERROR_SUCCESS) return code;
    if (wrote == 0) return ERROR_NO_DATA;
    sent += wrote;
  }
  return ERROR_SUCCESS;
}

class PipeListener : public ActivationListener {
 public:
  PipeListener(windows::Handle pipe, windows::Handle stop, ActivationHandler handler)
      : pipe_(std::move(pipe)), stop_(std::move(stop)), handler_(std::move(handler)) {
    thread_ = std::jthread([this](std::stop_token) { serveLoop(); });
  }

  ~PipeListener() override {
    SetEvent(stop_.Get());
    thread_ = {};
  }

 private:
  void serveLoop() {
    windows::Handle connected(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!connected.Valid()) return;
    for (;;) {
      OVERLAPPED overlapped{};
      overlapped.hEvent = connected.Get();
      ResetEvent(connected.Get());
      bool ready = false;
      if (ConnectNamedPipe(pipe_.Get(), &overlapped)) {
        ready = true;
      } else if (DWORD code = GetLastError(); code == ERROR_PIPE_CONNECTED) {
        ready = true;
      } else if (code == ERROR_IO_PENDING) {
        HANDLE waits[2] = {connected.Get(), stop_.Get()};
        DWORD woken = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        if (woken != WAIT_OBJECT_0) CancelIoEx(pipe_.Get(), &overlapped);
        DWORD ignored = 0;
        ready = GetOverlappedResult(pipe_.Get(), &overlapped, &ignored, TRUE) != FALSE;
        if (woken != WAIT_OBJECT_0) return;
      } else if (code != ERROR_NO_DATA) {
        // Not a client that came and went: do not spin on a failing pipe.
        if (WaitForSingleObject(stop_.Get(), 100) == WAIT_OBJECT_0) return;
      }
      if (WaitForSingleObject(stop_.Get(), 0) == WAIT_OBJECT_0) return;
      if (ready) serve();
      DisconnectNamedPipe(pipe_.Get());
    }
  }

  void serve() {
    ULONG peer = 0;
    if (!GetNamedPipeClientProcessId(pipe_.Get(), &peer)) return;
    auto same_user = windows::ProcessOfCurrentUser(peer);
    if (!same_user || !*same_user) return;
    const ULONGLONG until = GetTickCount64() + kServeTimeoutSeconds * 1000ULL;
    auto line = ReadLine(pipe_.Get(), until, stop_.Get());
    if (!line) return;
    if (WriteAll(pipe_.Get(), activation::Answer(*line, handler_), until, stop_.Get()) !=
        ERROR_SUCCESS) {
      return;
    }
    // Disconnecting drops what the asking side has not read yet: wait for it to close.
    char ignored = 0;
    DWORD got = 0;
    (void)Transfer(pipe_.Get(), false, &ignored, 1, &got, until, stop_.Get());
  }

  windows::Handle pipe_;
  windows::Handle stop_;  // signalled when the listener goes
  ActivationHandler handler_;
  std::jthread thread_;
};

}  // namespace

base::Result<std::unique_ptr<ActivationListener>> ActivationListener::Start(
    const std::string& path, ActivationHandler handler) {
  const std::string context = "listen at " + path;
  auto name = PipeName(path);
  if (!name) return base::Fail(base::Error::Wrap(name.error(), context));
  auto security = windows::OwnerOnlySecurity::Make();
  if (!security) return base::Fail(base::Error::Wrap(security.error(), context));
  // The first instance only: a pipe of this name made by anyone else makes this fail instead
  // of sharing the name. One instance: requests are served one after the other.
  windows::Handle pipe(CreateNamedPipeW(
      name->c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
      static_cast<DWORD>(kMaxLine), static_cast<DWORD>(kMaxLine), 0, security->Get()));
  if (!pipe.Valid()) return windows::FailSystem(context, GetLastError());
  windows::Handle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!stop.Valid()) return windows::FailSystem(context, GetLastError());
  return std::unique_ptr<ActivationListener>(
      new PipeListener(std::move(pipe), std::move(stop), std::move(handler)));
}

base::Status RequestActivation(const std::string& path, const std::string& startup_id) {
  auto name = PipeName(path);
  if (!name) return base::Fail(base::Error::Wrap(name.error(), "connect to the running copy"));
  const ULONGLONG until = GetTickCount64() + kAskTimeoutSeconds * 1000ULL;
  windows::Handle pipe;
  for (;;) {
    pipe = windows::Handle(CreateFileW(
        name->c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
        FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (pipe.Valid()) break;
    DWORD code = GetLastError();
    // Busy with another start's request: wait for the pipe's turn.
    if (code != ERROR_PIPE_BUSY || MillisecondsLeft(until) == 0 ||
        (!WaitNamedPipeW(name->c_str(), MillisecondsLeft(until)) &&
         GetLastError() != ERROR_FILE_NOT_FOUND)) {
      return windows::FailSystem("connect to the running copy", code);
    }
  }
  ULONG server = 0;
  if (!GetNamedPipeServerProcessId(pipe.Get(), &server)) {
    return windows::FailSystem("connect to the running copy", GetLastError());
  }
  auto same_user = windows::ProcessOfCurrentUser(server);
  if (!same_user) {
    return base::Fail(base::Error::Wrap(same_user.error(), "connect to the running copy"));
  }
  if (!*same_user) return base::Fail("connect to the running copy: it runs as another user");
  if (DWORD code = WriteAll(pipe.Get(), activation::RequestLine(startup_id) + "\n", until, nullptr);
      code != ERROR_SUCCESS) {
    return windows::FailSystem("ask the running copy", code);
  }
  auto answer = ReadLine(pipe.Get(), until, nullptr);
  if (!answer) {
    return base::Fail(base::Error::Wrap(answer.error(), "no answer from the running copy"));
  }
  if (*answer != "ok") return base::Fail("the running copy answered: " + *answer);
  return base::Ok();
}

}  // namespace tarnwell::platform
