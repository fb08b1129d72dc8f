import { act, fireEvent, render, renderHook } from "@testing-library/react";
import { useLayoutEffect, useRef } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { overlaps, rangeOf, useListSelection, type ListSelection } from "../../src/browser/useListSelection";

const ITEMS = ["a", "b", "c", "d", "e"];
const plain = { metaKey: false, ctrlKey: false, shiftKey: false };
const ctrl = { ...plain, ctrlKey: true };
const meta = { ...plain, metaKey: true };
const shift = { ...plain, shiftKey: true };

type Op =
  | ["click", string, typeof plain]
  | ["step", 1 | -1, boolean]
  | ["all"]
  | ["clear"]
  | ["items", string[]];

function run(ops: Op[], items = ITEMS) {
  const hook = renderHook(({ list }) => useListSelection(list, { current: null }), { initialProps: { list: items } });
  const results: (string | null)[] = [];
  for (const op of ops) {
    act(() => {
      const s = hook.result.current;
      if (op[0] === "click") s.click(op[1], op[2]);
      else if (op[0] === "step") results.push(s.step(op[1], op[2]));
      else if (op[0] === "all") s.selectAll();
      else if (op[0] === "clear") s.clear();
      else hook.rerender({ list: op[1] });
    });
  }
  return { selected: [...hook.result.current.selected].sort(), cursor: hook.result.current.cursor.current, results };
}

describe("useListSelection: clicks, keys and lists", () => {
  const cases: { name: string; ops: Op[]; selected: string[]; cursor?: string | null; items?: string[] }[] = [
    { name: "plain click selects one", ops: [["click", "b", plain]], selected: ["b"], cursor: "b" },
    { name: "plain click replaces", ops: [["click", "b", plain], ["click", "d", plain]], selected: ["d"] },
    { name: "Shift-click with no anchor selects the item alone", ops: [["click", "c", shift]], selected: ["c"] },
    {
      name: "Shift-click with no anchor makes it the anchor",
      ops: [["click", "b", shift], ["click", "d", shift]],
      selected: ["b", "c", "d"],
    },
    {
      name: "Shift-click ranges upwards from the anchor",
      ops: [["click", "d", plain], ["click", "b", shift]],
      selected: ["b", "c", "d"],
      cursor: "b",
    },
    { name: "Ctrl-click adds", ops: [["click", "a", plain], ["click", "c", ctrl]], selected: ["a", "c"] },
    { name: "Cmd-click adds", ops: [["click", "a", plain], ["click", "e", meta]], selected: ["a", "e"] },
    {
      name: "Ctrl-click on a selected item removes it and still anchors there",
      ops: [["click", "a", plain], ["click", "c", ctrl], ["click", "c", ctrl], ["click", "e", shift]],
      selected: ["c", "d", "e"],
    },
    {
      name: "Cmd with Shift toggles, it makes no range",
      ops: [["click", "a", plain], ["click", "d", { ...plain, metaKey: true, shiftKey: true }]],
      selected: ["a", "d"],
    },
    { name: "Down with no cursor selects the first", ops: [["step", 1, false]], selected: ["a"], cursor: "a" },
    { name: "Up with no cursor selects the last", ops: [["step", -1, false]], selected: ["e"], cursor: "e" },
    {
      name: "Down on the last collapses a selection to it",
      ops: [["click", "d", plain], ["click", "e", shift], ["step", 1, false]],
      selected: ["e"],
    },
    {
      name: "Shift+Down on the last leaves the range",
      ops: [["click", "d", plain], ["click", "e", shift], ["step", 1, true]],
      selected: ["d", "e"],
    },
    {
      name: "Shift+Down after a click on the second selects two",
      ops: [["click", "b", plain], ["step", 1, true]],
      selected: ["b", "c"],
      cursor: "c",
    },
    {
      name: "then Shift+Up selects the second alone",
      ops: [["click", "b", plain], ["step", 1, true], ["step", -1, true]],
      selected: ["b"],
      cursor: "b",
    },
    {
      name: "after a reload without the cursor's item, Down selects the first",
      ops: [["click", "c", plain], ["items", ["a", "b", "d"]], ["step", 1, false]],
      selected: ["a"],
    },
    {
      name: "after a reload without the cursor's item, Up selects the last",
      ops: [["click", "c", plain], ["items", ["a", "b", "d"]], ["step", -1, false]],
      selected: ["d"],
    },
    {
      name: "after a reload without the anchor's item, Shift-click selects only the clicked item",
      ops: [["click", "c", plain], ["items", ["a", "b", "d", "e"]], ["click", "e", shift], ["click", "a", shift]],
      selected: ["a"],
    },
    {
      name: "select all, then a list without two keys loses exactly those",
      ops: [["all"], ["items", ["a", "c", "e"]]],
      selected: ["a", "c", "e"],
    },
    { name: "clear empties and forgets the cursor", ops: [["click", "b", plain], ["clear"]], selected: [], cursor: null },
    { name: "clear forgets the anchor", ops: [["click", "b", plain], ["clear"], ["click", "d", shift]], selected: ["d"] },
    { name: "select all keeps the cursor", ops: [["click", "b", plain], ["all"]], selected: ITEMS, cursor: "b" },
    { name: "select all of nothing is nothing", ops: [["all"]], selected: [], items: [] },
  ];
  it.each(cases)("$name", ({ ops, selected, cursor, items }) => {
    const outcome = run(ops, items);
    expect(outcome.selected).toEqual(selected);
    if (cursor !== undefined) expect(outcome.cursor).toBe(cursor);
  });

  it("step on an empty list answers none and changes nothing", () => {
    const outcome = run([["step", 1, false], ["step", -1, true]], []);
    expect(outcome.results).toEqual([null, null]);
    expect(outcome.selected).toEqual([]);
  });

  it("step answers the key it moved to", () => {
    expect(run([["step", 1, false], ["step", 1, false], ["step", -1, false]]).results).toEqual(["a", "b", "a"]);
  });

  it("keeps the same operations and, when a list removes nothing, the same set", () => {
    const hook = renderHook(({ list }) => useListSelection(list, { current: null }), { initialProps: { list: ITEMS } });
    const first = hook.result.current;
    act(() => first.click("b", plain));
    const before = hook.result.current.selected;
    hook.rerender({ list: [...ITEMS, "f"] });
    const after = hook.result.current;
    expect(after.selected).toBe(before);
    for (const key of ["click", "step", "selectAll", "clear", "only"] as const) expect(after[key]).toBe(first[key]);
  });

  it("ranges and overlaps", () => {
    expect(rangeOf(ITEMS, "d", "b")).toEqual(["b", "c", "d"]);
    expect(rangeOf(ITEMS, "x", "b")).toEqual(["b"]);
    const rect = { left: 10, top: 10, width: 10, height: 10 };
    expect(overlaps({ left: 0, top: 20, width: 50, height: 46 }, rect)).toBe(false); // touches the bottom edge
    expect(overlaps({ left: 0, top: 19, width: 50, height: 46 }, rect)).toBe(true);
    expect(overlaps({ left: 20, top: 0, width: 5, height: 50 }, rect)).toBe(false); // touches the right edge
  });
});

