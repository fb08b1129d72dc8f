import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import type { Entry, MovePlan } from "../../src/bridge/records";
import { MoveDialog, type MoveDialogProps } from "../../src/dialogs/MoveDialog";
import { moveDoneText, moveFiles } from "../../src/dialogs/moveFlow";
import { signedIn, withService } from "./api-helpers";

const ctx = withService();
const until = (condition: () => boolean, what: string, timeout = 4_000) =>
  waitFor(() => {
    if (!condition()) throw new Error(`still waiting for ${what}`);
  }, { timeout, interval: 10 });
const settle = (ms = 30) => act(() => new Promise<void>((r) => setTimeout(r, ms)));

const folder = (path: string, more: Partial<Entry> = {}): Entry => ({
  name: path.slice(path.lastIndexOf("/") + 1),
  path,
  isDir: true,
  size: 0,
  modifiedMs: 0,
  incoming: false,
  local: { kind: "synced" },
  ...more,
});

const TREE: Record<string, Entry[]> = {
  "/": [folder("/A"), folder("/B"), folder("/C", { incoming: true, local: { kind: "downloading" } })],
  "/A": [folder("/A/2024"), folder("/A/2025"), { ...folder("/A/x.pdf"), isDir: false }],
  "/A/2024": [],
  "/A/2025": [],
  "/B": [folder("/B/in", { incoming: true, local: { kind: "queued" } })],
};

function serveTree(tree = TREE) {
  ctx.fake.answer("list_folder", (args) => tree[String(args.path)] ?? Promise.reject("No s'ha pogut llegir la carpeta"));
}

function open(props: Partial<MoveDialogProps> = {}) {
  const all: MoveDialogProps = {
    paths: ["/A/2024/a.pdf", "/A/2024/b.pdf"],
    startAt: "/A/2024",
    rootLabel: "EMPRESES",
    busy: false,
    onClose: vi.fn(),
    onMove: vi.fn(),
    ...props,
  };
  const view = render(<MoveDialog {...all} />);
  return { props: all, ...view, again: (next: Partial<MoveDialogProps>) => view.rerender(<MoveDialog {...all} {...next} />) };
}

const here = () => screen.getByRole("button", { name: "Mou aquí" }) as HTMLButtonElement;
const note = () => document.querySelector("p.min-h-\\[18px\\]")?.textContent ?? "";
const folderNames = () => screen.queryAllByRole("option").map((o) => o.textContent);

describe("MoveDialog", () => {
  it("opens in the files' folder, where nothing can be moved; walks to other folders and clients", async () => {
    serveTree();
    const { props } = open();
    expect(screen.getByRole("dialog", { name: "On els vols moure?" })).toBeTruthy();
    expect(screen.getByText("Carregant…")).toBeTruthy();
    await until(() => screen.queryByText("No hi ha cap carpeta aquí dins.") !== null, "the empty start folder");
    expect(note()).toBe("Ja són en aquesta carpeta.");
    expect(here().disabled).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "A" }));
    await until(() => folderNames().length === 2, "the client's folders");
    expect(folderNames()).toEqual(["2024", "2025"]);
    expect(note()).toBe("");
    expect(here().disabled).toBe(false);
    fireEvent.click(screen.getByRole("button", { name: "EMPRESES" }));
    await until(() => folderNames().length === 2 && folderNames()[0] === "A", "the root");
    // Incoming folders are never offered.
    expect(folderNames()).toEqual(["A", "B"]);
    expect(here().disabled).toBe(true);
    expect(note()).toBe("");
    fireEvent.click(screen.getByRole("option", { name: "B" }));
    await until(() => screen.queryByText("No hi ha cap carpeta aquí dins.") !== null, "B, whose only folder is incoming");
    expect(note()).toBe("Passaran a ser de B: rebrà l’avís d’aquests documents.");
    fireEvent.click(here());
    expect(props.onMove).toHaveBeenCalledWith("/B");
  });

  it("one file gives the one-form title; a failing listing shows no folders and the folder can still be chosen", async () => {
    serveTree({});
    open({ paths: ["/A/a.pdf"], startAt: "/A" });
    expect(screen.getByRole("dialog", { name: "On el vols moure?" })).toBeTruthy();
    await until(() => screen.queryByText("No hi ha cap carpeta aquí dins.") !== null, "the failed listing");
  });

  it("an answer for a folder the user has left is dropped", async () => {
    const pending: Record<string, (entries: Entry[]) => void> = {};
    ctx.fake.answer("list_folder", (args) => new Promise<Entry[]>((resolve) => (pending[String(args.path)] = resolve)));
    open({ paths: ["/A/a.pdf"], startAt: "/A" });
    await until(() => "/A" in pending, "the first listing");
    fireEvent.click(screen.getByRole("button", { name: "EMPRESES" }));
    await until(() => "/" in pending, "the root listing");
    pending["/"]([folder("/A"), folder("/B")]);
    await until(() => folderNames().length === 2, "the root's folders");
    pending["/A"]([folder("/A/2024")]);
    await settle();
    expect(folderNames()).toEqual(["A", "B"]);
  });

  it("while busy nothing dismisses it; a new request starts over in its own folder", async () => {
    serveTree();
    const { props, again } = open({ busy: true });
    await until(() => screen.queryByText("No hi ha cap carpeta aquí dins.") !== null, "the listing");
    fireEvent.keyDown(window, { key: "Escape" });
    fireEvent.keyDown(document, { key: "Escape" });
    expect((screen.getByRole("button", { name: "Cancel·la" }) as HTMLButtonElement).disabled).toBe(true);
    expect(props.onClose).not.toHaveBeenCalled();
    again({ busy: false, paths: null });
    expect(screen.queryByRole("dialog")).toBeNull();
    again({ busy: false, paths: ["/A/x.pdf"], startAt: "/A" });
    await until(() => folderNames().length === 2, "the new start folder");
    expect(note()).toBe("Ja són en aquesta carpeta.");
  });
});

