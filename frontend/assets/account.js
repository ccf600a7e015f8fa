// The account part of the stand-in page: sign in (SMS code after a captcha, password,
// password recovery), finish a password step, show who is signed in and the credential
// notice, keep the session renewed and sign out.
//
// Input is checked here first, so a form that is plainly wrong sends nothing to the core;
// the core and the service check again. Secrets typed into the forms are never shown,
// logged or kept after the request.
import { onSessionEnd, sessionBegan, sessionEnded } from './session.js';

const $ = (id) => document.getElementById(id);

const PHONE = /^[0-9]{11}$/;
const CODE = /^[0-9]{4,8}$/;
const MAX_PASSWORD = 64;
const MAX_CAPTCHA = 8;
// The core's own limits on the compact JSON of a request body, in bytes.
const MAX_SIGN_IN_BODY = 4096;
const MAX_CODE_BODY = 16384;
const RENEW_EVERY_MS = 120_000;

const bytes = (value) => new TextEncoder().encode(JSON.stringify(value)).length;
const isSignInRequired = (error) => typeof error === 'string' && error.startsWith('AUTH_REQUIRED: ');

class InputError extends Error {}

function field(form, name) {
  return form.elements.namedItem(name);
}

function say(container, text, isError = true) {
  const message = container.querySelector('.message');
  message.textContent = text ?? '';
  message.classList.toggle('error', Boolean(text) && isError);
}

function phoneOf(form) {
  const phone = field(form, 'phone').value.trim();
  if (!PHONE.test(phone)) throw new InputError('请输入正确的手机号');
  return phone;
}

function passwordOf(form, name = 'password') {
  const password = field(form, name).value;
  if (password === '') throw new InputError('请输入密码');
  if (password.length > MAX_PASSWORD) throw new InputError(`密码不能超过${MAX_PASSWORD}个字符`);
  return password;
}

function codeOf(form) {
  const code = field(form, 'code').value.trim();
  if (code === '') throw new InputError('请输入短信验证码');
  if (!CODE.test(code)) throw new InputError('短信验证码应为4到8位数字');
  return code;
}

function signInBody(body) {
  if (bytes(body) > MAX_SIGN_IN_BODY) throw new InputError('登录信息过长');
  return body;
}

