// A step's warning as the user reads it: a page that lacks a mask the
// step needs says so in a sentence with what to do, as does a refused model
// or a provider without its key; any other warning is the server's own words.
import i18n from "i18next";
import { errorText } from "../api/errorText";

const MISSING_MASK = /^no (Segment|Bubble) mask on page/;

export function stepWarningText(message: string): string {
  const missing = MISSING_MASK.exec(message)?.[1];
  if (missing === "Segment") return i18n.t("errors.stepNeedsSegmentMask");
  if (missing === "Bubble") return i18n.t("errors.stepNeedsBubbleMask");
  return errorText(message);
}
