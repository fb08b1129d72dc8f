/**
 * The entry script's first act: ask the host for the stored session, which the first screen
 * depends on. main.tsx imports this module before anything else, so that the question goes
 * out while the rest of the script (React above all) is still being evaluated, instead of
 * after it. Nothing else imports it.
 */
import { hasSession } from "./api/session";

export const storedSession: Promise<boolean> = hasSession();
// App takes this answer; its failure is App's to report, not an unhandled one.
storedSession.catch(() => undefined);
