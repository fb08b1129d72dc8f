/*
 * Sign-in and setup against the web API's local stand-in, over loopback, with
 * the fake host playing the engine and the shell. What the tests compare is
 * the one timeline that matters to the user's computer and the service: host
 * commands and web API requests, interleaved, in the order they went out.
 */
import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { apiBaseUrl } from "../../src/config";
import { App } from "../../src/App";
import { SETUP_KEY, type SetupRecord } from "../../src/bridge/storage";
import { SignInScreen } from "../../src/onboarding/SignInScreen";
import { prefetchScreens } from "../../src/screens";
import { SetupWizard } from "../../src/onboarding/SetupWizard";
import { texts } from "../../src/ui/texts";
import { loopbackFetch, type FetchArgs } from "../support/http-fetch";
import { fetchThrough, serviceModule } from "../support/service";
import { signedIn, stored, until, withService } from "./api-helpers";
import type { FakeHost } from "./helpers";

// Whole sign-ins and setup runs over real sockets: room for a loaded machine.
vi.setConfig({ testTimeout: 30_000 });
const ctx = withService();
afterEach(() => window.localStorage.clear());

let myId = "";
beforeAll(async () => {
  myId = (await serviceModule()).deviceIdFromSeed("anna-portatil");
});
// The main screen comes from a script of its own: read it up front, as the page does after its first screen.
beforeAll(() => prefetchScreens(), 60_000);

const DOCUMENTS = "/home/anna/Documents";
const PROPOSED = `${DOCUMENTS}/EMPRESES`;
const TIMED_OUT = (url: string) => `error sending request for url (${url}): operation timed out`;

/** What the computer offers the wizard; every engine command answers null unless a test says otherwise. */
function computer(fake: FakeHost, { documents = DOCUMENTS as string | null, host = "portatil-anna" as string | null } = {}) {
  fake.answer("shell:documents_dir", () => (documents === null ? Promise.reject("no Documents folder") : documents));
  fake.answer("shell:path_join", (args) => (args.parts as string[]).join("/"));
  fake.answer("shell:hostname", () => host);
  fake.answer("st_my_id", () => myId);
}

/** Host commands and web API requests in the order they went out; token reads and the proposals left out. */
function timeline(fake: FakeHost): unknown[] {
  const quiet = new Set(["tokens_load", "tokens_save", "shell:documents_dir", "shell:path_join", "shell:hostname"]);
  return fake.calls
    .filter((call) => !quiet.has(call.command))
    .map((call) => {
      if (call.command !== "shell:http_fetch") return Object.keys(call.args).length ? [call.command, call.args] : call.command;
      const url = String(call.args.url).slice(apiBaseUrl.length);
      return call.args.body === null ? `${String(call.args.method)} ${url}` : [`${String(call.args.method)} ${url}`, JSON.parse(String(call.args.body))];
    });
}

const step = (container: HTMLElement) => container.querySelector("[data-setup-step]")?.getAttribute("data-setup-step");
const button = (name: string) => screen.getByRole("button", { name });
const deviceField = () => screen.getByRole("textbox") as HTMLInputElement;
const folderButton = (container: HTMLElement) => container.querySelector("[data-folder-button]") as HTMLButtonElement;
/**
 * Waits on real time (requests travel over real sockets) until a condition
 * holds; each round lets React draw what the answers changed.
 */
async function wait(condition: () => boolean, what: string, timeoutMs = 15_000): Promise<void> {
  const start = performance.now();
  for (;;) {
    await act(() => new Promise((resolve) => setTimeout(resolve, 5)));
    if (condition()) return;
    if (performance.now() - start > timeoutMs) throw new Error(`timed out waiting for ${what}`);
  }
}

interface Shown {
  container: HTMLElement;
  onComplete: ReturnType<typeof vi.fn>;
  onSessionExpired: ReturnType<typeof vi.fn>;
  onSwitchAccount: ReturnType<typeof vi.fn>;
}

/** The wizard on its folder step with both proposals in place, and the calls so far forgotten. */
async function wizardAtPick(options?: Parameters<typeof computer>[1]): Promise<Shown> {
  computer(ctx.fake, options);
  const callbacks = { onComplete: vi.fn(), onSessionExpired: vi.fn(), onSwitchAccount: vi.fn() };
  const { container } = render(<SetupWizard {...callbacks} />);
  fireEvent.click(button(texts.setup.welcomeStart));
  await wait(() => deviceField().value !== "" && (options?.documents === null || folderButton(container).textContent !== texts.setup.pickFolderButton), "the proposals to arrive");
  ctx.fake.calls.length = 0;
  ctx.svc.clearRequests();
  return { container, ...callbacks };
}

