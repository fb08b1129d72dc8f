export interface FakeHostCall {
  command: string;
  args: Record<string, unknown>;
}

export interface FakeHost {
  bridge: import("../../src/bridge/host").KorvanelBridge & { emit(event: string, payload?: unknown): void };
  calls: FakeHostCall[];
  emit(event: string, payload?: unknown): void;
  answer(command: string, fn: (args: Record<string, unknown>) => unknown): void;
  listenerCount(event: string): number;
  commands(): string[];
}

export interface Fixture {
  description?: string;
  storage?: Record<string, string | null>;
  host?: Record<string, unknown>;
  expect?: {
    state?: string;
    calls?: FakeHostCall[];
    logs?: Array<{ level: string; message: string }>;
    storage?: Record<string, string | null>;
  };
}

declare global {
  var createKorvanelFakeHost: (fixture?: Fixture) => FakeHost;
  var installKorvanelFixture: (win: Window, fixture?: Fixture) => FakeHost;
}
