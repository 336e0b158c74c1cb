// "just now", "5m ago", "3h ago", "12d ago", else the date.
import type { TFunction } from "i18next";

export type TimeAgo =
  | { unit: "now" }
  | { unit: "minutes" | "hours" | "days"; count: number }
  | { unit: "date"; date: Date };

export function timeAgo(updatedAtMs: number, nowMs: number): TimeAgo {
  const seconds = Math.max(0, (nowMs - updatedAtMs) / 1000);
  if (seconds < 60) return { unit: "now" };
  if (seconds < 3600) return { unit: "minutes", count: Math.floor(seconds / 60) };
  if (seconds < 86_400) return { unit: "hours", count: Math.floor(seconds / 3600) };
  if (seconds < 30 * 86_400) return { unit: "days", count: Math.floor(seconds / 86_400) };
  return { unit: "date", date: new Date(updatedAtMs) };
}

export function timeAgoText(t: TFunction, ago: TimeAgo, locale?: string): string {
  switch (ago.unit) {
    case "now":
      return t("welcome.justNow");
    case "minutes":
      return t("welcome.minutesAgo", { count: ago.count });
    case "hours":
      return t("welcome.hoursAgo", { count: ago.count });
    case "days":
      return t("welcome.daysAgo", { count: ago.count });
    case "date":
      return ago.date.toLocaleDateString(locale);
  }
}
