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
import { jobSteps, useDownloads, useJobs, type Job } from "../state/jobs";
import {
  activeDownloads,
  downloadPercent,
  formatElapsed,
  jobLine,
  jobPercent,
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

function JobCard({ job }: { job: Job }) {
  const { t } = useTranslation();
  const [stopping, setStopping] = useState(false);
  const head = warningHead(job, t);
  const last = job.warnings[job.warnings.length - 1];
  const engine = useStepEngine(job);
  const now = useNow();
  return (
    <div className="op-card" data-job={job.id}>
      <div className="op-title">
        <span className="spinner" />
        {t("operations.processCurrent")}
      </div>
      <div className="op-line" title={jobLine(job, t, engine)}>
        {jobLine(job, t, engine)}
      </div>
      {job.startedAt !== undefined && (
        <div className="op-line op-elapsed">{t("operations.elapsed", { time: formatElapsed(now - job.startedAt) })}</div>
      )}
      <Bar percent={jobPercent(job)} />
      {head && (
        <div className="op-warning">
          <div className="op-warning-head">
            <AlertTriangle size={13} />
            {head}
          </div>
          <div className="op-warning-detail">{warningDetail(job, t)}</div>
          <div className="op-warning-message">{last.message}</div>
        </div>
      )}
      <div className="op-actions">
        <button
          className="btn small"
          disabled={stopping}
          onClick={() => {
            setStopping(true);
            api
              .cancelOperation(job.id)
              .catch((error) => {
                setStopping(false);
                useEditorUi.getState().showError(messageOf(error));
              });
          }}
        >
          {stopping ? t("operations.cancelling") : t("operations.cancel")}
        </button>
      </div>
    </div>
  );
}

export function OperationsOverlay() {
  const { t } = useTranslation();
  const error = useEditorUi((s) => s.error);
  const jobs = useJobs(useShallow((s) => Object.values(s.jobs).filter((job) => job.status === "running")));
  const downloads = useDownloads(useShallow((s) => activeDownloads(s.downloads)));
  if (!error && jobs.length === 0 && downloads.length === 0) return null;
  return (
    <div className="ops-overlay">
      {error && (
        <div className="op-card error" role="alert" key={error.id}>
          <div className="op-title error-title">
            {t("errors.title")}
            <span className="spacer" />
            <button className="icon-btn" aria-label={t("errors.dismiss")} onClick={() => useEditorUi.getState().clearError()}>
              <X size={14} />
            </button>
          </div>
          <div className="op-message">{error.message}</div>
        </div>
      )}
      {jobs.map((job) => (
        <JobCard key={job.id} job={job} />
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
