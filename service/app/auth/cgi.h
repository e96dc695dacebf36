// The CGI dialect of the authentication actions: appliances without the JSON API log a user in
// through CGI pages whose meaning lies in the reply headers. Internal to the auth component.
#pragma once

#include "service/app/auth/auth.h"
#include "service/app/auth/context.h"
#include "service/app/request/request.h"

namespace auth {

// Turns the headers of a login page's 200 reply into the Data the JSON API would have sent: status
// word, message token, message and RSA state. Updates the remembered one-time-password methods when
// the reply demands a one-time password.
Data handleLogonHttpRespCGI(const request::HeaderList& headers);
Data handleLogonHttpRespCGI(const request::Response& response);

// The one-time-password methods the last demand of this process named (all 0 before any).
OtpMethods rememberedOtpMethods();

// The CGI handlers.
void addCgiHandlers(HandlerTable& table);

namespace detail {
// Forgets the remembered methods; for tests that need a process with no demand seen yet.
void forgetOtpMethodsForTest();
}  // namespace detail

}  // namespace auth
