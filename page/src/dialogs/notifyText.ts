import { isApiError } from "../api/client";
import { pluralText, texts } from "../ui/texts";

const hasOwn = (object: object, key: string) => Object.prototype.hasOwnProperty.call(object, key);

const CODE_TEXTS: Readonly<Record<string, string>> = Object.freeze({
  NO_RECIPIENTS: texts.notify.noRecipients,
  NOTIFY_IN_PROGRESS: texts.notify.inProgress,
  FILE_NOT_ELIGIBLE: texts.notify.notEligible,
});

/**
 * The text for a failed preview or send, by the web API's error code. Only the
 * table's own codes count, so a code such as "constructor" takes the generic text.
 */
export function notifyErrorText(failure: unknown): string {
  if (isApiError(failure)) {
    const code: unknown = failure.code;
    if (typeof code === "string" && hasOwn(CODE_TEXTS, code)) return CODE_TEXTS[code];
  }
  return texts.notify.failed;
}

/** The toast after a send: how many people were told. */
export const notifySentText = (count: number): string => pluralText(count, texts.notify.sentOne, texts.notify.sentMany);
