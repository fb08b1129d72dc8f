import { act, fireEvent, render, renderHook, screen, waitFor } from "@testing-library/react";
import { Profiler, useEffect, useState } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { SendNowConfirm, useWaitingBatches, type WaitingBatches } from "../../src/activity/useWaitingBatches";
import { WaitingBatchCard } from "../../src/activity/WaitingBatchCard";
import type { WaitingBatch } from "../../src/api/client";
import { NotifyDialog, type NotifyTarget } from "../../src/dialogs/NotifyDialog";
import { isMarkedSending, useSendingMarks } from "../../src/status";
import { clearSendingMarks } from "../../src/status/marks";
import { setWindowShown } from "../../src/ui/pageClock";
import { signedIn, T0, withService, type ServiceContext } from "./api-helpers";

type Scenario = ServiceContext["svc"] & {
  addWaitingBatch(batch: Record<string, unknown>): Record<string, unknown>;
  setRecipients(workspaceId: string, list: { name: string; email: string }[]): void;
  setSendOutcome(workspaceId: string, outcome: { result: unknown; reason?: unknown } | null): void;
  setNotifyInProgress(workspaceId: string, on: boolean): void;
};

const ctx = withService();
const svc = () => ctx.svc as Scenario;
const until = (condition: () => boolean, what: string, timeout = 4_000) =>
  waitFor(() => {
    if (!condition()) throw new Error(`still waiting for ${what}`);
  }, { timeout, interval: 10 });
const settle = (ms = 50) => act(() => new Promise<void>((r) => setTimeout(r, ms)));
beforeEach(() => clearSendingMarks());

const sendButton = () => screen.getByRole("button", { name: "Envia l’avís" }) as HTMLButtonElement;

function Harness({ first, onDone, onSessionExpired = vi.fn() }: { first: NotifyTarget; onDone: (text: string) => void; onSessionExpired?: () => void }) {
  const [target, setTarget] = useState<NotifyTarget | null>(first);
  return (
    <>
      <button type="button" onClick={() => setTarget(null)}>close</button>
      <button type="button" onClick={() => setTarget({ workspaceId: "Client B", fileId: svcFileId("/Client B/b.pdf"), fileName: "b.pdf" })}>other</button>
      <NotifyDialog target={target} onClose={() => setTarget(null)} onDone={onDone} onSessionExpired={onSessionExpired} />
    </>
  );
}

const ids = new Map<string, string>();
const svcFileId = (path: string) => ids.get(path)!;
function file(path: string, options: Record<string, unknown> = {}) {
  const { status } = svc().addFile(path, { notification: { state: "not_notified", reason: "send_failed" }, ...options });
  ids.set(path, String(status.fileId));
  return { workspaceId: String(status.workspaceId), fileId: String(status.fileId), fileName: path.slice(path.lastIndexOf("/") + 1) };
}