async function runToEnd(container: HTMLElement, to: "done" | "pick" | "gone" = "done") {
  fireEvent.click(button(texts.common.next));
  await wait(() => ctx.fake.calls.some((c) => c.command === "set_ui_busy" && c.args.busy === false), "the end of the run");
  await wait(() => (to === "gone" ? true : step(container) === to), `step ${to}`);
}

const BUSY_ON = ["set_ui_busy", { busy: true }];
const BUSY_OFF = ["set_ui_busy", { busy: false }];

describe("setup wizard run", () => {
  it("runs every step in order, stores the record in its key order, then switches on start at login", async () => {
    await signedIn(ctx);
    let storedWhenAutostart: string | null = "(not asked)";
    ctx.fake.answer("shell:autostart_enable", () => {
      storedWhenAutostart = window.localStorage.getItem(SETUP_KEY);
      return null;
    });
    const { container, onComplete } = await wizardAtPick();
    expect(folderButton(container).textContent).toBe(PROPOSED);
    fireEvent.change(deviceField(), { target: { value: "  Portàtil de l’Anna  " } });
    fireEvent.click(button(texts.common.next));
    expect(step(container)).toBe("running");
    expect(screen.getByText(texts.setup.settingUpTitle)).toBeTruthy();
    await wait(() => step(container) === "done", "the done step");

    const { identity } = ctx.svc;
    const name = "Portàtil de l’Anna";
    expect(timeline(ctx.fake)).toEqual([
      BUSY_ON,
      "st_ensure_running",
      "st_my_id",
      ["st_set_device_name", { name }],
      "GET /devices/server-identity",
      ["st_add_server_device", { deviceId: identity.deviceId, name: "Korvanel", addresses: identity.addresses }],
      ["POST /devices/claim", { syncthingId: myId, name }],
      ["st_upsert_folder", { folderId: identity.folderId, label: identity.folderLabel, path: PROPOSED, serverDeviceId: identity.deviceId }],
      "shell:autostart_enable",
      BUSY_OFF,
    ]);
    const record = `{"folderId":${JSON.stringify(identity.folderId)},"folderLabel":${JSON.stringify(identity.folderLabel)},"serverDeviceId":${JSON.stringify(identity.deviceId)},"path":${JSON.stringify(PROPOSED)},"deviceName":${JSON.stringify(name)}}`;
    expect(storedWhenAutostart).toBe(record);
    expect((ctx.svc.state().devices as Array<{ syncthingId: string; name: string }>).map((d) => [d.syncthingId, d.name])).toEqual([[myId, name]]);

    expect(screen.getByText(texts.setup.doneTitle)).toBeTruthy();
    fireEvent.click(button(texts.setup.doneButton));
    expect(onComplete).toHaveBeenCalledTimes(1);
    expect(JSON.stringify(onComplete.mock.calls[0]![0] as SetupRecord)).toBe(record);
  });

  it("a server identity without addresses adds the server device with an empty list", async () => {
    await signedIn(ctx);
    const { deviceId, folderId, folderLabel } = ctx.svc.identity;
    ctx.svc.fault("GET /devices/server-identity", { status: 200, json: { deviceId, folderId, folderLabel } });
    const { container } = await wizardAtPick();
    await runToEnd(container);
    expect(ctx.fake.calls.find((c) => c.command === "st_add_server_device")!.args).toEqual({ deviceId, name: "Korvanel", addresses: [] });
  });

  it("two clicks on «Següent» in one frame start one run", async () => {
    await signedIn(ctx);
    const { container } = await wizardAtPick();
    const next = button(texts.common.next);
    await act(async () => {
      next.click();
      next.click();
    });
    await wait(() => step(container) === "done", "the done step");
    expect(ctx.fake.commands().filter((c) => c === "st_ensure_running")).toHaveLength(1);
    expect(ctx.svc.requestsTo("POST /devices/claim")).toHaveLength(1);
  });

  it("start at login that cannot be switched on still ends at done with the record stored", async () => {
    await signedIn(ctx);
    ctx.fake.answer("shell:autostart_enable", () => Promise.reject("write autostart entry: permission denied"));
    const { container } = await wizardAtPick();
    await runToEnd(container);
    expect(window.localStorage.getItem(SETUP_KEY)).not.toBeNull();
    expect(screen.queryByRole("alert")).toBeNull();
  });
});

