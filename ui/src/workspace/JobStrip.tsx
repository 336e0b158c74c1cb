// The running job: its progress and a way to stop it.
import { useTranslation } from "react-i18next";
import { api } from "../api/client";
import { messageOf } from "../api/fetchApi";
import { showError } from "../state/editorUi";
import { runningJob, useJobs } from "../state/jobs";

export function JobStrip() {
  const { t } = useTranslation();
  const job = useJobs((s) => runningJob(s.jobs));
  if (!job) return null;
  const progress = job.progress;
  const percent = Math.min(100, Math.max(0, progress?.overallPercent ?? 0));
  return (
    <div className="job-strip" role="status">
      <span className="spinner" />
      <span>
        {progress?.totalPages
          ? t("operations.imageProgress", { current: (progress.currentPage ?? 0) + 1, total: progress.totalPages })
          : t("operations.inProgress")}
      </span>
      <div className="progress">
        <div style={{ width: `${percent}%` }} />
      </div>
      <button
        className="btn small"
        onClick={() => void api.cancelOperation(job.id).catch((error) => showError(messageOf(error)))}
      >
        {t("operations.cancel")}
      </button>
    </div>
  );
}