describe("NotifyDialog", () => {
  it("lists who will receive the notice, sends once with the busy flag around it, and reports how many", async () => {
    await signedIn(ctx);
    const target = file("/Client A/a.pdf");
    const onDone = vi.fn();
    render(<Harness first={target} onDone={onDone} />);
    expect(screen.getByText("Comprovant a qui s’enviarà…")).toBeTruthy();
    expect(sendButton().disabled).toBe(true);
    expect(screen.getByText("S’enviarà un correu sobre «a.pdf» a:")).toBeTruthy();
    await until(() => !sendButton().disabled, "the preview");
    expect(screen.getAllByRole("listitem")).toHaveLength(2);
    fireEvent.click(sendButton());
    fireEvent.click(sendButton());
    await until(() => onDone.mock.calls.length === 1, "the outcome");
    expect(onDone).toHaveBeenCalledWith("Avís enviat a 2 persones.");
    expect(svc().requestsTo("POST /files/notify")).toHaveLength(1);
    expect(svc().requestsTo("POST /files/notify")[0].json).toEqual({ workspaceId: target.workspaceId, fileIds: [target.fileId] });
    const busy = ctx.fake.calls.filter((c) => c.command === "set_ui_busy").map((c) => c.args.busy);
    expect(busy).toEqual([true, false]);
    const order = ctx.fake.calls.map((c) => c.command === "set_ui_busy" ? `busy:${c.args.busy}` : String((c.args as { url?: string }).url ?? c.command));
    const notifyAt = order.findIndex((c) => c.endsWith("/files/notify"));
    expect(order.indexOf("busy:true")).toBeLessThan(notifyAt);
    expect(order.indexOf("busy:false")).toBeGreaterThan(notifyAt);
  });

  it.each<[string, (t: { workspaceId: string }) => void, string]>([
    ["no recipients", (t) => svc().setRecipients(t.workspaceId, []), "Aquest client no té cap persona amb un correu vàlid."],
    ["a notice in progress", (t) => svc().setNotifyInProgress(t.workspaceId, true), "Ja s’està enviant un avís a aquest client. Torna-ho a provar d’aquí a un moment."],
    ["a file not eligible", () => svc().fault("POST /files/notify/preview", { status: 422, json: { message: "x", code: "FILE_NOT_ELIGIBLE" } }), "Aquest fitxer ja s’ha avisat o està a punt de fer-ho."],
    ["a code that is an Object member", () => svc().fault("POST /files/notify/preview", { status: 500, json: { message: "x", code: "constructor" } }), "No s’ha pogut confirmar l’enviament. Comprova si ha arribat abans de tornar-ho a provar."],
  ])("preview with %s: the alert, and only Cancel works", async (_name, arrange, text) => {
    await signedIn(ctx);
    const target = file("/Client A/a.pdf");
    arrange(target);
    render(<Harness first={target} onDone={vi.fn()} />);
    await until(() => screen.queryByRole("alert") !== null, "the alert");
    expect(screen.getByRole("alert").textContent).toBe(text);
    expect(sendButton().disabled).toBe(true);
    expect(screen.queryByText("Comprovant a qui s’enviarà…")).toBeNull();
  });

  it.each<[string, () => void, string]>([
    ["without a code", () => svc().fault("POST /files/notify", { status: 500 }), "No s’ha pogut confirmar l’enviament. Comprova si ha arribat abans de tornar-ho a provar."],
    ["with NOTIFY_IN_PROGRESS", () => svc().fault("POST /files/notify", { status: 409, json: { message: "x", code: "NOTIFY_IN_PROGRESS" } }), "Ja s’està enviant un avís a aquest client. Torna-ho a provar d’aquí a un moment."],
    ["with no connection", () => svc().fault("POST /files/notify", { drop: true }), "No s’ha pogut confirmar l’enviament. Comprova si ha arribat abans de tornar-ho a provar."],
  ])("a send failing %s reports it and clears the busy flag", async (_name, arrange, text) => {
    await signedIn(ctx);
    const target = file("/Client A/a.pdf");
    const onDone = vi.fn();
    render(<Harness first={target} onDone={onDone} />);
    await until(() => !sendButton().disabled, "the preview");
    arrange();
    fireEvent.click(sendButton());
    await until(() => onDone.mock.calls.length === 1, "the outcome");
    expect(onDone).toHaveBeenCalledWith(text);
    expect(ctx.fake.calls.filter((c) => c.command === "set_ui_busy").map((c) => c.args.busy)).toEqual([true, false]);
  });

  it("an expired session hands over without an outcome", async () => {
    await signedIn(ctx);
    const target = file("/Client A/a.pdf");
    const onDone = vi.fn();
    const onSessionExpired = vi.fn();
    render(<Harness first={target} onDone={onDone} onSessionExpired={onSessionExpired} />);
    await until(() => !sendButton().disabled, "the preview");
    svc().revokeSessions();
    fireEvent.click(sendButton());
    await until(() => onSessionExpired.mock.calls.length === 1, "the hand-over");
    await settle();
    expect(onDone).not.toHaveBeenCalled();
  });

  it("a preview of an earlier file never shows under a later one", async () => {
    await signedIn(ctx);
    const first = file("/Client A/a.pdf");
    file("/Client B/b.pdf");
    svc().setRecipients("Client A", [{ name: "Aina", email: "aina@a.test" }]);
    svc().setRecipients("Client B", [{ name: "Bernat", email: "bernat@b.test" }]);
    svc().fault("POST /files/notify/preview", { hang: true, times: 1 });
    render(<Harness first={first} onDone={vi.fn()} />);
    await until(() => svc().hanging("POST /files/notify/preview") === 1, "the first preview to hang");
    fireEvent.click(screen.getByText("close"));
    fireEvent.click(screen.getByText("other"));
    await until(() => screen.queryByText("Bernat") !== null, "the second preview");
    svc().release("POST /files/notify/preview");
    await until(() => svc().requestsTo("POST /files/notify/preview").every((r) => r.status === 200), "the first answer");
    await settle();
    expect(screen.queryByText("Aina")).toBeNull();
    expect(screen.getAllByRole("listitem")).toHaveLength(1);
  });
});