describe("setup wizard failures", () => {
  const failures: Array<{ what: string; arrange: () => void; shown: string; lastSent: string }> = [
    {
      what: "an engine that does not start shows the host's text as it came",
      arrange: () => ctx.fake.answer("st_ensure_running", () => Promise.reject("Syncthing did not become ready in time")),
      shown: "Syncthing did not become ready in time",
      lastSent: "st_ensure_running",
    },
    {
      what: "a host fetch that times out shows the host's text",
      arrange: () =>
        ctx.fake.answer("shell:http_fetch", (args) => Promise.reject(TIMED_OUT(String(args.url)))),
      shown: TIMED_OUT(`${apiBaseUrl}/devices/server-identity`),
      lastSent: "GET /devices/server-identity",
    },
    {
      what: "a web API refusal of the claim shows the general text",
      arrange: () => ctx.svc.fault("POST /devices/claim", { status: 500, json: { message: "Database down" } }),
      shown: texts.common.error,
      lastSent: "POST /devices/claim",
    },
    {
      what: "a server identity that cannot be read shows the general text",
      arrange: () => ctx.svc.fault("GET /devices/server-identity", { status: 200, body: "<html>maintenance</html>" }),
      shown: texts.common.error,
      lastSent: "GET /devices/server-identity",
    },
    {
      what: "a server identity without its folder shows the general text and configures nothing",
      arrange: () => ctx.svc.fault("GET /devices/server-identity", { status: 200, json: { deviceId: "X" } }),
      shown: texts.common.error,
      lastSent: "GET /devices/server-identity",
    },
    {
      what: "a folder the engine refuses shows the host's text",
      arrange: () => ctx.fake.answer("st_upsert_folder", () => Promise.reject("syncthing returned 500 Internal Server Error")),
      shown: "syncthing returned 500 Internal Server Error",
      lastSent: "st_upsert_folder",
    },
    {
      what: "a device ID that is not text shows the general text, never the bridge's words",
      arrange: () => ctx.fake.answer("st_my_id", () => 42),
      shown: texts.common.error,
      lastSent: "st_my_id",
    },
    {
      what: "a host fetch answer that cannot be read shows the general text",
      arrange: () => ctx.fake.answer("shell:http_fetch", () => "200 OK"),
      shown: texts.common.error,
      lastSent: "GET /devices/server-identity",
    },
    {
      what: "a record that cannot be stored shows the general text",
      arrange: () =>
        vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
          throw new DOMException("quota", "QuotaExceededError");
        }),
      shown: texts.common.error,
      lastSent: "st_upsert_folder",
    },
  ];

  it.each(failures)("$what", async ({ arrange, shown, lastSent }) => {
    await signedIn(ctx);
    const { container, onSessionExpired } = await wizardAtPick();
    arrange();
    await runToEnd(container, "pick");
    expect(screen.getByRole("alert").textContent).toBe(shown);
    const sent = timeline(ctx.fake).map((entry) => (Array.isArray(entry) ? entry[0] : entry));
    expect(sent.at(-1)).toEqual("set_ui_busy");
    expect(sent.at(-2)).toBe(lastSent);
    expect(sent).not.toContain("shell:autostart_enable");
    vi.mocked(Storage.prototype.setItem).mockRestore?.();
    expect(window.localStorage.getItem(SETUP_KEY)).toBeNull();
    expect(onSessionExpired).not.toHaveBeenCalled();
    // The path and the name stay; the error stays too when going back and forth.
    expect(folderButton(container).textContent).toBe(PROPOSED);
    expect(deviceField().value).toBe("portatil-anna");
    fireEvent.click(button(texts.common.back));
    fireEvent.click(button(texts.setup.welcomeStart));
    expect(screen.getByRole("alert").textContent).toBe(shown);
  });

  it("«Següent» after a failed claim repeats every step from the start", async () => {
    await signedIn(ctx);
    const { container } = await wizardAtPick();
    ctx.svc.fault("POST /devices/claim", { status: 500, times: 1 });
    await runToEnd(container, "pick");
    const first = timeline(ctx.fake);
    ctx.fake.calls.length = 0;
    await runToEnd(container, "done");
    const second = timeline(ctx.fake);
    expect(second.slice(0, first.length - 1)).toEqual(first.slice(0, -1));
    expect(second.slice(first.length - 1)).toEqual([
      second[first.length - 1],
      "shell:autostart_enable",
      BUSY_OFF,
    ]);
    expect((second[first.length - 1] as unknown[])[0]).toBe("st_upsert_folder");
  });

  it("a session that ended hands over to sign-in and shows nothing", async () => {
    await signedIn(ctx);
    const { container, onSessionExpired } = await wizardAtPick();
    ctx.svc.revokeSessions();
    await runToEnd(container, "gone");
    await wait(() => onSessionExpired.mock.calls.length === 1, "the hand-over");
    expect(screen.queryByRole("alert")).toBeNull();
    expect(stored(ctx)).toBeNull();
    // The refused token is renewed first; the renewal is refused too, and that ends the session.
    expect(timeline(ctx.fake).slice(-5)).toEqual([
      ["st_set_device_name", { name: "portatil-anna" }],
      "GET /devices/server-identity",
      "GET /auth/refresh",
      "tokens_clear",
      BUSY_OFF,
    ]);
  });
});