// A list of rows 46 px high, laid out by hand since jsdom draws nothing.
const ROW_H = 46;
let handle: ListSelection;
function Harness({ items, incoming = [] }: { items: string[]; incoming?: string[] }) {
  const ref = useRef<HTMLDivElement>(null);
  const selection = useListSelection(items, ref);
  useLayoutEffect(() => {
    handle = selection;
  });
  return (
    <div ref={ref} tabIndex={0} data-testid="list" onMouseDown={selection.onMouseDown}>
      {selection.marquee ? <div data-testid="marquee" /> : null}
      {items.map((key) => (
        <div key={key} data-select-key={key} data-testid={key} onClick={(e) => selection.click(key, e)}>
          {key}
          <button type="button" data-testid={`btn-${key}`}>
            x
          </button>
        </div>
      ))}
      {incoming.map((key) => (
        <div key={key} data-testid={key}>
          {key}
        </div>
      ))}
      <div data-testid="space" style={{ height: 100 }} />
    </div>
  );
}

function layout(list: HTMLElement, height = 200) {
  const box = (top: number, h: number) => ({
    left: 0, top, right: 400, bottom: top + h, width: 400, height: h, x: 0, y: top, toJSON: () => ({}),
  });
  list.getBoundingClientRect = () => box(0, height) as DOMRect;
  list.querySelectorAll<HTMLElement>("[data-select-key]").forEach((row, i) => {
    row.getBoundingClientRect = () => box(i * ROW_H - list.scrollTop, ROW_H) as DOMRect;
  });
}