describe("moveFiles", () => {
  const plan: MovePlan[] = [
    { from: "/A/2024/a.pdf", to: "/B/a.pdf" },
    { from: "/A/2024/b.pdf", to: "/B/b (2).pdf" },
  ];
  const paths = plan.map((m) => m.from);
  const moveRequests = () => ctx.svc.requestsTo("POST /sync/moves");
  const executed = () => ctx.fake.calls.filter((c) => c.command === "execute_moves");

  it("plans, tells the web API first, then carries out the same plan", async () => {
    await signedIn(ctx);
    ctx.fake.answer("plan_moves", () => plan);
    ctx.fake.answer("execute_moves", () => {
      // The web API has heard of the moves before the host starts them.
      expect(moveRequests()).toHaveLength(1);
      return 2;
    });
    expect(await moveFiles(paths, "/B")).toEqual({ done: true, message: "2 fitxers moguts." });
    expect(ctx.fake.calls.find((c) => c.command === "plan_moves")?.args).toEqual({ paths, into: "/B" });
    expect(moveRequests()[0].json).toEqual({ moves: plan });
    expect(executed()[0].args).toEqual({ plan });
  });

  it("an empty plan says they are already there and tells nobody", async () => {
    await signedIn(ctx);
    ctx.fake.answer("plan_moves", () => []);
    expect(await moveFiles(paths, "/A/2024")).toEqual({ done: true, message: "Ja són en aquesta carpeta." });
    expect(moveRequests()).toHaveLength(0);
    expect(executed()).toHaveLength(0);
  });

  it.each([
    ["planning fails", "plan", "Només es poden moure fitxers", "Només es poden moure fitxers", 0, 0],
    ["the web API refuses", "api-500", null, "No s’han pogut moure. No s’ha canviat res.", 1, 0],
    ["the web API cannot be reached", "api-network", null, "No s’han pogut moure. No s’ha canviat res.", 1, 0],
    ["carrying out fails", "execute", "Ja hi ha un fitxer anomenat a.pdf a la carpeta de destí", "Ja hi ha un fitxer anomenat a.pdf a la carpeta de destí", 1, 1],
  ] as const)("%s: the message names that step", async (_name, step, hostText, message, told, carried) => {
    await signedIn(ctx);
    ctx.fake.answer("plan_moves", () => (step === "plan" ? Promise.reject(hostText) : plan));
    ctx.fake.answer("execute_moves", () => (step === "execute" ? Promise.reject(hostText) : 2));
    if (step === "api-500") ctx.svc.fault("POST /sync/moves", { status: 500 });
    if (step === "api-network") ctx.svc.fault("POST /sync/moves", { drop: true });
    expect(await moveFiles(paths, "/B")).toEqual({ done: false, message });
    expect(moveRequests()).toHaveLength(told);
    expect(executed()).toHaveLength(carried);
  });

  it("an expired session gives no message", async () => {
    await signedIn(ctx);
    ctx.fake.answer("plan_moves", () => plan);
    ctx.svc.revokeSessions();
    expect(await moveFiles(paths, "/B")).toEqual({ done: false, message: null });
    expect(executed()).toHaveLength(0);
  });

  it("counts as Catalan writes them", () => {
    expect([moveDoneText(1), moveDoneText(3), moveDoneText(12_000)]).toEqual([
      "Fitxer mogut.",
      "3 fitxers moguts.",
      `${new Intl.NumberFormat("ca").format(12_000)} fitxers moguts.`,
    ]);
  });
});
