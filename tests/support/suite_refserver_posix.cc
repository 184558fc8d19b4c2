/*
 * Passes the suite's calls on to a RefServerProcess held in State, so the child starts in the
 * constructor and is stopped when the state goes.
 */
#include "support/refserver_process.h"
#include "support/suite_refserver.h"

namespace tarnwell::testing {

struct SuiteRefServer::State {
  RefServerProcess server;
};

SuiteRefServer::SuiteRefServer(const std::string& binary, const std::vector<std::string>& args)
    : state_(new State{RefServerProcess(binary, args)}) {}

// Defaulted here because unique_ptr needs the complete State to delete it.
SuiteRefServer::~SuiteRefServer() = default;

const std::string& SuiteRefServer::URL() const { return state_->server.URL(); }

nlohmann::json SuiteRefServer::Control(const std::string& method, const std::string& path,
                                       const nlohmann::json& body) {
  return state_->server.Control(method, path, body);
}

}  // namespace tarnwell::testing