describe("useListSelection: rubber band", () => {
  afterEach(() => vi.useRealTimers());

  function setup(items = ITEMS, incoming: string[] = []) {
    const view = render(<Harness items={items} incoming={incoming} />);
    const list = view.getByTestId("list");
    layout(list);
    return { view, list };
  }
  const selected = () => [...handle.selected].sort();

  it("a move under 5 px is a click; at 5 px the band shows and selects what it covers", () => {
    const { view, list } = setup();
    fireEvent.mouseDown(view.getByTestId("space"), { button: 0, clientX: 300, clientY: 30 });
    fireEvent.mouseMove(window, { clientX: 300, clientY: 34 }); // 4 px
    expect(view.queryByTestId("marquee")).toBeNull();
    fireEvent.mouseMove(window, { clientX: 303, clientY: 34 }); // 5 px
    expect(view.queryByTestId("marquee")).not.toBeNull();
    expect(handle.marquee).toEqual({ left: 300, top: 30, width: 3, height: 4 });
    expect(selected()).toEqual(["a"]);
    fireEvent.mouseMove(window, { clientX: 300, clientY: 100 });
    expect(selected()).toEqual(["a", "b", "c"]);
    // Rows that leave the band drop out again.
    fireEvent.mouseMove(window, { clientX: 300, clientY: 50 });
    expect(selected()).toEqual(["a", "b"]);
    fireEvent.mouseUp(window, { clientX: 300, clientY: 50 });
    expect(view.queryByTestId("marquee")).toBeNull();
    expect(document.activeElement).toBe(list);
  });

  it("a row that only touches the band is not taken", () => {
    const { view } = setup();
    fireEvent.mouseDown(view.getByTestId("space"), { button: 0, clientX: 300, clientY: 30 });
    fireEvent.mouseMove(window, { clientX: 300, clientY: ROW_H }); // the band ends where row b begins
    expect(selected()).toEqual(["a"]);
  });

  it("a plain press and release on empty space clears; with a modifier it keeps", () => {
    const { view } = setup();
    act(() => handle.click("b", plain));
    for (const mods of [{ shiftKey: true }, { ctrlKey: true }, { metaKey: true }]) {
      fireEvent.mouseDown(view.getByTestId("space"), { button: 0, clientX: 10, clientY: 150, ...mods });
      fireEvent.mouseMove(window, { clientX: 12, clientY: 152 });
      fireEvent.mouseUp(window);
      expect(selected()).toEqual(["b"]);
    }
    fireEvent.mouseDown(view.getByTestId("space"), { button: 0, clientX: 10, clientY: 150 });
    fireEvent.mouseUp(window);
    expect(selected()).toEqual([]);
  });

  it("a press and short release on a row is an ordinary click; on an incoming row it is empty space", () => {
    const { view } = setup(ITEMS, ["z"]);
    const row = view.getByTestId("c");
    fireEvent.mouseDown(row, { button: 0, clientX: 10, clientY: 100 });
    fireEvent.mouseUp(window);
    fireEvent.click(row);
    expect(selected()).toEqual(["c"]);
    fireEvent.mouseDown(view.getByTestId("z"), { button: 0, clientX: 10, clientY: 100 });
    fireEvent.mouseUp(window);
    fireEvent.click(view.getByTestId("z"));
    expect(selected()).toEqual([]);
    // Cmd on an incoming row changes nothing.
    act(() => handle.click("a", plain));
    fireEvent.mouseDown(view.getByTestId("z"), { button: 0, metaKey: true, clientX: 10, clientY: 100 });
    fireEvent.mouseUp(window);
    expect(selected()).toEqual(["a"]);
  });

  it("dragging with Cmd adds to the selection, and the release over the first row does not toggle it", () => {
    vi.useFakeTimers();
    const { view } = setup();
    act(() => handle.click("e", plain));
    const row = view.getByTestId("a");
    fireEvent.mouseDown(row, { button: 0, metaKey: true, clientX: 10, clientY: 10 });
    fireEvent.mouseMove(window, { clientX: 10, clientY: 60 });
    fireEvent.mouseUp(window, { clientX: 10, clientY: 60 });
    fireEvent.click(row, { metaKey: true });
    expect(selected()).toEqual(["a", "b", "e"]);
    // The suppression ends with the timer, so a later click counts again.
    act(() => vi.runAllTimers());
    fireEvent.click(row, { metaKey: true });
    expect(selected()).toEqual(["b", "e"]);
  });

  it("a press on a button starts no band and leaves its click alone", () => {
    const { view } = setup();
    act(() => handle.click("a", plain));
    const button = view.getByTestId("btn-c");
    const pressed = fireEvent.mouseDown(button, { button: 0, clientX: 10, clientY: 100 });
    expect(pressed).toBe(true); // default not prevented
    fireEvent.mouseMove(window, { clientX: 200, clientY: 180 });
    expect(handle.marquee).toBeNull();
    fireEvent.mouseUp(window);
    expect(selected()).toEqual(["a"]);
  });

  it("only the primary button starts a band", () => {
    const { view } = setup();
    fireEvent.mouseDown(view.getByTestId("space"), { button: 2, clientX: 10, clientY: 10 });
    fireEvent.mouseMove(window, { clientX: 10, clientY: 120 });
    expect(handle.marquee).toBeNull();
  });

  it("scrolls down near the bottom edge and up near the top, on moves only", () => {
    const { view, list } = setup();
    fireEvent.mouseDown(view.getByTestId("space"), { button: 0, clientX: 300, clientY: 100 });
    fireEvent.mouseMove(window, { clientX: 300, clientY: 180 }); // lowest 24 px of a 200 px list
    expect(list.scrollTop).toBe(12);
    fireEvent.mouseMove(window, { clientX: 300, clientY: 260 }); // below the list
    expect(list.scrollTop).toBe(24);
    // The band follows the content: its bottom is the pointer plus what was scrolled before this move.
    expect(handle.marquee).toEqual({ left: 300, top: 100, width: 0, height: 172 });
    fireEvent.mouseMove(window, { clientX: 300, clientY: 100 });
    expect(list.scrollTop).toBe(24);
    fireEvent.mouseMove(window, { clientX: 300, clientY: 10 });
    expect(list.scrollTop).toBe(12);
    fireEvent.mouseUp(window);
  });
});
