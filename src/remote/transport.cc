/*
 * Runs an HTTP exchange over libcurl on the caller's own thread and hands back the final headers
 * first, then the body on demand. Start takes a handle pair from the Transport's pool, configures
 * it and drives curl until the headers are in; Read drives it further only when the buffer is
 * empty. The curl callbacks run inside those calls and pass data and state on through plain
 * members of Transfer. The pool and the shared DNS and TLS data serve several threads, so they sit
 * behind mutexes. Start must have succeeded before Read or ContentLength, which use the pair it
 * acquired.
 */
#include "remote/transport.h"

#include <algorithm>
#include <cstring>
#include <functional>

namespace tarnwell::remote {

namespace {

// A reader that falls behind pauses the transfer once this much body is waiting.
constexpr size_t kPauseThreshold = 1 << 20;
constexpr size_t kIdleHandlePairs = 8;
// Poll interval while the response-header limit may still have to start counting.
constexpr int kHeaderWatchPollMs = 50;
constexpr int kMaxPollMs = 1000;

std::once_flag curl_init_once;

// Threads that arrive together wait here until the first has finished curl's global setup.
// HandlePair and Transport both call this, so neither depends on the other being built first.
void initCurlOnce() {
  std::call_once(curl_init_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The cast cuts off fractions, so one is added: with 12.7 ms left the result is 13, and the poll
// ends just after the deadline instead of just before it. A deadline long past gives 0, and 5 s
// left gives 1000.
int millisUntil(std::chrono::steady_clock::time_point when) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      when - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count() + 1, 0, kMaxPollMs));
}

}  // namespace

HandlePair::HandlePair() {
  initCurlOnce();
  easy = curl_easy_init();
  multi = curl_multi_init();
}

HandlePair::~HandlePair() {
  if (multi != nullptr) curl_multi_cleanup(multi);
  if (easy != nullptr) curl_easy_cleanup(easy);
}

Transport::Transport(const ClientOptions& options) : options_(options) {
  initCurlOnce();
  share_ = curl_share_init();
  curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Transport::lockShare);
  curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Transport::unlockShare);
  curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

Transport::~Transport() {
  idle_.clear();  // handles refer to the share object
  curl_share_cleanup(share_);
}

// There is one mutex for each kind of shared data, so DNS work does not wait for TLS session
// updates. The access mode is ignored: readers lock exclusively too, which is stricter than curl
// requires.
void Transport::lockShare(CURL*, curl_lock_data data, curl_lock_access, void* self) {
  static_cast<Transport*>(self)->share_mu_[data].lock();
}

void Transport::unlockShare(CURL*, curl_lock_data data, void* self) {
  static_cast<Transport*>(self)->share_mu_[data].unlock();
}

// Takes the pair released last, whose connections have had the least time to be closed by the
// server. A new pair is built after the lock is dropped.
std::unique_ptr<HandlePair> Transport::Acquire() {
  {
    std::lock_guard lock(pool_mu_);
    if (!idle_.empty()) {
      auto pair = std::move(idle_.back());
      idle_.pop_back();
      return pair;
    }
  }
  return std::make_unique<HandlePair>();
}

void Transport::Release(std::unique_ptr<HandlePair> pair) {
  // Declared outside the locked scope, so a ninth pair is destroyed after the mutex is released
  // and closing its connections does not hold up other threads.
  std::unique_ptr<HandlePair> surplus;
  {
    std::lock_guard lock(pool_mu_);
    if (idle_.size() < kIdleHandlePairs) {
      idle_.push_back(std::move(pair));
    } else {
      surplus = std::move(pair);
    }
  }
}

Transfer::Transfer(std::shared_ptr<Transport> transport, const base::Context& ctx)
    : transport_(std::move(transport)), ctx_(ctx) {}

Transfer::~Transfer() {
  // This object was given the multi handle, so it has to go before the pair returns to the pool
  // and serves another transfer.
  wake_on_stop_.reset();
  if (pair_ != nullptr) {
    // Removing an unfinished transfer closes its connection; a finished one stays pooled.
    if (attached_) curl_multi_remove_handle(pair_->multi, pair_->easy);
    // The reset makes curl forget its pointers to this object, its error buffer and its header
    // list before these are freed. Live connections survive it.
    curl_easy_reset(pair_->easy);
    transport_->Release(std::move(pair_));
  }
  curl_slist_free_all(header_list_);
}

