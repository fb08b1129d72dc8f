import tailwindcss from "@tailwindcss/vite";
import react from "@vitejs/plugin-react";
import { fileURLToPath } from "node:url";
import { defineConfig } from "vite";
import pageConfig, { pageDefines } from "./vite.config.ts";

/** The test-only gallery of common controls, built beside (never into) the shipped page. */
export default defineConfig({
  root: fileURLToPath(new URL("./tests/gallery", import.meta.url)),
  plugins: [react(), tailwindcss()],
  define: pageDefines(),
  base: "/gallery/",
  build: {
    outDir: fileURLToPath(new URL("./test-results/gallery-dist", import.meta.url)),
    emptyOutDir: true,
    target: pageConfig.build?.target,
    cssTarget: pageConfig.build?.cssTarget,
    modulePreload: { polyfill: false },
  },
});
