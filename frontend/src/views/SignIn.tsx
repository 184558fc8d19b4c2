import type { TargetedEvent } from "preact";
import type { AppModel, AppState } from "../model/app";

type Field = keyof Pick<
  AppState,
  | "server"
  | "email"
  | "password"
  | "deviceName"
  | "registerPassword"
  | "registerConfirm"
  | "setupToken"
  | "setupPassword"
  | "setupConfirm"
>;

interface Props {
  app: AppModel;
  state: AppState;
}

const TITLES = {
  login: ["欢迎回来", "连接你的私人文件空间"],
  register: ["创建普通账户", "注册后即可登录你的私人文件空间"],
  setup: ["设置初始密码", "使用管理员提供的一次性凭证设置永久密码"],
} as const;

export function SignIn({ app, state }: Props) {
  const { busy, mode } = state;
  const [title, subtitle] = TITLES[mode];

  const input = (
    label: string,
    field: Field,
    type: "text" | "email" | "password",
    autocomplete: string,
  ) => (
    <label class="field">
      <span>{label}</span>
      <input
        type={type as "text"}
        required
        autocomplete={autocomplete}
        value={state[field]}
        onInput={(e) =>
          app.set({ [field]: e.currentTarget.value } as Partial<AppState>)
        }
      />
    </label>
  );

  const submit =
    (action: () => Promise<void>) => (e: TargetedEvent<HTMLFormElement>) => {
      e.preventDefault();
      if (!busy) void action();
    };

  return (
    <div class="signin-page">
      <div class="signin-card">
        <div class="brand-mark large" aria-hidden="true">
          T
        </div>
        <div class="eyebrow">TARNWELL</div>
        <h1>{title}</h1>
        <p class="subtitle">{subtitle}</p>
        {state.signInNotice && (
          <div class="banner banner-notice" role="status">
            <span class="banner-text">{state.signInNotice}</span>
            <button
              type="button"
              class="link-button"
              disabled={busy}
              onClick={() => app.set({ signInNotice: "" })}
            >
              关闭
            </button>
          </div>
        )}

        {mode === "login" && (
          <form class="signin-form" onSubmit={submit(() => app.login())}>
            {input("服务器地址", "server", "text", "url")}
            {input("邮箱", "email", "email", "username")}
            {input("密码", "password", "password", "current-password")}
            {input("设备名称", "deviceName", "text", "off")}
            <button type="submit" class="primary wide" disabled={busy}>
              登录并连接
            </button>
            <div class="signin-links">
              <button
                type="button"
                class="link-button"
                disabled={busy}
                onClick={() => app.showMode("register")}
              >
                注册普通账户
              </button>
              <button
                type="button"
                class="link-button"
                disabled={busy}
                onClick={() => app.showMode("setup")}
              >
                使用一次性凭证设置密码
              </button>
            </div>
          </form>
        )}

        {mode === "register" && (
          <form class="signin-form" onSubmit={submit(() => app.register())}>
            {input("服务器地址", "server", "text", "url")}
            {input("邮箱", "email", "email", "username")}
            {input("密码", "registerPassword", "password", "new-password")}
            {input("确认密码", "registerConfirm", "password", "new-password")}
            <p class="hint">
              密码需 12～128 个字符、最多 512 字节，不能包含控制字符。
            </p>
            <button type="submit" class="primary wide" disabled={busy}>
              创建普通账户
            </button>
            <div class="signin-links">
              <button
                type="button"
                class="link-button"
                disabled={busy}
                onClick={() => app.showMode("login")}
              >
                返回登录
              </button>
            </div>
          </form>
        )}

        {mode === "setup" && (
          <form
            class="signin-form"
            onSubmit={submit(() => app.completeSetup())}
          >
            {input("服务器地址", "server", "text", "url")}
            {input("一次性设置凭证", "setupToken", "password", "one-time-code")}
            {input("新密码", "setupPassword", "password", "new-password")}
            {input("确认新密码", "setupConfirm", "password", "new-password")}
            <p class="hint">
              密码为 12～128 个字符、最多 512 字节，不能包含控制字符。
            </p>
            <button type="submit" class="primary wide" disabled={busy}>
              设置密码
            </button>
            <div class="signin-links">
              <button
                type="button"
                class="link-button"
                disabled={busy}
                onClick={() => app.showMode("login")}
              >
                返回登录
              </button>
            </div>
          </form>
        )}

        {state.error && (
          <p class="form-error" role="alert">
            {state.error}
          </p>
        )}
      </div>
    </div>
  );
}
