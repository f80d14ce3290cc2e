#pragma once

namespace saldex::standin {

class ServiceStandin;

// The service's OAuth endpoints, "/token" and "/authorize", configured by fixture()["oauth"]:
//   "clientId", "clientSecret"      checked when set
//   "users": [{"username", "password"}]
//   "refreshTokens": {token: username}   refresh tokens valid from the start
//   "rememberIn": FILE              refresh tokens kept there across runs of the stand-in
//   "accessTokenLifetime" (seconds; null: no "expires_in"), "codeLifetime" (seconds)
//   "issueRefreshToken" (bool), "rotateRefreshTokens" (bool: a refresh answers a new token
//   and retires the old one; false: the answer carries no refresh token)
//   "rejectCredentialsScope" (bool): "invalid_scope" when accounting_core:credentials is asked
//   "errorMode": "" | "empty500" | "html502" | "errorWithToken"
//   "authorizeError": an error code that the authorize page redirects with at once
void addOauthSide(ServiceStandin& s);

}  // namespace saldex::standin
