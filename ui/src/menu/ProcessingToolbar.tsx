// The five step buttons above the canvas, and the language-model control.
import { Languages, Paintbrush, ScanSearch, ScanText, Type } from "lucide-react";
import { Fragment, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { runningJob, useJobs } from "../state/jobs";
import { useSelection } from "../state/selection";
import { LlmControl, useCurrentLlm } from "./LlmControl";
import { STEP_BUTTON, type RecipeId } from "./recipes";
import { runRecipe } from "./runRecipe";

const STEPS: Array<{ id: RecipeId; label: string; icon: ReactNode; tooltip?: string }> = [
  { id: "detect", label: "processing.detect", icon: <ScanSearch size={15} />, tooltip: "processing.detectTooltip" },
  { id: "ocr", label: "processing.ocr", icon: <ScanText size={15} />, tooltip: "processing.ocrTooltip" },
  { id: "generate", label: "llm.generate", icon: <Languages size={15} />, tooltip: "llm.generateTooltip" },
  { id: "inpaint", label: "mask.inpaint", icon: <Paintbrush size={15} />, tooltip: "mask.inpaintTooltip" },
  { id: "render", label: "processing.render", icon: <Type size={15} />, tooltip: "llm.renderTooltip" },
];

export function ProcessingToolbar() {
  const { t } = useTranslation();
  const pageId = useSelection((s) => s.pageId);
  const job = useJobs((s) => runningJob(s.jobs));
  const llm = useCurrentLlm();
  const activeStep = job?.progress?.step ? STEP_BUTTON[job.progress.step] : undefined;
  return (
    <div className="proc-toolbar" role="toolbar">
      {STEPS.map((step, index) => {
        const disabled = !pageId || !!job || (step.id === "generate" && llm.data?.status !== "ready");
        return (
          <Fragment key={step.id}>
            {index > 0 && <span className="sep" />}
            <button
              className="step-btn"
              disabled={disabled}
              title={step.tooltip ? t(step.tooltip) : undefined}
              onClick={() => void runRecipe(step.id)}
            >
              {activeStep === step.id ? <span className="spinner" /> : step.icon}
              {t(step.label)}
            </button>
          </Fragment>
        );
      })}
      <span className="spacer" />
      <LlmControl />
    </div>
  );
}
