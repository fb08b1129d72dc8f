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

export const fixture = async (name: string): Promise<Fixture> =>
  (await import(`../fixtures/${name}.json`)).default as Fixture;
