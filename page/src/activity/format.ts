/**
 * Dates and times as the lists write them, in Catalan. Each takes the current
 * time as an argument so that the callers decide when "now" is read.
 */
import { once } from "../ui/once";
import { fillText, texts } from "../ui/texts";

const clock = once(() => new Intl.DateTimeFormat("ca", { hour: "2-digit", minute: "2-digit", hourCycle: "h23" }));
const longDay = once(() => new Intl.DateTimeFormat("ca", { weekday: "long", day: "numeric", month: "long" }));
const shortDay = once(() => new Intl.DateTimeFormat("ca", { day: "numeric", month: "short" }));

const HOUR_MS = 3_600_000;

function sameLocalDay(a: Date, b: Date): boolean {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

/** Two-digit hour and minute; the empty text for a time that cannot be read. */
export function clockTime(time: number | string): string {
  const date = new Date(typeof time === "string" ? Date.parse(time) : time);
  return Number.isNaN(date.getTime()) ? "" : clock().format(date);
}

/** The time column of Activity and of the waiting cards it shows. */
export const activityTime = (createdAt: string | null | undefined): string =>
  typeof createdAt === "string" ? clockTime(createdAt) : "";

/** "Avui", "Ahir", or the weekday, day and month with a capital first letter. */
export function dayLabel(createdAt: string, now: number): string {
  const date = new Date(Date.parse(createdAt));
  if (Number.isNaN(date.getTime())) return "";
  const today = new Date(now);
  if (sameLocalDay(date, today)) return texts.recents.today;
  const yesterday = new Date(today.getFullYear(), today.getMonth(), today.getDate() - 1);
  if (sameLocalDay(date, yesterday)) return texts.recents.yesterday;
  const text = longDay().format(date);
  return text.charAt(0).toLocaleUpperCase("ca") + text.slice(1);
}

/** When a batch will leave: the clock time, with the day when it is not today. */
export function dueTimeText(due: number, now: number): string {
  const time = clockTime(due);
  if (sameLocalDay(new Date(due), new Date(now))) return fillText(texts.waiting.at, { time });
  return fillText(texts.waiting.atDay, { date: shortDay().format(new Date(due)), time });
}

/** Minutes and seconds left within the hour, else the due time; nothing once due. */
export function countdownText(due: number, now: number): string | null {
  const left = due - now;
  if (!(left > 0)) return null;
  if (left < HOUR_MS) {
    const seconds = Math.ceil(left / 1_000);
    const time = `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, "0")}`;
    return fillText(texts.waiting.inClock, { time });
  }
  return dueTimeText(due, now);
}