export function setUpAccount({ call, onSignedIn, onSignedOut }) {
  const views = { out: $('signed-out'), step: $('password-step'), in: $('signed-in') };
  let accessId = null;
  let renewTimer = null;
  // The captcha each code form was given, until it is used.
  const challenges = new Map();

  function showWarning(text) {
    $('account-warning').textContent = text ?? '';
    $('account-warning').hidden = !text;
  }

  function showView(name) {
    for (const [key, element] of Object.entries(views)) element.hidden = key !== name;
  }

  // Who was signed in stays in no hidden element either.
  onSessionEnd(() => {
    $('user-name').textContent = '';
    $('user-phone').textContent = '';
  });

  function showTab(id) {
    for (const tab of document.querySelectorAll('#signed-out [data-tab]')) {
      const selected = tab.dataset.tab === id;
      tab.setAttribute('aria-selected', String(selected));
      $(tab.dataset.tab).hidden = !selected;
    }
  }

  function clearSecrets() {
    for (const input of document.querySelectorAll('#account input[type=password], #account input[name=code]')) {
      input.value = '';
    }
  }

  // Every way out of a session ends here (or at a password step): the page's views forget
  // the account before the sign-in screen shows.
  function signedOut(message, isError = true) {
    accessId = null;
    clearInterval(renewTimer);
    renewTimer = null;
    sessionEnded();
    showView('out');
    const visible = [...document.querySelectorAll('#signed-out form')].find((form) => !form.hidden);
    if (visible) say(visible, message ?? '', isError);
    onSignedOut();
  }

  // What the core answered for auth_status or auth_login.
  function showStatus(status) {
    showWarning(status.warning);
    clearSecrets();
    if (typeof status.accessId === 'string') {
      accessId = status.accessId;
      sessionBegan();
      const user = status.user ?? {};
      $('user-name').textContent = user.nickname || user.id || '';
      $('user-phone').textContent = user.phone ?? '';
      $('api-origin').textContent = status.apiOrigin;
      say(views.in, '');
      showView('in');
      clearInterval(renewTimer);
      renewTimer = setInterval(renew, RENEW_EVERY_MS);
      onSignedIn(accessId);
    } else if (status.passwordAction != null) {
      const action = status.passwordAction;
      views.step.querySelector('.step-text').textContent =
        typeof action === 'object' && typeof action.message === 'string' ? action.message : '请先设置登录密码';
      say(views.step, '');
      sessionEnded();
      showView('step');
      onSignedOut();
    } else {
      signedOut();
    }
  }

  async function renew() {
    const renewing = accessId;
    if (renewing === null) return;
    const answer = await call('auth_renew_access', { accessId: renewing });
    // Only the session it was asked for: the user may have signed out and in meanwhile.
    if (!answer.ok && isSignInRequired(answer.value) && renewing === accessId) signedOut('登录已失效，请重新登录');
  }

  // Runs one step of a form: input errors and the core's refusals end up in its message line.
  async function step(form, work) {
    const buttons = form.querySelectorAll('button');
    try {
      for (const button of buttons) button.disabled = true;
      say(form, '');
      await work();
    } catch (error) {
      say(form, error instanceof InputError ? error.message : String(error));
    } finally {
      for (const button of buttons) button.disabled = false;
    }
  }

  async function invoke(command, args) {
    const answer = await call(command, args);
    if (!answer.ok) throw answer.value;
    return answer.value;
  }

  async function signIn(form, action, body) {
    const remember = field(form, 'remember')?.checked ?? true;
    const status = await invoke('auth_login', { action, body: signInBody(body), remember });
    showStatus(status);
    if (status.accessId == null && status.passwordAction == null) throw new InputError('登录未完成，请重试');
  }

  function askChallenge(form) {
    return step(form, async () => {
      const phone = phoneOf(form);
      const reply = await invoke('auth_challenge', { phone, purpose: form.dataset.purpose });
      const data = reply?.data ?? {};
      if (typeof data.challengeId !== 'string') throw new InputError('图形验证获取失败，请重试');
      challenges.set(form, { phone, challengeId: data.challengeId });
      form.querySelector('.captcha-question').textContent = data.question ?? '';
      field(form, 'captcha').value = '';
      form.querySelector('.captcha').hidden = false;
      field(form, 'captcha').focus();
    });
  }

  function sendCode(form) {
    return step(form, async () => {
      const phone = phoneOf(form);
      const challenge = challenges.get(form);
      if (!challenge || challenge.phone !== phone) throw new InputError('请先获取图形验证');
      const captcha = field(form, 'captcha').value.trim();
      if (captcha === '') throw new InputError('请输入图形验证答案');
      if (captcha.length > MAX_CAPTCHA) throw new InputError('图形验证答案过长');
      const body = { phone, purpose: form.dataset.purpose, challengeId: challenge.challengeId, captcha };
      if (bytes(body) > MAX_CODE_BODY) throw new InputError('验证信息过长');
      // A captcha answers once, right or wrong.
      challenges.delete(form);
      form.querySelector('.captcha').hidden = true;
      await invoke('auth_send_code', { body });
      say(form, '短信验证码已发送', false);
      field(form, 'code').focus();
    });
  }

  for (const form of document.querySelectorAll('#signed-out form[data-purpose]')) {
    form.querySelector('[data-step=challenge]').addEventListener('click', () => askChallenge(form));
    form.querySelector('[data-step=send-code]').addEventListener('click', () => sendCode(form));
  }

  $('code-form').addEventListener('submit', (event) => {
    event.preventDefault();
    const form = event.currentTarget;
    step(form, () => signIn(form, 'sms', { phone: phoneOf(form), code: codeOf(form) }));
  });

  $('password-form').addEventListener('submit', (event) => {
    event.preventDefault();
    const form = event.currentTarget;
    step(form, () => signIn(form, 'password', { phone: phoneOf(form), password: passwordOf(form) }));
  });

  $('recover-form').addEventListener('submit', (event) => {
    event.preventDefault();
    const form = event.currentTarget;
    step(form, () =>
      signIn(form, 'recover', { phone: phoneOf(form), code: codeOf(form), password: passwordOf(form) }));
  });

  views.step.addEventListener('submit', (event) => {
    event.preventDefault();
    const form = event.currentTarget;
    step(form, async () => {
      const password = passwordOf(form);
      if (field(form, 'confirm').value !== password) throw new InputError('两次输入的密码不一致');
      await signIn(form, 'complete', { password });
    });
  });

  // Leaving the password step also drops the half-finished session it holds.
  views.step.querySelector('[data-step=abandon]').addEventListener('click', () =>
    step(views.step, async () => {
      await call('auth_logout', {});
      signedOut();
    }));

  $('sign-out').addEventListener('click', () =>
    step(views.in, async () => {
      const answer = await call('auth_logout', {});
      showWarning(null);
      // Signed out whatever the answer; a credential left behind is worth telling.
      if (answer.ok) {
        signedOut('已退出登录', false);
      } else {
        signedOut(answer.value);
      }
    }));

  for (const tab of document.querySelectorAll('#signed-out [data-tab]')) {
    tab.addEventListener('click', () => showTab(tab.dataset.tab));
  }
  showTab('code-form');

  return {
    // Restores the remembered session, if any, and shows the matching view.
    async start() {
      const answer = await call('auth_status', {});
      if (answer.ok) {
        showStatus(answer.value);
      } else {
        signedOut(answer.value);
      }
    },
    // Another part of the page was refused with this session's accessId.
    signInAgain(refusedId) {
      if (accessId !== null && refusedId === accessId) signedOut('登录已失效，请重新登录');
    },
  };
}
