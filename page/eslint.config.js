// Lint settings of the page: ESLint's and typescript-eslint's recommended rules, and the
// rules of hooks (effect dependencies included). `npm run lint` fails on any finding.
import js from "@eslint/js";
import { defineConfig, globalIgnores } from "eslint/config";
import reactHooks from "eslint-plugin-react-hooks";
import globals from "globals";
import tseslint from "typescript-eslint";

export default defineConfig([
  globalIgnores(["dist/", "test-results/", "node_modules/"]),
  {
    files: ["**/*.{js,mjs,ts,tsx}"],
    extends: [js.configs.recommended, tseslint.configs.recommended],
    languageOptions: { ecmaVersion: 2022, globals: globals.browser },
    rules: {
      // A leading underscore marks a parameter that is there for its type only.
      "@typescript-eslint/no-unused-vars": ["error", { argsIgnorePattern: "^_" }],
    },
  },
  {
    files: ["src/**/*.{ts,tsx}", "tests/**/*.{ts,tsx}"],
    extends: [reactHooks.configs.flat.recommended],
  },
  {
    // Build settings and the browser test runner run in Node.js.
    files: ["*.config.ts", "tests/browser/**/*.mjs"],
    languageOptions: { globals: globals.node },
  },
]);
