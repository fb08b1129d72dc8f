import { act } from "@testing-library/react";
import { vi } from "vitest";
import "../support/fake-host.js";
import type { FakeHost, Fixture } from "../support/fake-host.js";

export type { FakeHost, Fixture };

/** A fresh fake host on the test window, with the fixture's local storage. */
export function installHost(fixture: Fixture = {}): FakeHost {
  return globalThis.installKorvanelFixture(window, fixture);
}

export function removeHost(): void {
  delete window.__KORVANEL__;
}

/** Lets pending promise callbacks run (the fake host answers in microtasks). */
export async function flush(rounds = 5): Promise<void> {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
}

/**
 * For a page whose timers are faked: lets the host's answers and React's renders run while the
 * page's clock moves on by `ms` in `rounds` steps; each round lets React commit what the last
 * one started.
 */
export async function runPage(ms: number, rounds = 3): Promise<void> {
  for (let round = 0; round < rounds; round++) {
    await act(async () => {
      await flush(20);
      await vi.advanceTimersByTimeAsync(ms / rounds);
    });
  }
}

export const fixture = async (name: string): Promise<Fixture> =>
  (await import(`../fixtures/${name}.json`)).default as Fixture;