base::Status Transfer::configure(const OutgoingRequest& request) {
  CURL* easy = pair_->easy;
  curl_easy_reset(easy);
  curl_easy_setopt(easy, CURLOPT_SHARE, transport_->Share());
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // Plain HTTP only ever goes to this machine's loopback address: straight there, never to a
  // proxy of the environment, which would see passwords and tokens in the clear. HTTPS keeps
  // the environment's proxy, as a tunnel.
  if (request.url.starts_with("http://")) curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);  // the path travels as the endpoint built it
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer_);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::onWrite);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);

  bool has_content_type = false;
  for (const std::string& line : request.header_lines) {
    header_list_ = curl_slist_append(header_list_, line.c_str());
    if (CanonicalHeaderKey(line.substr(0, line.find_first_of(":;"))) == "Content-Type") {
      has_content_type = true;
    }
  }
  // No "Expect: 100-continue" round trip, and no form content type of curl's own.
  header_list_ = curl_slist_append(header_list_, "Expect:");
  if (!has_content_type) header_list_ = curl_slist_append(header_list_, "Content-Type:");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list_);

  const std::string& method = request.method;
  const bool sends_body =
      request.body != nullptr || method == "POST" || method == "PUT" || method == "PATCH";
  if (!sends_body) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    if (method != "GET") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    return base::Ok();
  }
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  // Only the method's name is replaced; curl still runs the exchange as a POST, so PUT and PATCH
  // share the body handling below.
  if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (request.body == nullptr) {
    // An empty body with "Content-Length: 0", as servers expect for these methods.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
    return base::Ok();
  }
  curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Transfer::onRead);
  curl_easy_setopt(easy, CURLOPT_READDATA, this);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                   static_cast<curl_off_t>(request.declared_length));
  return base::Ok();
}

base::Status Transfer::Start(OutgoingRequest request) {
  TW_TRY(ctx_.Err());
  pair_ = transport_->Acquire();
  if (pair_->easy == nullptr || pair_->multi == nullptr) {
    return base::Fail("cannot create HTTP handle");
  }
  // The body may be moved out only afterwards, because configure looks at request.body to choose
  // how to send. curl copies the URL, and the header list is a member, so nothing in curl refers
  // to `request` once Start returns.
  TW_TRY(configure(request));
  upload_ = std::move(request.body);
  upload_length_ = request.declared_length;
  CURLMcode added = curl_multi_add_handle(pair_->multi, pair_->easy);
  if (added != CURLM_OK) return base::Fail(curl_multi_strerror(added));
  attached_ = true;
  wake_on_stop_.emplace(ctx_.Token(), pair_->multi);

  TW_TRY(driveUntil([this] { return headers_done_; }));
  // driveUntil also returns Ok when the transfer has ended, so the headers must be checked for
  // again here.
  if (!headers_done_) {
    if (result_ != CURLE_OK) return base::Fail(transferError());
    return base::Fail("server closed the connection without a response");
  }
  return base::Ok();
}

template <typename Ready>
base::Status Transfer::driveUntil(Ready ready) {
  while (!ready() && !done_) {
    TW_TRY(ctx_.Err());
    TW_TRY(checkHeaderWait());
    int running = 0;
    CURLMcode mc = curl_multi_perform(pair_->multi, &running);
    if (mc != CURLM_OK) return base::Fail(curl_multi_strerror(mc));
    int queued = 0;
    // The multi handle drives just this one easy handle, so a DONE message can only concern this
    // transfer.
    while (CURLMsg* msg = curl_multi_info_read(pair_->multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        done_ = true;
        result_ = msg->data.result;
      }
    }
    // The callbacks may have met the condition during perform; polling now could sleep while data
    // is already waiting.
    if (ready() || done_) break;
    int timeout_ms = std::min(kMaxPollMs, StopWake::MaxWaitMs());
    if (!headers_done_) {
      timeout_ms = std::min(timeout_ms,
                            header_deadline_ ? millisUntil(*header_deadline_) : kHeaderWatchPollMs);
    }
    if (ctx_.Deadline()) timeout_ms = std::min(timeout_ms, millisUntil(*ctx_.Deadline()));
    mc = curl_multi_poll(pair_->multi, nullptr, 0, timeout_ms, nullptr);
    if (mc != CURLM_OK) return base::Fail(curl_multi_strerror(mc));
  }
  return base::Ok();
}

