// Accounts and sessions shared by sign-in, administration, test controls and demo mode.
#pragma once

#include <cstdint>
#include <string>

#include "db.h"
#include "http.h"
#include "hub.h"

namespace tarnwell::refserver {

std::string NormalizeEmail(const std::string& email);  // 400 INVALID_EMAIL when unusable
// Creates an account with its root directory. An empty password hash leaves the account
// without a password until a set-up token is redeemed. 409 EMAIL_TAKEN when taken.
std::string CreateUser(Tx& tx, Hub& hub, int64_t now, const std::string& email,
                       const std::string& password_hash, const std::string& role,
                       int64_t quota_bytes);
// A one-time password set-up token valid for 24 hours; returns {token, expires_at ms}.
std::pair<std::string, int64_t> IssueSetupToken(Tx& tx, const std::string& user_id, int64_t now);
// Revokes every session of a user, except `keep_session` when given.
void RevokeSessions(Tx& tx, const std::string& user_id, int64_t now,
                    const std::string& keep_session = "");
Json ManagedUserJson(Tx& tx, const std::string& user_id, int64_t now);
int64_t UsedBytes(Tx& tx, const std::string& user_id);
int64_t ReservedBytes(Tx& tx, const std::string& user_id);

}  // namespace tarnwell::refserver