describe("setup wizard proposals", () => {
  it("without a Documents folder the button asks for a folder and «Següent» waits for one", async () => {
    await signedIn(ctx);
    ctx.fake.answer("shell:pick_folder", () => "/mnt/dades/Empreses");
    const { container } = await wizardAtPick({ documents: null });
    expect(folderButton(container).textContent).toBe(texts.setup.pickFolderButton);
    expect(button(texts.common.next).hasAttribute("disabled")).toBe(true);
    fireEvent.click(folderButton(container));
    await wait(() => folderButton(container).textContent === "/mnt/dades/Empreses", "the chosen folder");
    expect(ctx.fake.calls.find((c) => c.command === "shell:pick_folder")!.args).toEqual({ defaultPath: null });
    expect(button(texts.common.next).hasAttribute("disabled")).toBe(false);
  });

  it("the picker starts at the shown folder, and closing it changes nothing", async () => {
    await signedIn(ctx);
    ctx.fake.answer("shell:pick_folder", () => null);
    const { container } = await wizardAtPick();
    fireEvent.click(folderButton(container));
    await wait(() => ctx.fake.commands().includes("shell:pick_folder"), "the picker");
    await act(() => new Promise((resolve) => setTimeout(resolve, 10)));
    expect(ctx.fake.calls.find((c) => c.command === "shell:pick_folder")!.args).toEqual({ defaultPath: PROPOSED });
    expect(folderButton(container).textContent).toBe(PROPOSED);
  });

  it.each([null, ""])("a host name of %j proposes «El meu ordinador»", async (host) => {
    await signedIn(ctx);
    await wizardAtPick({ host });
    expect(deviceField().value).toBe("El meu ordinador");
  });

  it("a name of blanks only keeps «Següent» disabled", async () => {
    await signedIn(ctx);
    await wizardAtPick();
    fireEvent.change(deviceField(), { target: { value: "   " } });
    expect(button(texts.common.next).hasAttribute("disabled")).toBe(true);
  });
});

describe("account switch from the wizard", () => {
  it("signs out on the web API, removes the pair and shows the sign-in screen", async () => {
    await signedIn(ctx);
    computer(ctx.fake);
    const { container } = render(<App />);
    await wait(() => step(container) === "welcome", "the wizard");
    fireEvent.click(button(texts.setup.switchAccount));
    await wait(() => container.querySelector('[data-app-state="login"]') !== null, "the sign-in screen");
    expect(ctx.svc.requests.map((r) => r.route)).toContain("DELETE /auth/logout");
    expect(ctx.keys.text()).toBeNull();
  });
});

// ---------------------------------------------------------------------------

async function signInScreen() {
  const onLoggedIn = vi.fn();
  const { container } = render(<SignInScreen onLoggedIn={onLoggedIn} />);
  const email = screen.getByLabelText(texts.login.emailLabel) as HTMLInputElement;
  const password = screen.getByLabelText(texts.login.passwordLabel) as HTMLInputElement;
  const form = container.querySelector("form")!;
  const submitButton = button(texts.login.submit) as HTMLButtonElement;
  const fill = (e: string, p: string) => {
    fireEvent.change(email, { target: { value: e } });
    fireEvent.change(password, { target: { value: p } });
  };
  return { onLoggedIn, email, password, form, submitButton, fill };
}

const loginRequests = () => ctx.svc.requestsTo("POST /auth/login");
const settleLogin = (onLoggedIn: ReturnType<typeof vi.fn>) =>
  wait(() => onLoggedIn.mock.calls.length > 0 || screen.queryByRole("alert") !== null, "the sign-in to end");

