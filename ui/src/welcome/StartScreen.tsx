// Shown until the server's meta answers: the icon, "VELUMI", and downloads.
import { useTranslation } from "react-i18next";
import type { DownloadProgress } from "../api/types";
import { useDownloads } from "../state/jobs";

const statusOf = (download: DownloadProgress) =>
  typeof download.status === "string" ? download.status : download.status?.status;

export function downloadSummary(downloads: DownloadProgress[]): { name: string | null; percent: number } | null {
  if (downloads.length === 0) return null;
  let done = 0;
  let total = 0;
  let name: string | null = null;
  for (const download of downloads) {
    done += download.downloaded ?? 0;
    total += download.total ?? 0;
    const status = statusOf(download);
    if (status === "started" || status === "downloading") name = download.filename ?? null;
  }
  const percent = total > 0 ? Math.min(100, Math.round((done / total) * 100)) : 0;
  return { name, percent };
}

export function StartScreen() {
  const { t } = useTranslation();
  const downloads = Object.values(useDownloads((s) => s.downloads));
  const summary = downloadSummary(downloads);
  return (
    <div className="start-screen">
      <img src="/icon-large.png" alt="" />
      <div className="start-title">VELUMI</div>
      <div className="start-status">
        <span className="spinner" />
        {t("common.initializing")}
      </div>
      {summary && (
        <div className="download-strip">
          <div style={{ display: "flex", justifyContent: "space-between" }}>
            <span>{summary.name ?? t("download.title")}</span>
            <span>{summary.percent}%</span>
          </div>
          <div className="progress">
            <div style={{ width: `${summary.percent}%` }} />
          </div>
        </div>
      )}
    </div>
  );
}
