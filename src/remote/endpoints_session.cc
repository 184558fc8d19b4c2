// Sign-in, registration, refresh, sign-out and passwords.
#include "remote/client.h"

namespace tarnwell::remote {

base::Result<Session> Client::Login(const base::Context& ctx, const std::string& email,
                                    const std::string& password,
                                    const std::string& client_instance_id,
                                    const std::string& device_name) {
  // The client describes itself under "device": platform and version are constants of the program,
  // while the instance id and name come from the caller.
  Json body = {{"email", email},
               {"password", password},
               {"device",
                {{"platform", kClientPlatform},
                 {"app_version", kClientVersion},
                 {"client_instance_id", client_instance_id},
                 {"name", device_name}}}};
  return Data<Session>(ctx, *this, "POST", "/api/v1/auth/login", {}, &body, false);
}

base::Status Client::Register(const base::Context& ctx, const std::string& email,
                              const std::string& password) {
  Json body = {{"email", email}, {"password", password}};
  // With no target, a success answer is judged by its status alone and its body is drained. The
  // last argument is `authenticated`: no session exists yet at this point.
  return JSON(ctx, "POST", "/api/v1/auth/register", &body, nullptr, {}, false);
}

// The refresh token travels in the JSON body, and the answer is a complete Session just as after
// Login.
base::Result<Session> Client::Refresh(const base::Context& ctx, const std::string& refresh_token) {
  Json body = {{"refresh_token", refresh_token}};
  return Data<Session>(ctx, *this, "POST", "/api/v1/auth/refresh", {}, &body, false);
}

base::Status Client::Logout(const base::Context& ctx) {
  // Sent while the session is held for sign-out: a refused token ends it all the same.
  return exchangeJSON(ctx, "POST", "/api/v1/auth/logout", std::nullopt, nullptr, {}, true, nullptr,
                      false);
}

base::Status Client::ChangePassword(const base::Context& ctx, const std::string& current_password,
                                    const std::string& new_password) {
  Json body = {{"current_password", current_password}, {"new_password", new_password}};
  // Goes out as an authenticated request, and the current password is sent along with the new one.
  return JSON(ctx, "PUT", "/api/v1/auth/password", &body, nullptr, {}, true);
}

// The setup token in the body takes the place of a session, so the request is sent
// unauthenticated.
base::Status Client::CompletePasswordSetup(const base::Context& ctx, const std::string& token,
                                           const std::string& password) {
  Json body = {{"token", token}, {"password", password}};
  return JSON(ctx, "POST", "/api/v1/auth/password-setup", &body, nullptr, {}, false);
}

}  // namespace tarnwell::remote