describe("sign-in screen", () => {
  it("focuses the e-mail field; trims the e-mail, sends the password as typed, stores the pair, then hands over", async () => {
    const { onLoggedIn, email, fill, submitButton } = await signInScreen();
    expect(document.activeElement).toBe(email);
    const { active } = ctx.svc.accounts;
    fill(`  ${active.email}\t`, active.password);
    fireEvent.click(submitButton);
    expect(submitButton.getAttribute("aria-busy")).toBe("true");
    expect(email.disabled).toBe(true);
    await settleLogin(onLoggedIn);
    expect(onLoggedIn).toHaveBeenCalledTimes(1);
    expect(loginRequests().map((r) => r.json)).toEqual([{ email: active.email, password: active.password }]);
    expect(stored(ctx)).not.toBeNull();
    // The screen stays disabled until the next one replaces it.
    expect(submitButton.disabled).toBe(true);
  });

  it("a password with blanks around it is sent with them", async () => {
    const { onLoggedIn, fill, form } = await signInScreen();
    fill(ctx.svc.accounts.active.email, ` ${ctx.svc.accounts.active.password} `);
    fireEvent.submit(form);
    await settleLogin(onLoggedIn);
    expect((loginRequests()[0]!.json as { password: string }).password).toBe(` ${ctx.svc.accounts.active.password} `);
  });

  it("two submits in one frame send one sign-in", async () => {
    const { onLoggedIn, fill, form } = await signInScreen();
    fill(ctx.svc.accounts.active.email, ctx.svc.accounts.active.password);
    await act(async () => {
      fireEvent.submit(form);
      fireEvent.submit(form);
    });
    await settleLogin(onLoggedIn);
    await act(() => new Promise((resolve) => setTimeout(resolve, 50)));
    expect(loginRequests()).toHaveLength(1);
    expect(onLoggedIn).toHaveBeenCalledTimes(1);
  });

  it.each([
    ["an empty password", "anna@example.test", ""],
    ["an e-mail without an at sign", "anna.example.test", "secret"],
    ["an empty e-mail", "", "secret"],
  ])("%s keeps the form from submitting and sends nothing", async (_what, e, p) => {
    const { fill, submitButton, onLoggedIn } = await signInScreen();
    fill(e, p);
    fireEvent.click(submitButton);
    await act(() => new Promise((resolve) => setTimeout(resolve, 50)));
    expect(ctx.fake.commands()).not.toContain("shell:http_fetch");
    expect(onLoggedIn).not.toHaveBeenCalled();
    expect(submitButton.disabled).toBe(false);
  });

  const refusals: Array<{ what: string; arrange: () => { email: string; password: string }; shown: string }> = [
    {
      what: "a wrong password",
      arrange: () => ({ email: ctx.svc.accounts.active.email, password: "wrong" }),
      shown: "Correu o contrasenya incorrectes.",
    },
    {
      what: "a suspended account",
      arrange: () => ctx.svc.accounts.suspended,
      shown: "El teu compte està suspès. Contacta amb l’administrador de Korvanel.",
    },
    {
      what: "a refusal with the web API's own message",
      arrange: () => {
        ctx.svc.fault("POST /auth/login", { status: 429, json: { message: "Massa intents. Espera un minut." } });
        return ctx.svc.accounts.active;
      },
      shown: "Massa intents. Espera un minut.",
    },
    {
      what: "a server failure without a body (the status text)",
      arrange: () => {
        ctx.svc.fault("POST /auth/login", { status: 502, body: "" });
        return ctx.svc.accounts.active;
      },
      shown: "Bad Gateway",
    },
    {
      what: "an answer without a token pair",
      arrange: () => {
        ctx.svc.fault("POST /auth/login", { status: 200, json: { ok: true } });
        return ctx.svc.accounts.active;
      },
      shown: texts.login.error,
    },
    {
      what: "a keychain that refuses the pair",
      arrange: () => {
        ctx.keys.failing("tokens_save", "save tokens: the keyring is locked");
        return ctx.svc.accounts.active;
      },
      shown: texts.login.error,
    },
    {
      what: "a service that never answers, until the host fetch gives up",
      arrange: () => {
        ctx.svc.fault("POST /auth/login", { hang: true });
        // The host's fetch has an overall time-out; here the fake gives up at once with the host's text.
        ctx.fake.answer("shell:http_fetch", async (args) => {
          void loopbackFetch(args as unknown as FetchArgs, [{ from: apiBaseUrl, to: ctx.svc.apiBaseUrl }]).catch(() => undefined);
          await until(() => ctx.svc.hanging("POST /auth/login") === 1, "the request to hang");
          throw TIMED_OUT(String(args.url));
        });
        return ctx.svc.accounts.active;
      },
      shown: texts.login.error,
    },
  ];

  it.each(refusals)("$what shows «$shown», keeps the fields and stores nothing", async ({ arrange, shown }) => {
    const { onLoggedIn, email, password, fill, submitButton } = await signInScreen();
    const account = arrange();
    fill(account.email, account.password);
    fireEvent.click(submitButton);
    await settleLogin(onLoggedIn);
    expect(screen.getByRole("alert").textContent).toBe(shown);
    expect(onLoggedIn).not.toHaveBeenCalled();
    expect(ctx.keys.text()).toBeNull();
    expect([email.value, password.value]).toEqual([account.email, account.password]);
    expect(submitButton.disabled).toBe(false);
    expect(email.disabled).toBe(false);
    // The text stays while the user edits, and goes only with the next submit.
    fireEvent.change(password, { target: { value: "another" } });
    expect(screen.getByRole("alert").textContent).toBe(shown);
    ctx.svc.clearFault();
    ctx.keys.failing("tokens_save", null);
    fill(ctx.svc.accounts.active.email, ctx.svc.accounts.active.password);
    fetchThrough(ctx.fake, ctx.svc);
    fireEvent.click(submitButton);
    expect(screen.queryByRole("alert")).toBeNull();
    await settleLogin(onLoggedIn);
    expect(onLoggedIn).toHaveBeenCalledTimes(1);
  });
});

