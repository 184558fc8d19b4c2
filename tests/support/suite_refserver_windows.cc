// The server the runner started on the Linux side: its address and arguments come through the
// environment; control calls go out with libcurl over Winsock to 127.0.0.1.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/suite_refserver.h"

namespace tarnwell::testing {
namespace {

// An unset variable and an empty one look the same to the caller.
std::string Environment(const char* name) {
  const char* value = std::getenv(name);  // ASCII: an address and arguments
  return value ? value : "";
}

// Joins with single spaces, so {"--a", "b"} gives "--a b". The constructor compares this text with
// the runner's exactly: order and spacing both count.
std::string Joined(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& arg : args) text += (text.empty() ? "" : " ") + arg;
  return text;
}

// libcurl may deliver one body in several pieces, hence the append. Returning a number other than
// the bytes received would make it abort the transfer.
size_t Collect(char* data, size_t size, size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

}  // namespace

struct SuiteRefServer::State {
  std::string url;
};

SuiteRefServer::SuiteRefServer(const std::string&, const std::vector<std::string>& args)
    : state_(new State) {
  const std::string url = Environment("TARNWELL_REFSERVER_URL");
  const std::string used = Environment("TARNWELL_REFSERVER_ARGS");
  // In both refusing branches the state's address stays empty, which is how a suite learns that
  // there is no server to use.
  if (url.empty()) {
    std::fprintf(stderr, "no TARNWELL_REFSERVER_URL: run through tests/support/with_refserver\n");
  } else if (used != Joined(args)) {
    std::fprintf(stderr, "the runner's server has arguments \"%s\", the suite needs \"%s\"\n",
                 used.c_str(), Joined(args).c_str());
  } else {
    state_->url = url;
  }
}

SuiteRefServer::~SuiteRefServer() = default;

const std::string& SuiteRefServer::URL() const { return state_->url; }

nlohmann::json SuiteRefServer::Control(const std::string& method, const std::string& path,
                                       const nlohmann::json& body) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    ADD_FAILURE() << method << " " << path << ": no curl handle";
    return nullptr;
  }
  const std::string url = state_->url + path;
  const std::string sent = body.dump();
  std::string answer;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // The star turns proxies off for every host, so a proxy set in the environment cannot catch the
  // loopback call.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  if (method == "DELETE") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "DELETE");
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // Setting the fields also makes the request a POST. libcurl keeps the pointer without copying,
    // so the text must live until the transfer is over.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, sent.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  const CURLcode done = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // The list may be freed only now, since the transfer reads it; for DELETE it was built but not
  // attached.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (done != CURLE_OK || status >= 300) {
    ADD_FAILURE() << method << " " << path << ": "
                  << (done != CURLE_OK ? std::string("no answer (") + curl_easy_strerror(done) + ")"
                                       : "HTTP " + std::to_string(status) + ": " + answer);
    return nullptr;
  }
  // With exceptions off, a body that is not JSON gives a discarded value, which is no object and
  // is returned as it is.
  auto parsed = nlohmann::json::parse(answer, nullptr, false);
  return parsed.is_object() && parsed.contains("data") ? parsed["data"] : parsed;
}

}  // namespace tarnwell::testing
