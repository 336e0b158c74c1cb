// The operations overlay over the workspace's bottom right corner: the last
// error, the running jobs with their progress, warnings and Stop, and the
// downloads under way.
import { AlertTriangle, Download, X } from "lucide-react";
import { useQuery } from "@tanstack/react-query";
import { useEffect, useState } from "react";
import { useShallow } from "zustand/react/shallow";
import { useTranslation } from "react-i18next";
import { api } from "../api/client";
import { messageOf } from "../api/fetchApi";
import { ENGINES_KEY } from "../api/queryClient";
import type { EngineCatalog } from "../settings/EnginesTab";
import { useEditorUi } from "../state/editorUi";
import { useSettingsDialog } from "../ui/dialogs";
import { shownErrorRole } from "../ui/ErrorToast";
import { stopRepairJob } from "../workspace/maskUploads";
import { failureStopsPage, stepWarningText } from "../events/stepWarnings";
import { useScene } from "../scene/sceneQuery";
import { changeJob, dismissStopped, jobSteps, shownJobs, useDownloads, useJobs, type Job } from "../state/jobs";
import {
  activeDownloads,
  downloadPercent,
  formatElapsed,
  FULL_JOB_CARDS,
  jobLine,
  jobPercent,
  jobTitle,
  pageNumbersOf,
  stepEngineName,
  warningDetail,
  warningHead,
} from "./operationsText";

// The time now, renewed every second while mounted.
function useNow() {
  const [now, setNow] = useState(Date.now);
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), 1_000);
    return () => clearInterval(timer);
  }, []);
  return now;
}

// Which engine of the job serves its current step, by its catalogue name.
function useStepEngine(job: Job) {
  const step = job.progress?.step;
  const steps = jobSteps(job.id);
  const catalog = useQuery({
    queryKey: ENGINES_KEY,
    queryFn: () => api.getEngineCatalog() as Promise<EngineCatalog>,
    enabled: !!step && !!steps,
    retry: false,
  });
  return stepEngineName(step, steps, catalog.data);
}

function Bar({ percent }: { percent: number | null }) {
  return (
    <div className="bar-row">
      <div className={`progress${percent === null ? " indeterminate" : ""}`} role="progressbar" aria-valuenow={percent ?? undefined}>
        <div style={{ width: percent === null ? undefined : `${percent}%` }} />
      </div>
      {percent !== null && <span className="bar-value">{percent}%</span>}
    </div>
  );
}

// Stop: a repair stroke of this page (queued or on its way) is stopped
// through its upload; any other job on the server.
function stopJob(job: Job) {
  if (job.origin === "repairBrush") return stopRepairJob(job.id);
  changeJob(job.id, (j) => ({ ...j, stopRequested: true }));
  api.cancelOperation(job.id).catch((error) => {
    changeJob(job.id, (j) => ({ ...j, stopRequested: false }));
    useEditorUi.getState().showError(messageOf(error));
  });
}

function JobCard({ job, compact }: { job: Job; compact: boolean }) {
  const { t } = useTranslation();
  const head = warningHead(job, t);
  const last = job.warnings[job.warnings.length - 1];
  const warningText = last ? stepWarningText(last.message, failureStopsPage(job.id)) : "";
  const engine = useStepEngine(job);
  const now = useNow();
  const title = jobTitle(job, t, pageNumbersOf(useScene().data?.scene?.pages));
  const stopped = job.status === "cancelled";
  const queued = job.status === "queued";
  const line = stopped ? t("operations.stopped") : queued ? t("operations.queued") : jobLine(job, t, engine);
  if (compact)
    return (
      <div className={`op-card compact${stopped ? " stopped" : ""}`} data-job={job.id} data-status={job.status}>
        {!stopped && !queued && <span className="spinner" />}
        <span className="op-title" title={title}>
          {title}
        </span>
        <span className="op-line">{line}</span>
        {stopped ? (
          <button className="icon-btn" aria-label={t("errors.dismiss")} onClick={() => dismissStopped(job.id)}>
            <X size={14} />
          </button>
        ) : (
          <button className="btn small" disabled={job.stopRequested} onClick={() => stopJob(job)}>
            {job.stopRequested ? t("operations.cancelling") : t("operations.cancel")}
          </button>
        )}
      </div>
    );
  return (
    <div className={`op-card${stopped ? " stopped" : ""}`} data-job={job.id} data-status={job.status}>
      <div className="op-title">
        {!stopped && !queued && <span className="spinner" />}
        {title}
        {stopped && (
          <>
            <span className="spacer" />
            <button className="icon-btn" aria-label={t("errors.dismiss")} onClick={() => dismissStopped(job.id)}>
              <X size={14} />
            </button>
          </>
        )}
      </div>
      <div className="op-line" title={line}>
        {line}
      </div>
      {!stopped && !queued && job.startedAt !== undefined && (
        <div className="op-line op-elapsed">{t("operations.elapsed", { time: formatElapsed(now - job.startedAt) })}</div>
      )}
      {!stopped && !queued && <Bar percent={jobPercent(job)} />}
      {head && !stopped && (
        <div className="op-warning">
          <div className="op-warning-head">
            <AlertTriangle size={13} />
            {head}
          </div>
          <div className="op-warning-detail">{warningDetail(job, t)}</div>
          <div className="op-warning-message" title={warningText}>
            {warningText}
          </div>
        </div>
      )}
      {!stopped && (
        <div className="op-actions">
          <button className="btn small" disabled={job.stopRequested} onClick={() => stopJob(job)}>
            {job.stopRequested ? t("operations.cancelling") : t("operations.cancel")}
          </button>
        </div>
      )}
    </div>
  );
}

export function OperationsOverlay() {
  const { t } = useTranslation();
  // While Settings is open, its own page shows the error, above its dim layer.
  const settingsOpen = useSettingsDialog((s) => s.open);
  const error = useEditorUi((s) => (settingsOpen ? null : s.error));
  const jobs = useJobs(useShallow((s) => shownJobs(s.jobs)));
  const downloads = useDownloads(useShallow((s) => activeDownloads(s.downloads)));
  if (!error && jobs.length === 0 && downloads.length === 0) return null;
  return (
    <div className="ops-overlay">
      {error && (
        <div className={`op-card ${error.notice ? "notice" : "error"}`} role={shownErrorRole(error)} key={error.id}>
          <div className={`op-title${error.notice ? "" : " error-title"}`}>
            {error.title ?? t("errors.title")}
            <span className="spacer" />
            <button className="icon-btn" aria-label={t("errors.dismiss")} onClick={() => useEditorUi.getState().clearError()}>
              <X size={14} />
            </button>
          </div>
          <div className="op-message">{error.message}</div>
        </div>
      )}
      {jobs.map((job, index) => (
        <JobCard key={job.id} job={job} compact={job.status === "queued" || index >= FULL_JOB_CARDS} />
      ))}
      {downloads.map((download) => (
        <div className="op-card" key={download.id}>
          <div className="op-title">
            <Download size={13} />
            {t("download.title")}
          </div>
          <div className="op-line">{download.filename}</div>
          <Bar percent={downloadPercent(download)} />
        </div>
      ))}
    </div>
  );
}
