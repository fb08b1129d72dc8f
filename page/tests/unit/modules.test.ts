import { readdirSync, readFileSync, statSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it, vi } from "vitest";

const SRC = resolve(dirname(fileURLToPath(import.meta.url)), "../../src");
const ENTRY = join(SRC, "main.tsx");

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return sources(path);
    return /\.tsx?$/.test(name) && !name.endsWith(".d.ts") ? [path] : [];
  });
}

function resolveImport(from: string, spec: string): string | null {
  const base = resolve(dirname(from), spec);
  for (const candidate of [base, `${base}.ts`, `${base}.tsx`, join(base, "index.ts"), join(base, "index.tsx")]) {
    try {
      if (statSync(candidate).isFile()) return candidate;
    } catch {
      // not this one
    }
  }
  return null;
}

/** The page's own imports of each module, type-only ones included: a circle of types is still a circle of modules. */
function importGraph(): Map<string, string[]> {
  const graph = new Map<string, string[]>();
  for (const file of sources(SRC)) {
    const text = readFileSync(file, "utf8");
    const specs = [...text.matchAll(/(?:from|import)\s*\(?\s*"(\.{1,2}\/[^"]+)"/g)].map((m) => m[1]);
    graph.set(file, specs.map((spec) => resolveImport(file, spec)).filter((p): p is string => p !== null && /\.tsx?$/.test(p)));
  }
  return graph;
}

const name = (path: string) => relative(SRC, path);

describe("the page's modules", () => {
  const graph = importGraph();

  it("import one another without a circle", () => {
    const circles: string[] = [];
    const state = new Map<string, "open" | "done">();
    const visit = (file: string, trail: string[]) => {
      if (state.get(file) === "done") return;
      if (state.get(file) === "open") {
        circles.push([...trail.slice(trail.indexOf(file)), file].map(name).join(" → "));
        return;
      }
      state.set(file, "open");
      for (const next of graph.get(file) ?? []) visit(next, [...trail, file]);
      state.set(file, "done");
    };
    for (const file of graph.keys()) visit(file, []);
    expect(circles).toEqual([]);
  });

  it("are all reached from the entry point", () => {
    const reached = new Set<string>();
    const walk = (file: string) => {
      if (reached.has(file)) return;
      reached.add(file);
      for (const next of graph.get(file) ?? []) walk(next);
    };
    walk(ENTRY);
    expect([...graph.keys()].filter((file) => !reached.has(file)).map(name)).toEqual([]);
  });
});

// Evaluating the page's modules stands between the entry script arriving and the window
// showing. This check reads every module and so takes long on a busy machine; it lives apart
// from the entry's checks, which mock modules, so that reads of a run that overran its time
// cannot land in one of theirs.
describe("reading the page's modules", () => {
  it("makes no locale formatter", async () => {
    const made: string[] = [];
    const originals = { DateTimeFormat: Intl.DateTimeFormat, NumberFormat: Intl.NumberFormat, Collator: Intl.Collator };
    for (const [name, original] of Object.entries(originals)) {
      const counted = new Proxy(original, {
        construct: (target, args) => (made.push(name), Reflect.construct(target, args)),
        apply: (target, self, args) => (made.push(name), Reflect.apply(target, self, args)),
      });
      Object.defineProperty(Intl, name, { value: counted, configurable: true, writable: true });
    }
    try {
      vi.resetModules();
      const modules = import.meta.glob(["../../src/**/*.{ts,tsx}", "!../../src/main.tsx", "!../../src/**/*.d.ts"]);
      for (const load of Object.values(modules)) await load();
      expect(made).toEqual([]);
    } finally {
      for (const [name, original] of Object.entries(originals))
        Object.defineProperty(Intl, name, { value: original, configurable: true, writable: true });
    }
  });
});
