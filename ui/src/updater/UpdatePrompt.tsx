// The update dialogs: the offer with its release notes, the download, and
// a failed installation with Retry.
import * as Dialog from "@radix-ui/react-dialog";
import { Download, RefreshCw, TriangleAlert } from "lucide-react";
import { useEffect } from "react";
import { Trans, useTranslation } from "react-i18next";
import Markdown from "react-markdown";
import remarkGfm from "remark-gfm";
import { openLink } from "../shell/bridge";
import { formatBytes } from "./bytes";
import { noteLinkTarget } from "./noteLinks";
import { checkForUpdates, downloadShare, hideUpdateDialog, installUpdate, useUpdater } from "./updater";
import { useFocusReturn } from "../ui/focusReturn";

function ReleaseNotes({ body }: { body: string | null | undefined }) {
  const { t } = useTranslation();
  if (!body?.trim()) return <div className="release-notes empty">{t("updater.noNotes")}</div>;
  return (
    <div className="release-notes">
      <Markdown
        remarkPlugins={[remarkGfm]}
        components={{
          a: ({ href, children }) => (
            <a
              href={href}
              onClick={(event) => {
                // The notes' links never navigate the interface's own page.
                event.preventDefault();
                const target = noteLinkTarget(href);
                if (target) openLink(target);
              }}
            >
              {children}
            </a>
          ),
        }}
      >
        {body}
      </Markdown>
    </div>
  );
}

export function UpdatePrompt() {
  const { t } = useTranslation();
  const { dialog, update } = useUpdater();
  // The check with the prompt runs once when the interface starts.
  useEffect(() => void checkForUpdates(true), []);
  const version = update?.version ?? "";
  const focusReturn = useFocusReturn();
  return (
    <Dialog.Root open={dialog.kind !== "hidden"} onOpenChange={(open) => !open && hideUpdateDialog()}>
      <Dialog.Portal>
        <Dialog.Overlay className="overlay" />
        <Dialog.Content className="dialog update-dialog" aria-describedby={undefined} {...focusReturn}>
          {dialog.kind === "prompt" && (
            <>
              <div className="update-head">
                <span className="update-icon">
                  <Download size={18} />
                </span>
                <div>
                  <Dialog.Title asChild>
                    <h2>{t("updater.available.title")}</h2>
                  </Dialog.Title>
                  <p>
                    <Trans i18nKey="updater.available.description" values={{ version }} components={{ strong: <strong /> }} />
                  </p>
                </div>
              </div>
              <hr />
              <ReleaseNotes body={update?.body} />
              <hr />
              <div className="dialog-actions">
                <button className="btn" onClick={hideUpdateDialog}>
                  {t("updater.later")}
                </button>
                <button className="btn primary" onClick={() => void installUpdate()}>
                  {t("updater.update")}
                </button>
              </div>
            </>
          )}
          {dialog.kind === "downloading" && (
            <>
              <Dialog.Title asChild>
                <h2>{t("updater.downloading.title")}</h2>
              </Dialog.Title>
              <p>{t("updater.downloading.subtitle", { version })}</p>
              <div className={`progress${dialog.total ? "" : " indeterminate"}`}>
                <div style={dialog.total ? { width: `${downloadShare(dialog.downloaded, dialog.total)}%` } : undefined} />
              </div>
              <div className="update-amount">
                {formatBytes(dialog.downloaded)}
                {dialog.total ? ` / ${formatBytes(dialog.total)}` : ""}
                {dialog.total ? ` · ${Math.round(downloadShare(dialog.downloaded, dialog.total)!)}%` : ""}
              </div>
            </>
          )}
          {dialog.kind === "error" && (
            <>
              <div className="update-head">
                <span className="update-icon error">
                  <TriangleAlert size={18} />
                </span>
                <div>
                  <Dialog.Title asChild>
                    <h2>{t("updater.error.title")}</h2>
                  </Dialog.Title>
                  <p>{t("updater.error.description")}</p>
                </div>
              </div>
              <pre className="update-error">{dialog.message}</pre>
              <div className="dialog-actions">
                <button className="btn" onClick={hideUpdateDialog}>
                  {t("updater.close")}
                </button>
                <button className="btn primary" onClick={() => void installUpdate()}>
                  <RefreshCw size={13} />
                  {t("updater.retry")}
                </button>
              </div>
            </>
          )}
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
