// The last error outside the workspace, and the card that shows an error
// wherever one is shown.
import { X } from "lucide-react";
import { useTranslation } from "react-i18next";
import { useScene } from "../scene/sceneQuery";
import { useEditorUi, type ShownError } from "../state/editorUi";
import { useSettingsDialog } from "./dialogs";

// What a shown message is drawn as: an error interrupts (an alert), a
// notice informs (a status) and has no error colour.
export const shownErrorRole = (error: ShownError) => (error.notice ? "status" : "alert");

// An error (or notice) with its title and a button that dismisses it.
export function ErrorCard({ error, className }: { error: ShownError; className: string }) {
  const { t } = useTranslation();
  return (
    <div className={`${className}${error.notice ? " notice" : ""}`} role={shownErrorRole(error)}>
      <div>
        <div className="toast-title">{error.title ?? t("errors.title")}</div>
        <div className="toast-message">{error.message}</div>
      </div>
      <button className="icon-btn" aria-label={t("errors.dismiss")} onClick={() => useEditorUi.getState().clearError()}>
        <X size={15} />
      </button>
    </div>
  );
}

export function ErrorToast() {
  const settingsOpen = useSettingsDialog((s) => s.open);
  const error = useEditorUi((s) => (settingsOpen ? null : s.error));
  // In the workspace the operations overlay shows the error.
  const inWorkspace = !!useScene().data?.scene;
  if (!error || inWorkspace) return null;
  return <ErrorCard key={error.id} error={error} className="toast" />;
}