describe("waiting batches", () => {
  const batchOf = (path: string, dueIn = 5 * 60_000) => {
    svc().addWaitingBatch({ workspaceId: "Client A", dueAt: T0 + dueIn, startedAt: T0 - 60_000, files: [{ path }] });
  };

  function useProbe(showToast: (text: string) => void, afterSendNow?: () => void) {
    return useWaitingBatches({ visible: true, arrivals: 0, onSessionExpired: vi.fn(), showToast, afterSendNow });
  }

  it.each<[string, { result: unknown; reason?: unknown } | null, string | null]>([
    ["sent", null, "Avís enviat."],
    ["failed", { result: "failed" }, "No s’ha pogut enviar ara. Es tornarà a provar sol d’aquí a uns minuts."],
    ["nothing", { result: "nothing" }, "Ja no hi havia res pendent d’enviar."],
    ["notSent all_invalid_emails", { result: "notSent", reason: "all_invalid_emails" }, "No s’ha enviat: cap adreça de correu del client és vàlida."],
    ["notSent constructor", { result: "notSent", reason: "constructor" }, "No s’ha enviat el correu."],
    ["notSent without reason", { result: "notSent" }, "No s’ha enviat el correu."],
    ["an unknown result", { result: "later" }, null],
  ])("send now %s", async (_name, outcome, toast) => {
    await signedIn(ctx);
    batchOf("/Client A/a.pdf");
    if (outcome) svc().setSendOutcome("Client A", outcome);
    const showToast = vi.fn();
    const after = vi.fn();
    const { result } = renderHook(() => useProbe(showToast, after));
    await until(() => result.current.waiting.length === 1, "the batch");
    const batch = result.current.waiting[0];
    const fileId = batch.files[0].fileId;
    act(() => void result.current.requestSendNow(batch));
    expect(result.current.sendNowBatch).toBe(batch);
    svc().fault("POST /files/notify/pending", { delayMs: 100, times: 1 });
    let done!: Promise<void>;
    act(() => {
      done = result.current.confirmSendNow();
    });
    expect(result.current.sendingWorkspace).toBe("Client A");
    expect(isMarkedSending(fileId, Date.now() + 60 * 60_000)).toBe(true);
    await act(() => done);
    expect(showToast.mock.calls).toEqual(toast ? [[toast]] : []);
    expect(after).toHaveBeenCalledTimes(1);
    expect(result.current).toMatchObject({ sendingWorkspace: null, sendingNow: false, sendNowBatch: null });
    // The long mark is gone and the ordinary short one stands.
    expect(isMarkedSending(fileId)).toBe(true);
    expect(isMarkedSending(fileId, Date.now() + 2_600)).toBe(false);
    await until(() => svc().requestsTo("GET /sync/waiting").length === 2, "the list read again");
  });

  it("the confirmation counts the files and uses the primary style", async () => {
    await signedIn(ctx);
    svc().addWaitingBatch({ workspaceId: "Client A", dueAt: T0 + 60_000, startedAt: T0, files: [{ path: "/Client A/a.pdf" }, { path: "/Client A/b.pdf" }, { path: "/Client A/c.pdf" }] });
    let batches!: WaitingBatches;
    function Screen({ onDraw }: { onDraw: (b: WaitingBatches) => void }) {
      const current = useProbe(vi.fn());
      useEffect(() => {
        onDraw(current);
      });
      return <SendNowConfirm batches={current} />;
    }
    render(<Screen onDraw={(b) => (batches = b)} />);
    await until(() => batches.waiting.length === 1, "the batch");
    act(() => void batches.requestSendNow(batches.waiting[0]));
    expect(screen.getByText("El client rebrà ara el correu amb els 3 fitxers nous, sense esperar.")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Envia ara" }).className).toContain("bg-accent");
  });

  it("pause and exclude report failures and read the list again", async () => {
    await signedIn(ctx);
    batchOf("/Client A/a.pdf");
    const showToast = vi.fn();
    const { result } = renderHook(() => useProbe(showToast));
    await until(() => result.current.waiting.length === 1, "the batch");
    const batch = result.current.waiting[0];
    svc().fault("POST /files/notify/pending/pause", { status: 500, times: 1 });
    await act(() => result.current.pauseBatch(batch));
    await act(() => result.current.excludeFromBatch(batch, batch.files[0].fileId));
    expect(showToast.mock.calls).toEqual([["No s’ha pogut posar en pausa."], ["Ja no s’enviarà aquest fitxer."]]);
    await until(() => result.current.waiting.length === 0, "the emptied list");
  });

  it("a file that left the list is marked as being sent for a moment", async () => {
    await signedIn(ctx);
    batchOf("/Client A/a.pdf");
    const { result } = renderHook(() => useProbe(vi.fn()));
    await until(() => result.current.waiting.length === 1, "the batch");
    const fileId = result.current.waiting[0].files[0].fileId;
    expect(isMarkedSending(fileId)).toBe(false);
    await act(() => result.current.excludeFromBatch(result.current.waiting[0], fileId));
    await until(() => result.current.waiting.length === 0, "the emptied list");
    expect(isMarkedSending(fileId)).toBe(true);
  });
});

describe("a file leaving a batch", () => {
  it("is marked in the same drawing that drops it from the list, never shown a drawing in between", async () => {
    await signedIn(ctx);
    svc().addWaitingBatch({ workspaceId: "Client A", dueAt: T0 + 5 * 60_000, startedAt: T0 - 60_000, files: [{ path: "/Client A/a.pdf" }] });
    const fileId = String(((await svc().state()).batches as WaitingBatch[])[0].files[0].fileId);
    const drawings: { listed: boolean; marked: boolean }[] = [];
    let batches!: WaitingBatches;
    // A view that redraws on the list and on the marks, as Activity and the folder browser do.
    function View({ onDraw }: { onDraw: (b: WaitingBatches) => void }) {
      const current = useWaitingBatches({ visible: true, arrivals: 0, onSessionExpired: vi.fn(), showToast: vi.fn() });
      useSendingMarks();
      drawings.push({ listed: current.waiting.some((b) => b.files.some((f) => f.fileId === fileId)), marked: isMarkedSending(fileId) });
      useEffect(() => {
        onDraw(current);
      });
      return null;
    }
    render(<View onDraw={(b) => (batches = b)} />);
    await until(() => drawings.some((d) => d.listed), "the batch");
    await act(() => batches.excludeFromBatch(batches.waiting[0], fileId));
    await until(() => drawings.some((d, i) => i > 0 && !d.listed && drawings[i - 1].listed), "the emptied list");
    const since = drawings.slice(drawings.findIndex((d) => d.listed));
    expect(since.filter((d) => !d.listed && !d.marked)).toEqual([]);
  });
});

describe("WaitingBatchCard", () => {
  type CardProps = Parameters<typeof WaitingBatchCard>[0];
  const cardProps = (batch: WaitingBatch | null, extra: Partial<CardProps> = {}): CardProps => ({
    batch,
    showClient: true,
    onSendNow: vi.fn(),
    onPause: vi.fn(),
    onExclude: vi.fn(),
    onDelete: vi.fn(),
    onMessage: vi.fn(),
    timeOf: () => "10:00",
    ...extra,
  });
  const card = (batch: WaitingBatch | null, extra: Partial<CardProps> = {}) =>
    render(<WaitingBatchCard {...cardProps(batch, extra)} />);
  const batch: WaitingBatch = {
    workspaceId: "Client A",
    startedAt: new Date(T0 - 60_000).toISOString(),
    dueAt: new Date(T0 + 1_500).toISOString(),
    files: [{ fileId: "f1", path: "/Client A/2024/a.pdf", addedBy: "Anna", addedAt: new Date(T0).toISOString() }],
  };

  it("turns to sending within a second of its due time; an arriving copy of a batch file shows once", () => {
    vi.useFakeTimers();
    vi.setSystemTime(T0);
    card(batch, { arriving: [{ path: "Client A\\2024\\a.pdf", status: { key: "uploading", tone: "progress", canNotify: false } }] });
    expect(screen.getByRole("heading", { name: "Per enviar a Client A" })).toBeTruthy();
    expect(screen.getByText("S’enviarà d’aquí a 0:02")).toBeTruthy();
    expect(screen.getByRole("option").getAttribute("aria-label")).toBe("a.pdf, S’enviarà aviat");
    expect(screen.getByRole("option").textContent).toContain("2024 · Anna");
    expect(screen.getByRole("button", { name: "Pausa" })).toBeTruthy();
    act(() => void vi.advanceTimersByTime(1_500 + 1_000));
    expect(screen.getByText("S’està enviant…")).toBeTruthy();
    expect((screen.getByRole("button", { name: /Enviant…/ }) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.queryByRole("button", { name: "Pausa" })).toBeNull();
    expect(screen.queryByRole("button", { name: "Treu de l’enviament" })).toBeNull();
    expect(screen.queryByRole("button", { name: "Elimina" })).toBeNull();
    expect(screen.getByRole("option").getAttribute("aria-label")).toBe("a.pdf, Enviant-se");
    expect(screen.getByRole("progressbar").getAttribute("aria-valuenow")).toBe("100");
  });

  it("counts down on the second; the fill steps without a transition and glides over a jump", () => {
    vi.useFakeTimers();
    vi.setSystemTime(T0);
    card({ ...batch, dueAt: new Date(T0 + 245_000).toISOString(), startedAt: new Date(T0 - 55_000).toISOString() });
    const fill = () => document.querySelector<HTMLElement>("[data-progress-fill]")!;
    expect(screen.getByText("S’enviarà d’aquí a 4:05")).toBeTruthy();
    expect(fill().style.transform).toBe("scaleX(0.18)");
    act(() => void vi.advanceTimersByTime(1_000));
    expect(screen.getByText("S’enviarà d’aquí a 4:04")).toBeTruthy();
    act(() => void vi.advanceTimersByTime(2_000));
    expect(fill().style.transform).toBe("scaleX(0.19)");
    expect(fill().className).not.toContain("transition");
    // Back on screen after the due time: the fill glides the rest of the way.
    act(() => setWindowShown(false));
    vi.setSystemTime(T0 + 250_000);
    act(() => setWindowShown(true));
    expect(fill().style.transform).toBe("scaleX(1)");
    expect(fill().className).toContain("transition-transform");
  });

  it("redraws only when what it draws changes, and never while the window is hidden", () => {
    vi.useFakeTimers();
    vi.setSystemTime(T0);
    let redraws = 0;
    render(
      <Profiler id="card" onRender={() => void redraws++}>
        <WaitingBatchCard
          {...cardProps(
            { ...batch, dueAt: new Date(T0 + 119 * 60_000).toISOString(), startedAt: new Date(T0 - 60_000).toISOString() },
            { showClient: false },
          )}
        />
      </Profiler>,
    );
    const value = () => screen.getByRole("progressbar").getAttribute("aria-valuenow");
    redraws = 0;
    act(() => void vi.advanceTimersByTime(10 * 60_000));
    // Ten minutes of a two-hour batch move its fill eight steps; the text does not change.
    expect(redraws).toBeLessThanOrEqual(10);
    expect(value()).toBe("9");
    expect(screen.getByText(/^S’enviarà cap a les /)).toBeTruthy();

    act(() => setWindowShown(false));
    expect(vi.getTimerCount()).toBe(0);
    expect(document.documentElement.getAttribute("data-window")).toBe("hidden");
    vi.setSystemTime(T0 + 40 * 60_000);
    act(() => setWindowShown(true));
    expect(value()).toBe("34");
    // One timer for the card's clock and the rows' pulse.
    expect(vi.getTimerCount()).toBe(1);
  });

  it("over minutes on screen, the countdown, the fill and the pulse change together once a second at most, never editing a text in place", () => {
    vi.useFakeTimers();
    // Due and started off the whole second, as the service gives them.
    vi.setSystemTime(T0 + 300);
    const cases = [
      { name: "a batch due in 4:05", dueIn: 245_123, minutes: 5 },
      { name: "a batch due in two hours", dueIn: 2 * 3_600_000 + 777, minutes: 5 },
    ];
    for (const { name, dueIn, minutes } of cases) {
      const start = Date.now();
      const view = card({ ...batch, dueAt: new Date(start + dueIn).toISOString(), startedAt: new Date(start - 55_437).toISOString() });
      const watch = new MutationObserver(() => undefined);
      watch.observe(document.documentElement, { subtree: true, attributes: true, childList: true, characterData: true });
      // Timer by timer: whatever a timer changed, it changed at the time it fired.
      const moments = new Set<number>();
      let edits = 0;
      while (Date.now() < start + minutes * 60_000) {
        act(() => void vi.advanceTimersToNextTimer());
        const records = watch.takeRecords();
        if (records.length > 0) moments.add(Date.now());
        edits += records.filter((record) => record.type === "characterData").length;
      }
      watch.disconnect();
      const times = [...moments];
      expect(times.length, name).toBeGreaterThan(0);
      expect(times.length, name).toBeLessThanOrEqual(Math.ceil((Date.now() - start) / 1_000));
      expect(times.filter((time) => time % 1_000 !== 0), name).toEqual([]);
      expect(edits, name).toBe(0);
      view.unmount();
    }
  });

  it("without a batch: preparing, no buttons", () => {
    card(null, { arriving: [{ path: "/Client B/x.pdf", status: { key: "scheduled", tone: "info", canNotify: false } }] });
    expect(screen.getByText("Preparant l’enviament…")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Envia ara" })).toBeNull();
    expect(screen.getByRole("heading").textContent).toBe("Per enviar a Client B");
  });
});