/** Types the seeded account into the shown sign-in screen and submits it. */
function submitSeededAccount() {
  fireEvent.change(screen.getByLabelText(texts.login.emailLabel), { target: { value: ctx.svc.accounts.active.email } });
  fireEvent.change(screen.getByLabelText(texts.login.passwordLabel), { target: { value: ctx.svc.accounts.active.password } });
  fireEvent.click(button(texts.login.submit));
}

describe("sign-in through the application", () => {
  it("a session that ends during the run shows sign-in; signing in again starts the wizard over at its first step", async () => {
    await signedIn(ctx);
    computer(ctx.fake);
    const { container } = render(<App />);
    await wait(() => step(container) === "welcome", "the wizard");
    fireEvent.click(button(texts.setup.welcomeStart));
    await wait(() => deviceField().value !== "", "the proposals");
    fireEvent.change(deviceField(), { target: { value: "nou-nom" } });
    ctx.svc.revokeSessions();
    fireEvent.click(button(texts.common.next));
    await wait(() => container.querySelector('[data-app-state="login"]') !== null, "the sign-in screen");
    expect(screen.queryByRole("alert")).toBeNull();
    submitSeededAccount();
    await wait(() => step(container) === "welcome", "a fresh wizard");
    fireEvent.click(button(texts.setup.welcomeStart));
    await wait(() => deviceField().value === "portatil-anna", "fresh proposals");
  });

  it("with a stored record goes to the main screen; a failing server identity leaves it there", async () => {
    const { identity } = ctx.svc;
    window.localStorage.setItem(
      SETUP_KEY,
      JSON.stringify({ folderId: identity.folderId, folderLabel: identity.folderLabel, serverDeviceId: identity.deviceId, path: PROPOSED, deviceName: "portatil" }),
    );
    ctx.svc.fault("GET /devices/server-identity", { status: 503 });
    const { container } = render(<App />);
    await wait(() => container.querySelector('[data-app-state="login"]') !== null, "the sign-in screen");
    submitSeededAccount();
    await wait(() => ctx.svc.requestsTo("GET /devices/server-identity").some((r) => r.status !== undefined), "the identity refresh");
    await act(() => new Promise((resolve) => setTimeout(resolve, 20)));
    expect(container.querySelector("[data-app-state]")!.getAttribute("data-app-state")).toBe("main");
    expect(ctx.fake.commands()).not.toContain("st_add_server_device");
    expect(ctx.fake.commands().filter((c) => c === "st_ensure_running")).toHaveLength(1);
  });

  it("without a stored record goes to the wizard's first step", async () => {
    computer(ctx.fake);
    const { container } = render(<App />);
    await wait(() => container.querySelector('[data-app-state="login"]') !== null, "the sign-in screen");
    submitSeededAccount();
    await wait(() => step(container) === "welcome", "the wizard");
  });
});
