/*
 * Implements the sign-in commands. Each one checks its arguments and the shared AuthState on the
 * calling thread, so a bad argument fails before any task starts. It then runs the service work as
 * a single blocking-pool task, waits for it, and answers either the task's value or null for
 * Status outcomes. auth_logout first runs the session-end steps at once. auth_open_page uses no
 * pool and only opens a browser address.
 */
#include "auth/commands.hpp"

#include <memory>
#include <utility>

#include "auth/renew_access.hpp"
#include "auth/service_url.hpp"
#include "auth/session_check.hpp"
#include "auth/session_end.hpp"
#include "auth/sign_in.hpp"
#include "auth/sign_in_code.hpp"
#include "auth/sign_out.hpp"
#include "common/completion.hpp"

namespace quarvel {
namespace {

// Runs the body as one task of the blocking pool and waits for its result here.
template <class F>
BlockingResult<F> on_blocking_pool(F body) {
  // wait blocks this thread until the task finishes, and the result is moved out of the handle.
  auto done = spawn_blocking(std::move(body));
  return std::move(done->wait());
}

template <class T>
Result<Answer> answer(Result<T> outcome) {
  if (!outcome) return fail(std::move(outcome.error()));
  return Answer(std::move(*outcome));
}

// A successful Status answers JSON null, and a failed one answers its error.
Result<Answer> null_answer(const Status& outcome) {
  if (!outcome) return fail(outcome.error());
  return Answer(Json(nullptr));
}

}  // namespace

Result<Answer> auth_status(const CommandCall& call) {
  auto auth = call.state<AuthState>();
  if (!auth) return fail(auth.error());
  return answer(on_blocking_pool(
      [auth = *auth, timing = timing_lines_from_environment()] { return check_session(*auth, timing); }));
}

Result<Answer> auth_renew_access(const CommandCall& call) {
  auto access_id = call.args().text("accessId");
  if (!access_id) return fail(access_id.error());
  auto auth = call.state<AuthState>();
  if (!auth) return fail(auth.error());
  return null_answer(
      on_blocking_pool([auth = *auth, access_id = std::move(*access_id)] { return renew_access(*auth, access_id); }));
}

Result<Answer> auth_login(const CommandCall& call) {
  auto action = call.args().text("action");
  if (!action) return fail(action.error());
  auto body = call.args().value("body");
  if (!body) return fail(body.error());
  auto remember = call.args().boolean("remember");
  if (!remember) return fail(remember.error());
  auto auth = call.state<AuthState>();
  if (!auth) return fail(auth.error());
  return answer(on_blocking_pool([auth = *auth, action = std::move(*action), body = std::move(*body),
                                  remember = *remember] { return sign_in(*auth, action, body, remember); }));
}

Result<Answer> auth_logout(const CommandCall& call) {
  auto auth = call.state<AuthState>();
  if (!auth) return fail(auth.error());
  auto end_steps = call.state<SessionEndSteps>();
  if (!end_steps) return fail(end_steps.error());
  // At once, before the slow part: the session ends here, and the generation it advances
  // refuses any sign-in reply still on its way.
  if ((*end_steps)->run != nullptr) (*end_steps)->run(call.app());
  return null_answer(on_blocking_pool([auth = *auth] { return sign_out(*auth); }));
}

Result<Answer> auth_challenge(const CommandCall& call) {
  auto phone = call.args().text("phone");
  if (!phone) return fail(phone.error());
  auto purpose = call.args().text("purpose");
  if (!purpose) return fail(purpose.error());
  auto auth = call.state<AuthState>();
  if (!auth) return fail(auth.error());
  return answer(on_blocking_pool([auth = *auth, phone = std::move(*phone), purpose = std::move(*purpose)] {
    return request_challenge(*auth, phone, purpose);
  }));
}

Result<Answer> auth_send_code(const CommandCall& call) {
  auto body = call.args().value("body");
  if (!body) return fail(body.error());
  auto auth = call.state<AuthState>();
  if (!auth) return fail(auth.error());
  return null_answer(on_blocking_pool([auth = *auth, body = std::move(*body)] { return send_sign_in_code(*auth, body); }));
}

Result<Answer> auth_open_page(const CommandCall& call) {
  auto page = call.args().text("page");
  if (!page) return fail(page.error());
  // Only the two page names pass; any other fails before the web origin is looked up.
  if (*page != "terms" && *page != "privacy") return fail("不支持的页面");
  auto origin = web_origin();
  if (!origin) return fail(origin.error());
  auto address = origin->join(*page);
  if (!address) return fail(address.error());
  return null_answer(call.app().opener().open_url(address->text()));
}

}  // namespace quarvel
