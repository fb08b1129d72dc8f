import tailwindcss from "@tailwindcss/vite";
import react from "@vitejs/plugin-react";
import { defineConfig } from "vitest/config";

/**
 * Build settings of the page. The web API's address is fixed at build time from
 * KORVANEL_API_BASE_URL; the host's HTTP fetch service serves only HTTPS and
 * plain HTTP to localhost, so anything else stops the build.
 */
export const DEFAULT_API_BASE_URL = "https://api.korvanel.com/api/v2";

export function apiBaseUrlSetting(value = process.env.KORVANEL_API_BASE_URL ?? DEFAULT_API_BASE_URL): string {
  const trimmed = value.endsWith("/") ? value.slice(0, -1) : value;
  let url: URL;
  try {
    url = new URL(trimmed);
  } catch {
    throw new Error(`KORVANEL_API_BASE_URL is not an absolute address: ${value}`);
  }
  const allowed = url.protocol === "https:" || (url.protocol === "http:" && url.hostname === "localhost");
  if (!allowed || !trimmed.endsWith("/api/v2")) {
    throw new Error(`KORVANEL_API_BASE_URL must be an https:// (or http://localhost) address ending in /api/v2: ${value}`);
  }
  return value;
}

export const pageDefines = () => ({
  __KORVANEL_API_BASE_URL__: JSON.stringify(apiBaseUrlSetting()),
});

export default defineConfig({
  plugins: [react(), tailwindcss()],
  define: pageDefines(),
  base: "/",
  // Development builds of the host load the page from this server instead of the embedded files.
  server: {
    port: 1420,
    strictPort: true,
    host: "localhost",
    // Unit tests load the web API's stand-in from the top of the tree; the development server keeps to the page.
    ...(process.env.VITEST ? { fs: { allow: [".", "../tests/service"] } } : {}),
  },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsDir: "assets",
    // The host embeds every file of dist/: index.html, the entry script, the scripts of the
    // screens read after the first one (src/screens.tsx) and one stylesheet. The web views
    // we run in read module preloads natively.
    modulePreload: { polyfill: false },
    target: "es2022",
    // Every character beyond ASCII is escaped. WebKit keeps a script's source text for as long
    // as its code lives, in two bytes a character as soon as one character lies beyond Latin-1
    // (a "’" in the texts): ASCII scripts take half the memory and parse sooner.
    rolldownOptions: { output: { charset: "ascii" } },
    // The web views we run in (WebKitGTK, and Chromium for tests) read OKLCH and color-mix natively,
    // so the tokens ship as written instead of as computed fallbacks.
    cssTarget: ["chrome111", "safari16.4"],
  },
  test: {
    environment: "jsdom",
    include: ["tests/unit/**/*.test.{ts,tsx}"],
    setupFiles: ["tests/unit/setup.ts"],
    restoreMocks: true,
  },
});
