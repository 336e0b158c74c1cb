// A step's warning as the user reads it: a page that lacks a mask the
// step needs says so in a sentence with what to do, as does a refused model
// or a provider without its key; any other warning is the server's own words.
// Each failure adds that the page's later steps did not run.
// One kind is no failure: a step's note that it left blocks as the user
// edited them while it ran ("2 blocks were edited while the job ran and
// were left as edited"), told in the user's language.
import i18n from "i18next";
import { errorText } from "../api/errorText";
import { jobSteps } from "../state/jobs";

const MISSING_MASK = /^no (Segment|Bubble) mask on page/;
const EDITS_KEPT = /^(\d+) blocks? (?:was|were) edited while the job ran and (?:was|were) left as edited$/;

// How many blocks a step's note left as edited; null for any other warning.
export function editedBlocksOf(message: string): number | null {
  const count = EDITS_KEPT.exec(message)?.[1];
  return count === undefined ? null : Number(count);
}

// The warnings that tell failed steps.
export const failureWarnings = <W extends { message: string }>(warnings: W[]) =>
  warnings.filter((w) => editedBlocksOf(w.message) === null);

// The blocks a job left as edited, over all its steps (each block counts
// once per job: the server's notes add up).
export const editedBlocksTotal = (warnings: { message: string }[]) =>
  warnings.reduce((sum, w) => sum + (editedBlocksOf(w.message) ?? 0), 0);

export const editsKeptText = (count: number) =>
  count === 1 ? i18n.t("operations.editsKeptOne") : i18n.t("operations.editsKeptOther", { count });

function failureText(message: string): string {
  const missing = MISSING_MASK.exec(message)?.[1];
  if (missing === "Segment") return i18n.t("errors.stepNeedsSegmentMask");
  if (missing === "Bubble") return i18n.t("errors.stepNeedsBubbleMask");
  return errorText(message);
}

// Whether a failed step of job `id` stops steps that would have followed
// it on its page: a job of one engine has none; of a job this page did not
// start, the steps are not known, and the page's run did stop.
export function failureStopsPage(id: string): boolean {
  const steps = jobSteps(id);
  return steps === undefined || new Set(steps).size > 1;
}

// A failed step ends its page's run: what it would have done next (text
// detection after the balloons, say) did not happen, so that an empty block
// list is not read as a page without text. `stopsPage` (see
// `failureStopsPage`) adds that.
export function stepWarningText(message: string, stopsPage = false): string {
  const edited = editedBlocksOf(message);
  if (edited !== null) return editsKeptText(edited);
  const failure = failureText(message);
  return stopsPage ? `${failure} ${i18n.t("operations.pageStepsStopped")}` : failure;
}
