import { cleanup } from "@testing-library/react";
import { afterEach } from "vitest";

// Unmount what a test rendered, so listeners and timers of one test never reach the next.
afterEach(() => cleanup());