// The wait for headers counts from the moment the whole request has been handed over.
base::Status Transfer::checkHeaderWait() {
  if (headers_done_) return base::Ok();
  auto now = std::chrono::steady_clock::now();
  if (header_deadline_) {
    if (now >= *header_deadline_) return base::Fail("timeout awaiting response headers");
    return base::Ok();
  }
  curl_off_t pretransfer = 0;
  curl_easy_getinfo(pair_->easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  // Zero means curl is still resolving, connecting or negotiating TLS, and that time does not
  // count.
  if (pretransfer <= 0) return base::Ok();
  // Without a body the request counts as sent once the connection is ready. With a declared
  // length, curl's upload counter must reach it; with a chunked body, the source must have
  // reported its end.
  bool sent = upload_ == nullptr;
  if (!sent && upload_length_ >= 0) {
    curl_off_t uploaded = 0;
    curl_easy_getinfo(pair_->easy, CURLINFO_SIZE_UPLOAD_T, &uploaded);
    sent = uploaded >= upload_length_;
  } else if (!sent) {
    sent = upload_eof_;
  }
  if (sent) header_deadline_ = now + transport_->Options().response_header_timeout;
  return base::Ok();
}

base::Error Transfer::transferError() const {
  // curl itself would report only that a callback aborted; the stored error says why. The test on
  // result_ keeps it from hiding an unrelated failure.
  if (upload_error_ && (result_ == CURLE_ABORTED_BY_CALLBACK || result_ == CURLE_READ_ERROR)) {
    return *upload_error_;
  }
  if (error_buffer_[0] != '\0') return base::Error::New(error_buffer_);
  return base::Error::New(curl_easy_strerror(result_));
}

int64_t Transfer::ContentLength() const {
  curl_off_t length = -1;
  if (curl_easy_getinfo(pair_->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) {
    return -1;
  }
  return length;
}

// For a nonzero size, 0 means the end of the body. Buffered bytes go out before an error: if the
// connection breaks with 500 bytes waiting, the caller gets those first and the error on a later
// call.
base::Result<size_t> Transfer::Read(char* buffer, size_t size) {
  if (size == 0) return 0;
  if (buffered() == 0 && !done_) {
    if (paused_) {
      // Cleared before the call because curl may deliver held data from inside curl_easy_pause,
      // and onWrite may pause again. Clearing it afterwards would lose that second pause and leave
      // the transfer stuck.
      paused_ = false;
      curl_easy_pause(pair_->easy, CURLPAUSE_CONT);
    }
    TW_TRY(driveUntil([this] { return buffered() > 0; }));
  }
  if (buffered() > 0) {
    size_t n = std::min(size, buffered());
    std::memcpy(buffer, body_.data() + body_pos_, n);
    body_pos_ += n;
    if (body_pos_ == body_.size()) {
      body_.clear();
      body_pos_ = 0;
    }
    return n;
  }
  if (result_ != CURLE_OK) return base::Fail(transferError());
  return 0;
}

size_t Transfer::onHeader(char* data, size_t size, size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  std::string_view line(data, size * count);
  // A status line starts a new response, so headers of an earlier 103 are dropped. In "HTTP/1.1
  // 200 OK" the first space is at index 8 and the three characters after it give 200.
  if (line.starts_with("HTTP/")) {
    t->headers_.clear();
    size_t space = line.find(' ');
    t->status_ = space == std::string_view::npos
                     ? 0
                     : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
    return size * count;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) {
    if (t->status_ >= 200) t->headers_done_ = true;  // 1xx answers are followed by the real one
    return size * count;
  }
  if (t->headers_done_) return size * count;  // trailers
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return size * count;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t->headers_[CanonicalHeaderKey(line.substr(0, colon))].emplace_back(value);
  return size * count;
}

size_t Transfer::onWrite(char* data, size_t size, size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  // Tested before appending, so the buffer may pass the threshold by one chunk. A pause consumes
  // nothing: curl delivers the same bytes again after resuming.
  if (t->buffered() >= kPauseThreshold) {
    t->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  t->body_.append(data, size * count);
  return size * count;
}

size_t Transfer::onRead(char* data, size_t size, size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  size_t room = size * count;
  // The source is not asked for more than was declared. With a length of 100000 and room for
  // 65536, full reads take 65536 and then 34464 bytes, and the next call returns 0 without
  // touching the source.
  if (t->upload_length_ >= 0) {
    room = static_cast<size_t>(
        std::min<int64_t>(static_cast<int64_t>(room), t->upload_length_ - t->upload_sent_));
    if (room == 0) return 0;
  }
  auto n = t->upload_->Read(data, room);
  if (!n) {
    t->upload_error_ = n.error();
    return CURL_READFUNC_ABORT;
  }
  if (*n == 0) {
    if (t->upload_length_ >= 0 && t->upload_sent_ < t->upload_length_) {
      t->upload_error_ = base::Error::New("request body is shorter than its declared length");
      return CURL_READFUNC_ABORT;
    }
    // Reached only for chunked bodies, as a declared length ends at the room check above.
    // checkHeaderWait relies on this flag to start its timeout.
    t->upload_eof_ = true;
  }
  t->upload_sent_ += static_cast<int64_t>(*n);
  return *n;
}

}  // namespace tarnwell::remote
