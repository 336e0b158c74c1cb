// "Stopping N running jobs…" while a close waits for the project's jobs.
import { useTranslation } from "react-i18next";
import { useProjectClosing } from "./projectClosing";

export function ClosingNotice() {
  const { t } = useTranslation();
  const stopping = useProjectClosing((s) => s.stopping);
  if (stopping === 0) return null;
  return (
    <div className="closing-notice" role="status">
      <span className="spinner" />
      {t("welcome.stoppingJobs", { count: stopping })}
    </div>
  );
}
